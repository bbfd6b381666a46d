#include "pagelode/arena_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "pagelode/posix/byte_lock.h"
#include "pagelode/posix/lock_words.h"
#include "pagelode/settings.h"
#include "pages/device_protocol.h"
#include "platform/address.h"
#include "platform/call_bound.h"
#include "platform/clock.h"

namespace zavozi95::pagelode {

namespace {

constexpr int kPollMilliseconds = 10;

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

bool LockMakerByte(int fd, short type) { return ByteLock(fd, kMakerLockByte, type, F_OFD_SETLK); }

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
  return LayOutFreshArena(a, why);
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

// Whether the object holds a header made for this very size: then another
// size is a peer's ftruncate, not another PAGELODE_SIZE. Read without the
// mapping, whose pages past a cut end would fault.
bool MadeWithThisSize(const Arena& a) {
  ArenaHeader header;
  if (pread(a.fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  return header.magic == kArenaMagic && uint64_t{header.page_count} * kPageBytes == a.size;
}

// Waits, within the bound, until the arena is made; makes it when no one
// else is at it (the first process, or after a maker that died half way),
// if `opening` allows it. At load nothing waits.
bool MakeOrAwait(Arena& a, Opening opening, std::string* why) {
  // What the call's other waits left of its bound; at load nothing waits.
  const CallWait wait(opening == Opening::kAtLoad ? 0 : a.wait_milliseconds);
  const int64_t deadline = wait.deadline();
  while (true) {
    struct stat st;
    if (fstat(a.fd, &st) != 0) {
      *why = "it cannot be examined: " + std::string(strerror(errno));
      return false;
    }
    if (st.st_size != 0 && static_cast<uint64_t>(st.st_size) != a.size && MadeWithThisSize(a)) {
      *why = "its object is " + std::to_string(st.st_size) + " bytes where it was made with " +
             std::to_string(a.size) + ": another process " +
             (static_cast<uint64_t>(st.st_size) < a.size ? "cut it short" : "grew it") +
             " (ftruncate); end the processes that use it and remove it with 'zor remove'";
      return false;
    }
    if (st.st_size != 0 && static_cast<uint64_t>(st.st_size) != a.size) {
      *why = "it was made with PAGELODE_SIZE=" + std::to_string(st.st_size) + " and this process asks for " +
             std::to_string(a.size) + "; use the same PAGELODE_SIZE in every process, or remove the arena with "
             "'zor remove --force' once no program uses it";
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
    if (MonotonicMilliseconds() >= deadline) {
      *why = "another process has been making it for more than " + std::to_string(a.wait_milliseconds) +
             " ms (it may be stopped); try again later, or remove " + ObjectPath(a) +
             " when no process uses it (PAGELODE_WAIT_MS sets the wait)";
      return false;
    }
    SleepMilliseconds(kPollMilliseconds);
  }
}

}  // namespace

std::string ObjectPath(const Arena& a) { return "/dev/shm" + a.name; }

bool MapArenaObject(Arena& a, Opening opening, bool* missing, std::string* why) {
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
  BindTables(a);
  std::string reason;
  if (!MakeOrAwait(a, opening, &reason) || !CheckHeader(a, &reason)) return give_up(reason);
  return true;
}

void UnmapArenaObject(Arena& a) {
  munmap(FlatToPointer(a.base), a.size);
  close(a.fd);
}

bool RemoveArenaObjectNamed(const std::string& name, bool* missing, std::string* why) {
  *missing = false;
  if (shm_unlink(name.c_str()) == 0) return true;
  *missing = errno == ENOENT;
  *why = strerror(errno);
  return false;
}

bool BackObjectBytes(const Arena& a, uint64_t offset, uint64_t bytes) {
  if (offset > a.size || bytes > a.size - offset) return false;
  // Never past the end: an object a peer cut short is not grown back.
  return fallocate(a.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes)) == 0;
}

bool ObjectBytes(const Arena& a, uint64_t* bytes) {
  struct stat st;
  if (fstat(a.fd, &st) != 0) return false;
  *bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

void DiscardObjectBytes(const Arena& a, uint64_t offset, uint64_t bytes) {
  fallocate(a.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
}

int MakeSharedMutex(SharedMutex* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const int r = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return r;
}

}  // namespace zavozi95::pagelode

// ThreadSanitizer's own note of a lock taken; present only in a process that
// runs under it. The name is the sanitizer's interface, reserved to it.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion) __attribute__((weak));

namespace zavozi95::pagelode {

// Taken with calls ThreadSanitizer knows (a try, then pthread_mutex_timedlock),
// so that a host's program built with it sees every lock and unlock of the
// arena. The timed wait's deadline is on the wall clock, which may be set
// back or ahead: the wait goes in short slices whose sum the monotonic
// clock bounds. A holder that dies during the timed wait leaves the lock
// taken in a way the sanitizer does not count (it counts the try's), so it
// is told.
SharedLockOutcome LockSharedMutex(SharedMutex* mutex, uint32_t wait_milliseconds, std::string* error_text) {
  constexpr int64_t kSliceMilliseconds = 100;
  int r = pthread_mutex_trylock(mutex);
  const int64_t end = MonotonicMilliseconds() + wait_milliseconds;
  while (r == EBUSY) {
    const int64_t left = std::max<int64_t>(end - MonotonicMilliseconds(), 0);
    const int64_t slice = std::min(left, kSliceMilliseconds);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(slice / 1000);
    deadline.tv_nsec += static_cast<long>(slice % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // Checked again before each slice: the words may change while it waits.
    if (!SharedMutexIsSound(mutex, error_text)) return SharedLockOutcome::kInvalid;
    r = pthread_mutex_timedlock(mutex, &deadline);
    if (r == EOWNERDEAD && __tsan_mutex_post_lock != nullptr) __tsan_mutex_post_lock(mutex, 0, 0);
    if (r == ETIMEDOUT && left > 0) r = EBUSY;
  }
  switch (r) {
    case 0:
      return SharedLockOutcome::kTaken;
    case EOWNERDEAD:
      return SharedLockOutcome::kTakenFromDeadHolder;
    case EDEADLK:
      return SharedLockOutcome::kHeldByCaller;
    case ETIMEDOUT:
      return SharedLockOutcome::kTimedOut;
    case ENOTRECOVERABLE:
      return SharedLockOutcome::kNotRecoverable;
    default:
      *error_text = strerror(r);
      return SharedLockOutcome::kInvalid;
  }
}

void MarkSharedMutexConsistent(SharedMutex* mutex) { pthread_mutex_consistent(mutex); }

namespace {

// The kind word (type, robust and process-shared flags) of a lock as
// MakeSharedMutex makes it, read from one made in this process's memory.
int MadeKind() {
  static const int kind = [] {
    pthread_mutex_t made;
    if (MakeSharedMutex(&made) != 0) return -1;
    const int k = made.__data.__kind;
    pthread_mutex_destroy(&made);
    return k;
  }();
  return kind;
}

// The owner word names a thread (a kernel thread id, at most the futex's
// thread-id mask) or one of the two marks of a robust lock whose holder died.
constexpr int kOwnerInconsistent = 0x7FFFFFFF;
constexpr int kOwnerNotRecoverable = 0x7FFFFFFE;
constexpr int kThreadIdMask = 0x3FFFFFFF;

bool OwnerWordIsSound(int owner) {
  return (owner >= 0 && owner <= kThreadIdMask) || owner == kOwnerInconsistent || owner == kOwnerNotRecoverable;
}

}  // namespace

bool SharedMutexIsSound(const SharedMutex* mutex, std::string* why) {
  const int kind = __atomic_load_n(&mutex->__data.__kind, __ATOMIC_RELAXED);
  const int owner = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED);
  char text[128];
  if (kind != MadeKind()) {
    snprintf(text, sizeof text, "its kind word is 0x%x where this library writes 0x%x", static_cast<unsigned>(kind),
             static_cast<unsigned>(MadeKind()));
  } else if (!OwnerWordIsSound(owner)) {
    snprintf(text, sizeof text, "its owner word is 0x%x, which names no thread", static_cast<unsigned>(owner));
  } else {
    return true;
  }
  *why = text;
  return false;
}

namespace {

constexpr int kMutexListLinks = __PTHREAD_MUTEX_HAVE_PREV ? 2 : 1;

// The arena's lock as this thread took it, while it holds it.
struct HeldArenaLock {
  const pthread_mutex_t* mutex;
  HeldWords words;
};
thread_local HeldArenaLock t_held __attribute__((tls_model("initial-exec"))) = {nullptr, {0, 0, nullptr, nullptr}};

template <typename T>
bool PutBack(T* word, T value) {
  if (__atomic_load_n(word, __ATOMIC_RELAXED) == value) return false;
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
  return true;
}

}  // namespace

HeldWords WordsOfHeld(const pthread_mutex_t* mutex) {
  HeldWords w{};
  w.kind = __atomic_load_n(&mutex->__data.__kind, __ATOMIC_RELAXED);
  w.owner = __atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) & kThreadIdMask;
  w.next = __atomic_load_n(&mutex->__data.__list.__next, __ATOMIC_RELAXED);
#if __PTHREAD_MUTEX_HAVE_PREV
  w.prev = __atomic_load_n(&mutex->__data.__list.__prev, __ATOMIC_RELAXED);
#endif
  return w;
}

bool PutHeldWordsBack(pthread_mutex_t* mutex, const HeldWords& w) {
  // Every word is looked at, each in a statement of its own, so that no
  // short-circuit skips one.
  bool changed = PutBack(&mutex->__data.__kind, w.kind);
  changed |= PutBack(&mutex->__data.__owner, w.owner);
  changed |= PutBack(&mutex->__data.__list.__next, w.next);
#if __PTHREAD_MUTEX_HAVE_PREV
  changed |= PutBack(&mutex->__data.__list.__prev, w.prev);
#endif
  return changed;
}

void NoteRobustLockKeptWhileHeld(pthread_mutex_t* kept) {
  // The system puts a lock it takes at the head of the thread's list: the
  // arena's lock, the head before, links back to it from then on.
  if (t_held.mutex == nullptr || kMutexListLinks == 1) return;
#if __PTHREAD_MUTEX_HAVE_PREV
  t_held.words.prev = reinterpret_cast<RobustListLink>(&kept->__data.__list.__next);
#else
  (void)kept;
#endif
}

void NoteRobustLockGoneWhileHeld(const pthread_mutex_t* gone) {
  if (t_held.mutex == nullptr) return;
  const auto node = reinterpret_cast<RobustListLink>(const_cast<RobustListLink*>(&gone->__data.__list.__next));
  const auto clean = [](RobustListLink link) {
    // The kernel's robust list marks a link in its low bit: the pointer is
    // taken apart and put together again by design.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<RobustListLink>(reinterpret_cast<uintptr_t>(link) & ~uintptr_t{1});
  };
  if (clean(t_held.words.next) == node) t_held.words.next = __atomic_load_n(&gone->__data.__list.__next, __ATOMIC_RELAXED);
#if __PTHREAD_MUTEX_HAVE_PREV
  if (clean(t_held.words.prev) == node) t_held.words.prev = __atomic_load_n(&gone->__data.__list.__prev, __ATOMIC_RELAXED);
#endif
}

void NoteSharedMutexTaken(SharedMutex* mutex) { t_held = HeldArenaLock{mutex, WordsOfHeld(mutex)}; }

bool PutHeldSharedMutexRight(SharedMutex* mutex) {
  if (t_held.mutex != mutex) return false;
  t_held.mutex = nullptr;
  return PutHeldWordsBack(mutex, t_held.words);
}

void UnlockSharedMutex(SharedMutex* mutex) { pthread_mutex_unlock(mutex); }

}  // namespace zavozi95::pagelode
