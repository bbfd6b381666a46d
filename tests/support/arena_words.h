// For tests that play a careless or hostile process of the same user: the
// addresses of words in the arena's bookkeeping, a peer that writes them,
// and canary pages on both sides of the arena that show whether anything
// outside it was written.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pagelode/arena.h"
#include "platform/address.h"
#include "support/peer_process.h"

namespace zavozi95::test {

inline pagelode::Arena& OpenedArena() {
  pagelode::Arena* arena = pagelode::OpenArena();
  if (arena == nullptr) abort();
  return *arena;
}

inline uint32_t HeaderWord(size_t offset) { return OpenedArena().base + static_cast<uint32_t>(offset); }

inline uint32_t RecordWord(uint32_t region, size_t field) {
  pagelode::Arena& a = OpenedArena();
  const uint32_t page = (region - a.base) / 4096;
  return PointerToFlat(&a.records[page]) + static_cast<uint32_t>(field);
}

struct Poke {
  uint32_t address;
  uint32_t value;
  uint32_t count = 1;
};

// Another process writes the words, all of them before this one looks.
inline bool PokeFromPeer(const std::vector<Poke>& pokes) {
  std::vector<std::string> args{ZOR_PEER_PATH, "poke"};
  for (const Poke& p : pokes) {
    args.push_back(std::to_string(p.address));
    args.push_back(std::to_string(p.value));
    args.push_back(std::to_string(p.count));
  }
  PeerProcess poker(args);
  return poker.ReadLine(10000) == "poked" && poker.Wait(10000) == 0;
}

inline bool PokeFromPeer(uint32_t address, uint32_t value, uint32_t count = 1) {
  return PokeFromPeer({Poke{address, value, count}});
}

// The words a peer writes to make name entry `index` claim `name` (the
// bytes as given, up to the entry's 64) at `address` for the owner `slot`
// (index + 1) of `generation`.
inline std::vector<Poke> NameEntryPokes(uint32_t index, const std::string& name, uint32_t address, uint32_t slot,
                                        uint32_t generation) {
  const uint32_t at = PointerToFlat(&OpenedArena().names[index]);
  char bytes[pagelode::kNameBytes] = {};
  memcpy(bytes, name.data(), name.size() < sizeof bytes ? name.size() : sizeof bytes);
  std::vector<Poke> pokes;
  for (uint32_t i = 0; i < sizeof bytes; i += 4) {
    uint32_t word = 0;
    memcpy(&word, bytes + i, 4);
    pokes.push_back({at + i, word});
  }
  pokes.push_back({at + static_cast<uint32_t>(offsetof(pagelode::NameEntry, address)), address});
  pokes.push_back({at + static_cast<uint32_t>(offsetof(pagelode::NameEntry, owner_slot)), slot});
  pokes.push_back({at + static_cast<uint32_t>(offsetof(pagelode::NameEntry, owner_generation)), generation});
  return pokes;
}

// A page just below and just above the arena, filled with a pattern.
class Canaries {
 public:
  static constexpr uint8_t kPattern = 0xC3;

  explicit Canaries(const pagelode::Arena& arena) : size_(arena.size) {
    below_ = Map(arena.base - 4096);
    above_ = Map(arena.base + arena.size);
    struct stat st;
    object_bytes_ = fstat(arena.fd, &st) == 0 ? st.st_size : -1;
    fd_ = arena.fd;
  }
  Canaries(const Canaries&) = delete;
  Canaries& operator=(const Canaries&) = delete;
  ~Canaries() {
    if (below_ != nullptr) munmap(below_, 4096);
    if (above_ != nullptr) munmap(above_, 4096);
  }

  bool placed() const { return below_ != nullptr && above_ != nullptr; }

  // Nothing outside the arena was written and the object did not grow.
  std::string Damage() const {
    if (!Intact(below_)) return "the page below the arena was written";
    if (!Intact(above_)) return "the page above the arena was written";
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_size != object_bytes_) return "the arena's object changed its size";
    return "";
  }

 private:
  static uint8_t* Map(uint32_t at) {
    void* p = mmap(FlatToPointer(at), 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED || p != FlatToPointer(at)) return nullptr;
    memset(p, kPattern, 4096);
    return static_cast<uint8_t*>(p);
  }
  static bool Intact(const uint8_t* page) {
    for (int i = 0; i < 4096; ++i) {
      if (page[i] != kPattern) return false;
    }
    return true;
  }

  uint32_t size_;
  uint8_t* below_ = nullptr;
  uint8_t* above_ = nullptr;
  long long object_bytes_ = -1;
  int fd_ = -1;
};

}  // namespace zavozi95::test
