#include "pagelode/arena.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "pagelode/owners.h"
#include "pagelode/page_map.h"
#include "pagelode/settings.h"
#include "pages/device_protocol.h"
#include "platform/address.h"

namespace zavozi95::pagelode {

namespace {

constexpr int kPollMilliseconds = 10;

struct ArenaState {
  std::mutex lock;
  bool ok = false;       // mapped
  bool settled = false;  // a call of the library has used the mapping: the settings are read no more
  Arena arena{};
  std::string failure;
};

ArenaState& State() {
  static ArenaState* state = new ArenaState;  // used until the very end of the process
  return *state;
}

// The cause of the latest failed request, for the library to report.
struct Notice {
  std::mutex lock;
  std::string text;
};

Notice& LatestNotice() {
  static Notice* notice = new Notice;
  return *notice;
}

uint64_t RoundUpToPage(uint64_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }

long NowMilliseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void SleepMilliseconds(int ms) {
  timespec t{0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

std::string ObjectPath(const Arena& a) { return "/dev/shm" + a.name; }

// The tables follow the header in this order, each on a page of its own.
ArenaTables TablesFor(uint32_t page_count) {
  ArenaTables t{};
  uint64_t at = RoundUpToPage(sizeof(ArenaHeader));
  auto place = [&at](uint32_t* offset, uint64_t bytes) {
    *offset = static_cast<uint32_t>(at);
    at = RoundUpToPage(at + bytes);
  };
  place(&t.bitmap_offset, (uint64_t{page_count} + 63) / 64 * 8);
  place(&t.selectors_offset, uint64_t{kSelectorEntries} * sizeof(SelectorEntry));
  place(&t.records_offset, uint64_t{page_count} * sizeof(RegionRecord));
  place(&t.owners_offset, uint64_t{kOwnerSlots} * sizeof(OwnerSlot));
  place(&t.names_offset, uint64_t{kNameEntries} * sizeof(NameEntry));
  t.first_data_page = static_cast<uint32_t>(at / kPageBytes);
  return t;
}

void Bind(Arena& a) {
  auto* bytes = static_cast<uint8_t*>(FlatToPointer(a.base));
  a.header = reinterpret_cast<ArenaHeader*>(bytes);
  a.bitmap = reinterpret_cast<uint64_t*>(bytes + a.tables.bitmap_offset);
  a.selectors = reinterpret_cast<SelectorEntry*>(bytes + a.tables.selectors_offset);
  a.records = reinterpret_cast<RegionRecord*>(bytes + a.tables.records_offset);
  a.owners = reinterpret_cast<OwnerSlot*>(bytes + a.tables.owners_offset);
  a.names = reinterpret_cast<NameEntry*>(bytes + a.tables.names_offset);
}

void WriteGeometryWords(const Arena& a) {
  ArenaHeader* h = a.header;
  h->version = kArenaVersion;
  h->header_bytes = sizeof(ArenaHeader);
  h->base = a.base;
  h->page_count = a.page_count;
  h->first_data_page = a.tables.first_data_page;
  h->owner_uid = geteuid();
  h->bitmap_offset = a.tables.bitmap_offset;
  h->selectors_offset = a.tables.selectors_offset;
  h->records_offset = a.tables.records_offset;
  h->owners_offset = a.tables.owners_offset;
  h->names_offset = a.tables.names_offset;
}

// The first geometry word of the header that differs from this process's
// own; empty when all agree.
std::string GeometryMismatch(const Arena& a) {
  const ArenaHeader* h = a.header;
  struct Word {
    const char* name;
    uint64_t found;
    uint64_t expected;
  };
  const Word words[] = {
      {"magic", h->magic, kArenaMagic},
      {"version", h->version, kArenaVersion},
      {"header_bytes", h->header_bytes, sizeof(ArenaHeader)},
      {"base", h->base, a.base},
      {"page_count", h->page_count, a.page_count},
      {"first_data_page", h->first_data_page, a.tables.first_data_page},
      {"owner_uid", h->owner_uid, geteuid()},
      {"bitmap_offset", h->bitmap_offset, a.tables.bitmap_offset},
      {"selectors_offset", h->selectors_offset, a.tables.selectors_offset},
      {"records_offset", h->records_offset, a.tables.records_offset},
      {"owners_offset", h->owners_offset, a.tables.owners_offset},
      {"names_offset", h->names_offset, a.tables.names_offset},
  };
  for (const Word& w : words) {
    if (w.found != w.expected) {
      char text[128];
      snprintf(text, sizeof text, "header word %s is 0x%llx where it must be 0x%llx", w.name,
               static_cast<unsigned long long>(w.found), static_cast<unsigned long long>(w.expected));
      return text;
    }
  }
  return "";
}

// A size beyond the file-size limit would raise SIGXFSZ, which ends the
// process by default: it is refused first, and the signal is held off
// around the call in case the limit changes under it.
bool SizeObject(const Arena& a, std::string* why) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < a.size) {
    *why = "the file-size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) +
           " bytes is below its size; raise the limit or set PAGELODE_SIZE lower";
    return false;
  }
  sigset_t xfsz, saved, pending;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &xfsz, &saved);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGXFSZ) == 1;
  const int r = ftruncate(a.fd, a.size);
  const int error = errno;
  if (r != 0 && !was_pending) {
    const timespec now{0, 0};
    sigtimedwait(&xfsz, nullptr, &now);  // the one this call raised, if any
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (r != 0) {
    *why = "it cannot be sized: " + std::string(strerror(error)) + "; set PAGELODE_SIZE lower";
    return false;
  }
  return true;
}

bool LockMakerByte(int fd, short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kMakerLockByte);
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Lays out a fresh header and tables. The table pages are backed first, so
// that a full file system is an error here and never a SIGBUS on the first
// write; whatever a maker that died half way left in them is cleared.
bool MakeArena(Arena& a, std::string* why) {
  const off_t table_bytes = off_t{a.tables.first_data_page} * kPageBytes;
  if (fallocate(a.fd, 0, 0, table_bytes) != 0) {
    *why = "no room for its tables in the shared-memory file system: " + std::string(strerror(errno)) +
           "; free space in /dev/shm or set PAGELODE_SIZE lower";
    return false;
  }
  memset(a.header, 0, static_cast<size_t>(table_bytes));
  WriteGeometryWords(a);
  ArenaHeader* h = a.header;
  h->search_hint = a.tables.first_data_page;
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
  for (uint32_t p = 0; p < a.tables.first_data_page; ++p) a.bitmap[p / 64] |= uint64_t{1} << (p % 64);
  __atomic_store_n(&h->magic, kArenaMagic, __ATOMIC_RELEASE);
  return true;
}

// Whether any process holds an owner slot of the object: one question for
// the whole range of slot bytes.
bool OwnersHoldSlots(int fd) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kOwnerLockFirstByte);
  lock.l_len = kOwnerSlots;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// The magic as the object holds it, read without touching the mapping: a
// page that is not backed yet would need memory a full file system lacks.
uint64_t ReadMagic(int fd) {
  uint64_t magic = 0;
  if (pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) return 0;
  return magic;
}

enum class Opening { kMayCreate, kExistingOnly, kAtLoad };

// Waits, within the bound, until the arena is made; makes it when no one
// else is at it (the first process, or after a maker that died half way),
// if `opening` allows it. At load nothing waits.
bool MakeOrAwait(Arena& a, Opening opening, std::string* why) {
  const long deadline = NowMilliseconds() + (opening == Opening::kAtLoad ? 0 : a.wait_milliseconds);
  while (true) {
    struct stat st;
    if (fstat(a.fd, &st) != 0) {
      *why = "it cannot be examined: " + std::string(strerror(errno));
      return false;
    }
    if (st.st_size != 0 && static_cast<uint64_t>(st.st_size) != a.size) {
      *why = "it was made with PAGELODE_SIZE=" + std::to_string(st.st_size) + " and this process asks for " +
             std::to_string(a.size) + "; use the same PAGELODE_SIZE in every process, or remove the arena with "
             "'zor remove' once no program uses it";
      return false;
    }
    if (st.st_size != 0) {
      // A maker writes the magic last, after clearing the header: any other
      // value than 0 or the magic is no arena at all.
      const uint64_t magic = ReadMagic(a.fd);
      if (magic == kArenaMagic) return true;
      if (magic != 0) {
        *why = "it is not a page-provider arena (bad header); remove it with 'zor remove --force' (or rm " +
               ObjectPath(a) + ") or set PAGELODE_ARENA to another name";
        return false;
      }
    }
    if (opening != Opening::kMayCreate && LockMakerByte(a.fd, F_WRLCK)) {
      LockMakerByte(a.fd, F_UNLCK);
      *why = st.st_size != 0 && OwnersHoldSlots(a.fd)
                 ? "its header was overwritten while processes use it; a process that uses it puts it right at its "
                   "next request: try again"
                 : "it was left half made by a process that ended; the next program that needs the arena makes it "
                   "afresh";
      return false;
    }
    if (opening == Opening::kMayCreate && LockMakerByte(a.fd, F_WRLCK)) {
      bool made = true;
      if (fstat(a.fd, &st) != 0) st.st_size = -1;
      const uint64_t magic = st.st_size > 0 ? ReadMagic(a.fd) : 0;
      if (magic != 0 && magic != kArenaMagic) {
        LockMakerByte(a.fd, F_UNLCK);
        continue;  // told above on the next turn
      }
      if (magic == 0 && st.st_size != 0 && OwnersHoldSlots(a.fd)) {
        // Not half made: its magic was overwritten while processes use it.
        // Making it afresh would wipe their regions; one of them puts the
        // word back at its next request.
        *why = "its header was overwritten while processes use it; a process that uses it puts it right at its "
               "next request: try again";
        made = false;
      } else if (magic == 0) {
        made = (st.st_size != 0 || SizeObject(a, why)) && MakeArena(a, why);
      }
      LockMakerByte(a.fd, F_UNLCK);
      return made;
    }
    if (NowMilliseconds() >= deadline) {
      *why = "another process has been making it for more than " + std::to_string(a.wait_milliseconds) +
             " ms (it may be stopped); try again later, or remove " + ObjectPath(a) +
             " when no process uses it (PAGELODE_WAIT_MS sets the wait)";
      return false;
    }
    SleepMilliseconds(kPollMilliseconds);
  }
}

bool CheckHeader(const Arena& a, std::string* why) {
  const ArenaHeader* h = a.header;
  if (h->version != kArenaVersion || h->header_bytes != sizeof(ArenaHeader)) {
    *why = "it was made by another version of the library (arena layout " + std::to_string(h->version) +
           ", this one reads " + std::to_string(kArenaVersion) + "); remove it with 'zor remove --force' once no "
           "program of that version uses it, or set PAGELODE_ARENA to another name";
    return false;
  }
  if (h->base != a.base || h->page_count != a.page_count || h->first_data_page != a.tables.first_data_page ||
      h->bitmap_offset != a.tables.bitmap_offset || h->selectors_offset != a.tables.selectors_offset ||
      h->records_offset != a.tables.records_offset || h->owners_offset != a.tables.owners_offset ||
      h->names_offset != a.tables.names_offset) {
    *why = "it was made with another PAGELODE_BASE or PAGELODE_SIZE; use the same settings in every process";
    return false;
  }
  if (h->owner_uid != geteuid()) {
    *why = "it belongs to another user; set PAGELODE_ARENA to a name of your own";
    return false;
  }
  return true;
}

// Answers false with `*missing` set when the object does not exist and
// `opening` does not allow making it.
bool MapArena(ArenaState& s, const ArenaSettings& settings, Opening opening, bool* missing, std::string* why) {
  *missing = false;
  Arena& a = s.arena;
  a.name = settings.name;
  a.base = settings.base;
  a.size = settings.size;
  a.wait_milliseconds = settings.wait_milliseconds;
  a.page_count = a.size / kPageBytes;
  a.tables = TablesFor(a.page_count);
  if (uint64_t{a.tables.first_data_page} + 2 > a.page_count) {
    *why = "PAGELODE_SIZE leaves no room for regions beside the arena's own tables";
    return false;
  }

  bool creator = opening == Opening::kMayCreate;
  int fd = creator ? shm_open(a.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  if (!creator || (fd < 0 && errno == EEXIST)) {
    creator = false;
    fd = shm_open(a.name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT && opening != Opening::kMayCreate) {
      *missing = true;
      *why = "there is no such arena yet: the first program that needs one makes it";
      return false;
    }
  }
  if (fd < 0) {
    *why = "the shared-memory object cannot be opened: " + std::string(strerror(errno));
    return false;
  }
  a.fd = fd;
  void* mapped = nullptr;
  // Whatever this start made is undone when it fails.
  auto give_up = [&](const std::string& reason) {
    if (mapped != nullptr) munmap(mapped, a.size);
    close(fd);
    a.fd = -1;
    if (creator) shm_unlink(a.name.c_str());
    *why = reason;
    return false;
  };
  if (creator && fchmod(fd, 0600) != 0) return give_up("its mode cannot be set: " + std::string(strerror(errno)));

  struct stat st;
  if (fstat(fd, &st) != 0) return give_up("it cannot be examined: " + std::string(strerror(errno)));
  if (st.st_uid != geteuid()) return give_up("it belongs to another user; set PAGELODE_ARENA to a name of your own");
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return give_up(std::string("its mode is ") + mode +
                   ", not 0600: other users could change it; remove " + ObjectPath(a) +
                   " or set PAGELODE_ARENA to another name");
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
  mapped = got;
  Bind(a);
  std::string reason;
  if (!MakeOrAwait(a, opening, &reason) || !CheckHeader(a, &reason)) return give_up(reason);
  return true;
}

void NoteLockFailure(const Arena& a, int error) {
  const ArenaHeader* h = a.header;
  const int holder = __atomic_load_n(&h->lock_holder_pid, __ATOMIC_RELAXED);
  const std::string who = holder > 0 ? "process " + std::to_string(holder) : "an unknown process";
  const std::string remove = "end every process that uses the arena and remove " + ObjectPath(a);
  if (error == ETIMEDOUT) {
    NoteCause("the lock of the arena " + a.name + " has been held for more than " +
             std::to_string(a.wait_milliseconds) + " ms by " + who +
             ": it may be stopped or in a debugger (kill -CONT " + (holder > 0 ? std::to_string(holder) : "<pid>") +
             "), let it go on or end it; if no such process runs, the lock word is damaged: " + remove +
             " (PAGELODE_WAIT_MS sets the wait)");
  } else if (error == ENOTRECOVERABLE) {
    NoteCause("the lock of the arena " + a.name +
             " can no longer be taken: a process died holding it and the repair of the bookkeeping did not "
             "finish; " + remove);
  } else {
    NoteCause("the lock of the arena " + a.name + " is no valid lock (" + strerror(error) +
             "): its words were overwritten; " + remove);
  }
}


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
// loaded (and mapped what they named then), before its first call. An
// arena that could not be had is tried again at every call: a peer that
// was slow to make it, or a file system that was full, may have changed.
Arena* OpenForUse(ArenaState& s, Opening opening) {
  if (s.settled && s.ok) return &s.arena;
  ArenaSettings settings;
  std::string why;
  if (!ReadArenaSettings(&settings, &why)) {
    if (s.ok) Unmap(s);
    s.settled = true;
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
  if (s.ok) s.failure.clear();
  s.settled = true;
  return s.ok ? &s.arena : nullptr;
}

}  // namespace

void NoteCause(const std::string& text) {
  Notice& notice = LatestNotice();
  std::lock_guard<std::mutex> guard(notice.lock);
  notice.text = text;
}

void NoteDamage(const Arena& a, const std::string& what) {
  NoteCause("the arena " + a.name + " is damaged: " + what + "; it is not followed (end the processes that use " +
            "the arena and remove " + ObjectPath(a) + ")");
}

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
  s.ok = MapArena(s, settings, Opening::kAtLoad, &missing, &why);
}

bool MappedRange(uint32_t* base, uint32_t* size) {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  *base = s.ok ? s.arena.base : 0;
  *size = s.ok ? s.arena.size : 0;
  return s.ok;
}

std::string ArenaFailure() {
  ArenaState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.failure.empty()) return s.failure;
  }
  Notice& notice = LatestNotice();
  std::lock_guard<std::mutex> guard(notice.lock);
  return notice.text;
}

ArenaLock::ArenaLock(Arena& arena) : arena_(arena), held_(false), locked_(false) {
  ArenaHeader* h = arena_.header;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += arena_.wait_milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(arena_.wait_milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int r = pthread_mutex_clocklock(&h->lock, CLOCK_MONOTONIC, &deadline);
  if (r == EDEADLK) return;  // this thread holds it already (an exit inside a request)
  if (r != 0 && r != EOWNERDEAD) {
    NoteLockFailure(arena_, r);
    return;
  }
  locked_ = true;
  // Named before a rebuild, which may take a while: a waiter tells who.
  OwnerRef owner{};
  __atomic_store_n(&h->lock_holder_pid, static_cast<int32_t>(getpid()), __ATOMIC_RELAXED);
  __atomic_store_n(&h->lock_holder_slot, OwnedSlot(&owner) ? owner.slot + 1 : 0u, __ATOMIC_RELAXED);
  if (r == EOWNERDEAD) {
    RebuildBookkeeping(arena_);
    pthread_mutex_consistent(&h->lock);
  }
  if (const std::string mismatch = GeometryMismatch(arena_); !mismatch.empty()) {
    // The true geometry is known: every process checked it when it opened
    // the arena. The words are put back so the next request can go on.
    NoteDamage(arena_, mismatch);
    WriteGeometryWords(arena_);
    __atomic_store_n(&h->magic, kArenaMagic, __ATOMIC_RELEASE);
    return;
  }
  held_ = true;
#ifdef ZAVOZI95_TEST_HOOKS
  // The test build can hold every lock a while, so that a process killed
  // at a random moment is often killed holding it.
  if (const char* pause = secure_getenv("ZOR_TEST_PAUSE_IN_LOCK_US"); pause != nullptr) usleep(atoi(pause));
#endif
}

ArenaLock::~ArenaLock() {
  if (!locked_) return;
  ArenaHeader* h = arena_.header;
  __atomic_store_n(&h->lock_holder_pid, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&h->lock_holder_slot, 0u, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&h->lock);
}

// The arena's shared lock is not taken here: it belongs to a thread of the
// parent, which gives it back itself, and the child never holds it.
void HoldArenaStateForFork() { State().lock.lock(); }

void ReleaseArenaStateAfterFork() { State().lock.unlock(); }

}  // namespace zavozi95::pagelode
