// The owner slots' locks on POSIX: an open file description lock on one
// byte of the arena object per slot, which the kernel drops when the
// process ends however it ends, and a robust mutex in the slot as the
// try-lock that answers first. The same description holds the byte range of
// every region the process owns.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pagelode/arena_system.h"
#include "pagelode/posix/byte_lock.h"
#include "pagelode/posix/lock_words.h"

namespace zavozi95::pagelode {

namespace {

// An open file description of the arena object that no other process
// shares (O_CLOEXEC; a forked child closes its copy and takes a slot of its
// own).
int g_lock_fd = -1;

// The thread that made this process's running mark, which alone may give
// it back (a robust mutex belongs to the thread that took it).
pthread_t g_mark_maker;
bool g_mark_made = false;
HeldWords g_mark_words{};

// A description of the arena object of its own, so that its locks conflict
// with this process's other descriptors and die with the process alone.
int OpenOwnDescription(const Arena& a) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", a.fd);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = shm_open(a.name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat mine, arena;
  if (fstat(fd, &mine) != 0 || fstat(a.fd, &arena) != 0 || mine.st_dev != arena.st_dev ||
      mine.st_ino != arena.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool OpenOwnerLockDescription(const Arena& a, std::string* why) {
  if (g_lock_fd < 0) g_lock_fd = OpenOwnDescription(a);
  if (g_lock_fd >= 0) return true;
  *why = strerror(errno);
  return false;
}

bool LockOwnerByte(uint32_t slot) {
  return ByteLock(g_lock_fd, kOwnerLockFirstByte + slot, F_WRLCK, F_OFD_SETLK);
}

bool OwnerByteHeld(const Arena& a, uint32_t slot) {
  struct flock lock;
  if (!ByteLock(a.fd, kOwnerLockFirstByte + slot, F_WRLCK, F_OFD_GETLK, &lock)) return true;
  return lock.l_type != F_UNLCK;
}

void UnlockOwnerByte(uint32_t slot) { ByteLock(g_lock_fd, kOwnerLockFirstByte + slot, F_UNLCK, F_OFD_SETLK); }

bool HoldOwnersRegions(uint32_t slot) {
  return g_lock_fd >= 0 && ByteLock(g_lock_fd, kHoldFirstByte + slot, F_RDLCK, F_OFD_SETLK);
}

void ReleaseOwnersRegions(uint32_t slot) {
  if (g_lock_fd >= 0) ByteLock(g_lock_fd, kHoldFirstByte + slot, F_UNLCK, F_OFD_SETLK);
}

// Asked on the arena's own descriptor, so that this process's own holds
// count too.
bool OwnersRegionsHeld(const Arena& a, uint32_t slot) {
  struct flock lock;
  if (!ByteLock(a.fd, kHoldFirstByte + slot, F_WRLCK, F_OFD_GETLK, &lock)) return true;
  return lock.l_type != F_UNLCK;
}

uint32_t FirstSlotWithHeldRegions(const Arena& a, uint32_t from) {
  if (from >= kOwnerSlots) return kOwnerSlots;
  // One question covers every slot left: the kernel answers the first lock
  // that stands in the way, and so the first held byte.
  struct flock lock;
  if (!RangeLock(a.fd, kHoldFirstByte + from, kOwnerSlots - from, F_WRLCK, F_OFD_GETLK, &lock)) return from;
  if (lock.l_type == F_UNLCK) return kOwnerSlots;
  const uint64_t start = static_cast<uint64_t>(lock.l_start);
  return start <= kHoldFirstByte + from ? from : static_cast<uint32_t>(start - kHoldFirstByte);
}

void ForgetOwnerLockDescription() {
  // The parent's lock stays with the parent's descriptor: closing the
  // child's copy of a shared description does not release it.
  if (g_lock_fd >= 0) close(g_lock_fd);
  g_lock_fd = -1;
  g_mark_made = false;
}

bool HoldObjectBytes(uint64_t offset, uint64_t bytes, bool* busy) {
  *busy = false;
  if (g_lock_fd < 0) return false;
  if (RangeLock(g_lock_fd, offset, bytes, F_WRLCK, F_OFD_SETLK)) return true;
  *busy = errno == EAGAIN || errno == EACCES;
  return false;
}

void ReleaseObjectBytes(uint64_t offset, uint64_t bytes) {
  if (g_lock_fd >= 0) RangeLock(g_lock_fd, offset, bytes, F_UNLCK, F_OFD_SETLK);
}

// Asked on the arena's own descriptor, a description apart from the one
// that holds this process's regions, so that those count as held too.
RangeHold ObjectBytesHolder(const Arena& a, uint64_t offset, uint64_t bytes, uint64_t* held_offset,
                            uint64_t* held_bytes) {
  struct flock lock;
  if (!RangeLock(a.fd, offset, bytes, F_WRLCK, F_OFD_GETLK, &lock)) {
    *held_offset = offset;
    *held_bytes = bytes;
    return RangeHold::kHeld;
  }
  if (lock.l_type == F_UNLCK) return RangeHold::kNone;
  *held_offset = static_cast<uint64_t>(lock.l_start);
  *held_bytes = static_cast<uint64_t>(lock.l_len);
  return RangeHold::kHeld;
}

void MakeRunningMark(SharedMutex* mutex) {
  if (MakeSharedMutex(mutex) == 0 && pthread_mutex_trylock(mutex) == 0) {
    g_mark_maker = pthread_self();
    g_mark_made = true;
    g_mark_words = WordsOfHeld(mutex);
    NoteRobustLockKeptWhileHeld(mutex);
    return;
  }
  // A mark that could not be made or taken must not be left as whatever the
  // slot's last owner wrote, which another process would try: a zeroed word
  // is a free lock to every try, so the others ask the slot's byte lock,
  // which decides anyway, and only the quick answer is lost.
  memset(static_cast<void*>(mutex), 0, sizeof *mutex);
}

void ReleaseRunningMark(SharedMutex* mutex) {
  if (!g_mark_made || !pthread_equal(g_mark_maker, pthread_self())) return;
  // Its kind and owner as they were made, whatever a peer wrote since: the
  // unlock would end the process on an assertion for another kind. (Its
  // list links change with every lock this thread takes and gives back
  // after it, so they are not known here to put back.)
  HeldWords words = WordsOfHeld(mutex);
  words.kind = g_mark_words.kind;
  words.owner = g_mark_words.owner;
  PutHeldWordsBack(mutex, words);
  NoteRobustLockGoneWhileHeld(mutex);
  pthread_mutex_unlock(mutex);
  g_mark_made = false;
}

// Closing this process's own description drops every byte lock on it.
void CloseOwnerLocks() {
  if (g_lock_fd >= 0) close(g_lock_fd);
  g_lock_fd = -1;
  g_mark_made = false;
}

bool RunningMarkHeld(SharedMutex* mutex) {
  // A mark a peer overwrote is never handed to the system: it answers
  // nothing, and the caller asks the kernel's byte lock, which decides.
  if (std::string why; !SharedMutexIsSound(mutex, &why)) return false;
  const int r = pthread_mutex_trylock(mutex);
  if (r == EBUSY) return true;  // its thread runs, so its process does
  if (r != 0 && r != EOWNERDEAD) return false;
  // Held for a moment only; what a peer writes meanwhile is put back.
  const HeldWords words = WordsOfHeld(mutex);
  if (r == EOWNERDEAD) pthread_mutex_consistent(mutex);
  PutHeldWordsBack(mutex, words);
  pthread_mutex_unlock(mutex);
  return false;
}

}  // namespace zavozi95::pagelode
