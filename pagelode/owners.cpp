#include "pagelode/owners.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zavozi95::pagelode {

namespace {

// Reads the start time (field 22) of /proc/<pid>/stat. The command name in
// field 2 may hold blanks and parentheses, so the fields are counted from
// its last ')'.
uint64_t ReadStartTime(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  p += 2;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  return strtoull(p, nullptr, 10);
}

// What this process knows of itself. The slot's lock lives on `lock_fd`, an
// open file description of the arena object that no other process shares
// (O_CLOEXEC; a forked child closes its copy and takes a slot of its own).
struct Self {
  ProcessIdentity identity{0, 0};
  int lock_fd = -1;
  bool has_slot = false;
  OwnerRef slot{0, 0};
};

Self g_self;

void ForgetSelfInChild() {
  // The parent's lock stays with the parent's descriptor: closing the
  // child's copy of a shared description does not release it.
  if (g_self.lock_fd >= 0) close(g_self.lock_fd);
  g_self = Self{};
}

void RegisterForkHandler() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetSelfInChild);
  (void)registered;
}

bool LockByte(int fd, uint64_t byte) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte);
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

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

ProcessIdentity CurrentProcess() {
  RegisterForkHandler();
  if (g_self.identity.pid == 0) {
    const pid_t pid = getpid();
    g_self.identity = ProcessIdentity{pid, ReadStartTime(pid)};
  }
  return g_self.identity;
}

bool OwnedSlot(OwnerRef* owner) {
  if (!g_self.has_slot) return false;
  *owner = g_self.slot;
  return true;
}

bool OwnerSlotHeld(const Arena& a, uint32_t slot) {
  if (slot >= kOwnerSlots) return false;
  if (g_self.has_slot && g_self.slot.slot == slot) return true;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kOwnerLockFirstByte + slot);
  lock.l_len = 1;
  if (fcntl(a.fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

bool OwnerSlotHeldLocked(const Arena& a, uint32_t slot) {
  if (slot >= kOwnerSlots) return false;
  if (g_self.has_slot && g_self.slot.slot == slot) return true;
  pthread_mutex_t* running = &a.owners[slot].running;
  const int r = pthread_mutex_trylock(running);
  if (r == EBUSY) return true;  // its thread runs, so its process does
  if (r == EOWNERDEAD) pthread_mutex_consistent(running);
  if (r == 0 || r == EOWNERDEAD) pthread_mutex_unlock(running);
  return OwnerSlotHeld(a, slot);
}

bool TakeOwnerSlot(Arena& a, OwnerRef* owner) {
  if (OwnedSlot(owner)) return true;
  const ProcessIdentity me = CurrentProcess();
  if (g_self.lock_fd < 0) g_self.lock_fd = OpenOwnDescription(a);
  if (g_self.lock_fd < 0) {
    NoteCause("the arena " + a.name + " cannot be opened a second time for this process's owner lock: " +
             strerror(errno));
    return false;
  }
  // Free slots first: a slot still marked in use but unlocked belongs to a
  // process that ended, whose regions the sweep gives back.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kOwnerSlots; ++i) {
      OwnerSlot& s = a.owners[i];
      const bool marked = __atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE) != 0;
      if (marked != (pass == 1)) continue;
      if (!LockByte(g_self.lock_fd, kOwnerLockFirstByte + i)) continue;  // held by a running process
      // Nobody else touches the try-lock of a slot without the arena's lock,
      // which this process holds: it is made afresh and kept locked. It is
      // taken by a try, as it is only ever tried: it never orders with any
      // lock that is waited for.
      pthread_mutexattr_t attributes;
      pthread_mutexattr_init(&attributes);
      pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
      if (pthread_mutex_init(&s.running, &attributes) == 0) pthread_mutex_trylock(&s.running);
      pthread_mutexattr_destroy(&attributes);
      s.pid = me.pid;
      s.start = me.start;
      s.generation += 1;
      if (s.generation == 0) s.generation = 1;
      __atomic_store_n(&s.in_use, 1u, __ATOMIC_RELEASE);
      g_self.slot = OwnerRef{i, s.generation};
      g_self.has_slot = true;
      *owner = g_self.slot;
      return true;
    }
  }
  NoteCause("every one of the " + std::to_string(kOwnerSlots) + " owner slots of the arena " + a.name +
           " is held by a running process; end some of them or use another PAGELODE_ARENA");
  return false;
}

}  // namespace zavozi95::pagelode
