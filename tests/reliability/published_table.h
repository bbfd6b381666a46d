// A table in shared memory where stress workers publish blocks for the
// others to read. A slot's owner fills the block, then makes the slot live;
// readers count themselves in, check the bytes, and count themselves out;
// the owner frees a published block only once no reader is inside it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace zavozi95::test {

inline constexpr int kSlotsPerWorker = 8;
inline constexpr int kMaxWorkers = 64;

struct PublishedSlot {
  std::atomic<uint32_t> state;  // 0 empty, 1 live, 2 retiring
  std::atomic<uint32_t> readers;
  std::atomic<uint32_t> address;
  std::atomic<uint32_t> length;
  std::atomic<uint32_t> pattern;
};

struct PublishedTable {
  std::atomic<uint64_t> verified;  // blocks of others read back intact
  std::atomic<uint64_t> operations;
  PublishedSlot slots[kMaxWorkers * kSlotsPerWorker];
};

inline PublishedTable* MapPublishedTable(const std::string& name, bool create) {
  const int fd = shm_open(name.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(PublishedTable)) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(PublishedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<PublishedTable*>(p);
}

}  // namespace zavozi95::test
