#include "pagelode/arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pagelode/page_map.h"
#include "pagelode/settings.h"
#include "pages/device_protocol.h"
#include "platform/address.h"

namespace zavozi95::pagelode {

namespace {

constexpr int kWaitMilliseconds = 3000;  // for a peer that is still making the arena

struct ArenaState {
  std::mutex lock;
  bool tried = false;    // a first use tried to open or make it; its outcome stands
  bool ok = false;       // mapped
  bool settled = false;  // a call of the library has used the mapping: the settings are read no more
  Arena arena{};
  std::string failure;
};

ArenaState& State() {
  static ArenaState* state = new ArenaState;  // used until the very end of the process
  return *state;
}

uint32_t RoundUpToPage(uint64_t n) { return static_cast<uint32_t>((n + kPageBytes - 1) / kPageBytes * kPageBytes); }

void SleepMilliseconds(int ms) {
  timespec t{0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

// Offsets of the tables behind the header; the data pages follow them.
struct Geometry {
  uint32_t page_count;
  uint32_t bitmap_offset;
  uint32_t selectors_offset;
  uint32_t records_offset;
  uint32_t first_data_page;
};

Geometry GeometryFor(uint32_t size) {
  Geometry g{};
  g.page_count = size / kPageBytes;
  g.bitmap_offset = RoundUpToPage(sizeof(ArenaHeader));
  const uint64_t bitmap_bytes = (static_cast<uint64_t>(g.page_count) + 63) / 64 * 8;
  g.selectors_offset = RoundUpToPage(g.bitmap_offset + bitmap_bytes);
  g.records_offset = RoundUpToPage(g.selectors_offset + uint64_t{kSelectorEntries} * sizeof(SelectorEntry));
  const uint64_t end = RoundUpToPage(g.records_offset + uint64_t{g.page_count} * sizeof(RegionRecord));
  g.first_data_page = static_cast<uint32_t>(end / kPageBytes);
  return g;
}

void Bind(Arena& a, const Geometry& g) {
  auto* bytes = static_cast<uint8_t*>(FlatToPointer(a.base));
  a.header = reinterpret_cast<ArenaHeader*>(bytes);
  a.bitmap = reinterpret_cast<uint64_t*>(bytes + g.bitmap_offset);
  a.selectors = reinterpret_cast<SelectorEntry*>(bytes + g.selectors_offset);
  a.records = reinterpret_cast<RegionRecord*>(bytes + g.records_offset);
}

bool InitializeHeader(Arena& a, const Geometry& g, std::string* why) {
  ArenaHeader* h = a.header;
  h->version = kArenaVersion;
  h->header_bytes = sizeof(ArenaHeader);
  h->base = a.base;
  h->page_count = g.page_count;
  h->first_data_page = g.first_data_page;
  h->owner_uid = geteuid();
  h->bitmap_offset = g.bitmap_offset;
  h->selectors_offset = g.selectors_offset;
  h->records_offset = g.records_offset;
  h->search_hint = g.first_data_page;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const int r = pthread_mutex_init(&h->lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (r != 0) {
    *why = "its lock cannot be made: " + std::string(strerror(r));
    return false;
  }
  // Mark the header pages taken, so no search ever lands in them.
  for (uint32_t p = 0; p < g.first_data_page; ++p) a.bitmap[p / 64] |= uint64_t{1} << (p % 64);
  __atomic_store_n(&h->magic, kArenaMagic, __ATOMIC_RELEASE);
  return true;
}

bool CheckHeader(const Arena& a, const Geometry& g, std::string* why) {
  const ArenaHeader* h = a.header;
  uint64_t magic = 0;
  for (int waited = 0; waited < kWaitMilliseconds; waited += 10) {
    magic = __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE);
    if (magic != 0) break;
    SleepMilliseconds(10);
  }
  if (magic != kArenaMagic) {
    *why = "it is not a page-provider arena (bad or unfinished header); remove /dev/shm" + a.name +
           " or set PAGELODE_ARENA to another name";
    return false;
  }
  if (h->version != kArenaVersion || h->header_bytes != sizeof(ArenaHeader)) {
    *why = "it was made by another version of the library; set PAGELODE_ARENA to another name";
    return false;
  }
  if (h->base != a.base || h->page_count != g.page_count || h->first_data_page != g.first_data_page ||
      h->bitmap_offset != g.bitmap_offset || h->selectors_offset != g.selectors_offset ||
      h->records_offset != g.records_offset) {
    *why = "it was made with another PAGELODE_BASE or PAGELODE_SIZE; use the same settings in every process";
    return false;
  }
  if (h->owner_uid != geteuid()) {
    *why = "it belongs to another user; set PAGELODE_ARENA to a name of your own";
    return false;
  }
  return true;
}

enum class Opening { kMayCreate, kExistingOnly };

// Answers false with `*missing` set when the object does not exist and
// `opening` does not allow making it.
bool MapArena(ArenaState& s, const ArenaSettings& settings, Opening opening, bool* missing, std::string* why) {
  *missing = false;
  Arena& a = s.arena;
  a.name = settings.name;
  a.base = settings.base;
  a.size = settings.size;
  const Geometry g = GeometryFor(a.size);
  if (g.first_data_page + 2 > g.page_count) {
    *why = "PAGELODE_SIZE leaves no room for regions beside the arena's own tables";
    return false;
  }

  bool creator = opening == Opening::kMayCreate;
  int fd = creator ? shm_open(a.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  if (!creator || (fd < 0 && errno == EEXIST)) {
    creator = false;
    fd = shm_open(a.name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT && opening == Opening::kExistingOnly) {
      *missing = true;
      *why = "there is no such arena yet: the first program that needs one makes it";
      return false;
    }
  }
  if (fd < 0) {
    *why = "the shared-memory object cannot be opened: " + std::string(strerror(errno));
    return false;
  }
  auto give_up = [&](const std::string& reason) {
    close(fd);
    if (creator) shm_unlink(a.name.c_str());
    *why = reason;
    return false;
  };

  struct stat st;
  if (fstat(fd, &st) != 0) return give_up("it cannot be examined: " + std::string(strerror(errno)));
  if (st.st_uid != geteuid()) return give_up("it belongs to another user; set PAGELODE_ARENA to a name of your own");
  if (creator) {
    if (ftruncate(fd, a.size) != 0) {
      return give_up("no room for it in the shared-memory file system: " + std::string(strerror(errno)) +
                     "; set PAGELODE_SIZE lower");
    }
  } else {
    for (int waited = 0; st.st_size == 0 && waited < kWaitMilliseconds; waited += 10) {
      SleepMilliseconds(10);
      fstat(fd, &st);
    }
    if (st.st_size == 0) {
      return give_up("it has no size: the program making it ended before it was finished; remove it with "
                     "'zor remove' (or rm /dev/shm" + a.name + ") and start again");
    }
    if (static_cast<uint64_t>(st.st_size) != a.size) {
      return give_up("it was made with PAGELODE_SIZE=" + std::to_string(st.st_size) + " and this process asks for " +
                     std::to_string(a.size) + "; use the same PAGELODE_SIZE in every process, or remove the arena "
                     "with 'zor remove' once no program uses it");
    }
  }

  void* want = FlatToPointer(a.base);
  void* got = mmap(want, a.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (got == MAP_FAILED || got != want) {
    const int error = errno;
    if (got != MAP_FAILED) munmap(got, a.size);
    return give_up(std::string("its address range is in use in this process") +
                   (got == MAP_FAILED && error != EEXIST ? " (" + std::string(strerror(error)) + ")" : "") +
                   "; set PAGELODE_BASE to a free range below 4 GiB");
  }
  a.fd = fd;
  Bind(a, g);
  const bool ready = creator ? InitializeHeader(a, g, why) : CheckHeader(a, g, why);
  if (!ready) {
    munmap(want, a.size);
    close(fd);
    if (creator) shm_unlink(a.name.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace {

void Unmap(ArenaState& s) {
  munmap(FlatToPointer(s.arena.base), s.arena.size);
  close(s.arena.fd);
  s.ok = false;
  s.arena = Arena{};
}

bool SameSettings(const Arena& a, const ArenaSettings& settings) {
  return a.name == settings.name && a.base == settings.base && a.size == settings.size;
}

void Fail(ArenaState& s, const std::string& why) {
  char base[16];
  snprintf(base, sizeof base, "0x%08x", s.arena.base);
  s.failure = "the page-provider arena " + s.arena.name + " (" + base + ", " + std::to_string(s.arena.size) +
              " bytes) cannot be used: " + why;
}

// The mapping for a call of the library. Until a call has used it, the
// settings are read again: a program may set them after the library was
// loaded (and mapped what they named then), before its first call.
Arena* OpenForUse(ArenaState& s, Opening opening) {
  if (s.settled) return s.ok ? &s.arena : nullptr;
  ArenaSettings settings;
  std::string why;
  if (!ReadArenaSettings(&settings, &why)) {
    if (s.ok) Unmap(s);
    s.tried = s.settled = true;
    s.failure = "the page-provider arena cannot be used: " + why;
    return nullptr;
  }
  if (s.ok && !SameSettings(s.arena, settings)) Unmap(s);
  if (!s.ok) {
    bool missing = false;
    s.ok = MapArena(s, settings, opening, &missing, &why);
    // Nothing to look at yet, which is no failure: a later call may make it.
    if (!s.ok && missing) return nullptr;
    if (!s.ok) Fail(s, why);
  }
  s.failure = s.ok ? std::string() : s.failure;
  s.tried = s.settled = true;
  return s.ok ? &s.arena : nullptr;
}

}  // namespace

Arena* OpenArena() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return OpenForUse(s, Opening::kMayCreate);
}

Arena* OpenExistingArena() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return OpenForUse(s, Opening::kExistingOnly);
}

void MapExistingArenaAtLoad() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.ok || s.settled) return;
  ArenaSettings settings;
  std::string why;
  bool missing = false;
  if (!ReadArenaSettings(&settings, &why)) return;
  // Whatever fails here is tried again, and told, by the first call.
  s.ok = MapArena(s, settings, Opening::kExistingOnly, &missing, &why);
}

std::string ArenaFailure() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.failure;
}

ArenaLock::ArenaLock(Arena& arena) : arena_(arena), held_(false) {
  const int r = pthread_mutex_lock(&arena_.header->lock);
  if (r == EOWNERDEAD) {
    RebuildBookkeeping(arena_);
    pthread_mutex_consistent(&arena_.header->lock);
  }
  held_ = r == 0 || r == EOWNERDEAD;
#ifdef ZAVOZI95_TEST_HOOKS
  // The test build can hold every lock a while, so that a process killed
  // at a random moment is often killed holding it.
  if (const char* pause = getenv("ZOR_TEST_PAUSE_IN_LOCK_US"); held_ && pause != nullptr) usleep(atoi(pause));
#endif
}

ArenaLock::~ArenaLock() {
  if (held_) pthread_mutex_unlock(&arena_.header->lock);
}

}  // namespace zavozi95::pagelode
