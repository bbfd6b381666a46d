#include "platform/export_lock.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace zavozi95 {

using namespace export_lock;

namespace export_lock {

constinit thread_local ThreadLock t_lock __attribute__((tls_model("initial-exec"))) = {0, false, Held::kNothing};
std::atomic<uint32_t> g_mode{kNoCaller};
std::atomic<uint32_t> g_first_inside{0};
bool g_inline_entry = false;
bool g_lock_off = false;

}  // namespace export_lock

namespace {

enum class Barrier : uint8_t { kNone, kExpedited, kGlobal };

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_enabled = true;
// Without a process-wide barrier from the kernel, the first thread marks
// itself with a sequentially consistent store on each call instead.
Barrier g_barrier = Barrier::kNone;

// Taken by the fork prepare handler, given back after the fork.
uint32_t g_mode_before_fork = kNoCaller;
bool g_fork_from_inside = false;

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// Makes every store of every thread of the process made before this call
// visible to this thread, and this thread's stores visible to all of them.
// Without a barrier from the kernel both sides use sequentially consistent
// operations instead, and there is nothing to do here. A registered
// expedited barrier does not fail.
void ProcessWideBarrier() {
  if (g_barrier == Barrier::kExpedited && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  if (g_barrier == Barrier::kGlobal) Membarrier(MEMBARRIER_CMD_GLOBAL);
}

// Switches the process to the mutex (the caller holds it) and waits until
// the first thread is outside every export.
void SwitchToMutex() {
  if (g_mode.load(std::memory_order_relaxed) == kShared) return;
  g_mode.store(kShared, std::memory_order_seq_cst);
  ProcessWideBarrier();
  while (g_first_inside.load(std::memory_order_seq_cst) != 0) sched_yield();
}

// Answers whether the calling thread is (now) the first caller.
bool IsFirstCaller(ThreadLock& t) {
  if (t.first) return true;
  uint32_t expected = kNoCaller;
  if (g_mode.load(std::memory_order_relaxed) == kNoCaller &&
      g_mode.compare_exchange_strong(expected, kOneCaller, std::memory_order_acq_rel)) {
    t.first = true;
  }
  return t.first;
}

// The first thread's way in: marked inside, then sure that no second thread
// switched to the mutex meanwhile. With the kernel's barrier on the other
// side, only the compiler must keep the mark before the look.
bool EnterAsFirstWithoutMutex() {
  if (g_barrier == Barrier::kNone) {
    g_first_inside.store(1, std::memory_order_seq_cst);
    if (g_mode.load(std::memory_order_seq_cst) != kShared) return true;
  } else {
    g_first_inside.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (g_mode.load(std::memory_order_relaxed) != kShared) return true;
  }
  g_first_inside.store(0, std::memory_order_release);
  return false;
}

// The inline way in holds while the lock is on and the kernel's barrier
// stands behind it; it is changed only while no export runs.
void NoteInlineEntry() {
  g_inline_entry = g_enabled && g_barrier != Barrier::kNone;
  g_lock_off = !g_enabled;
}

}  // namespace

void export_lock::AcquireOutermost(ThreadLock& t) {
  t.held = Held::kNothing;
  if (!g_enabled) return;
  if (IsFirstCaller(t)) {
    if (EnterAsFirstWithoutMutex()) {
      t.held = Held::kUnlocked;
      return;
    }
    pthread_mutex_lock(&g_mutex);
    t.held = Held::kMutex;
    return;
  }
  pthread_mutex_lock(&g_mutex);
  SwitchToMutex();
  t.held = Held::kMutex;
}

bool TryAcquireExportLock() {
  ThreadLock& t = t_lock;
  if (t.depth != 0) {
    ++t.depth;
    return true;
  }
  t.held = Held::kNothing;
  if (g_enabled) {
    if (IsFirstCaller(t) && EnterAsFirstWithoutMutex()) {
      t.held = Held::kUnlocked;
    } else {
      if (pthread_mutex_trylock(&g_mutex) != 0) return false;
      if (!t.first && g_mode.load(std::memory_order_relaxed) != kShared) {
        g_mode.store(kShared, std::memory_order_seq_cst);
        ProcessWideBarrier();
        if (g_first_inside.load(std::memory_order_seq_cst) != 0) {
          pthread_mutex_unlock(&g_mutex);
          return false;
        }
      }
      t.held = Held::kMutex;
    }
  }
  t.depth = 1;
  return true;
}

void export_lock::ReleaseOutermost(ThreadLock& t) {
  if (t.held == Held::kUnlocked) {
    g_first_inside.store(0, std::memory_order_release);
  } else if (t.held == Held::kMutex) {
    pthread_mutex_unlock(&g_mutex);
  }
  t.held = Held::kNothing;
}

uint32_t ExportLockDepth() { return t_lock.depth; }

void HoldExportLockForFork() {
  g_fork_from_inside = t_lock.depth != 0;
  if (g_fork_from_inside) return;  // this thread holds it: nobody else is inside
  pthread_mutex_lock(&g_mutex);
  g_mode_before_fork = g_mode.load(std::memory_order_relaxed);
  if (g_mode_before_fork != kShared) {
    // Keep the first thread out for the moment of the fork, as a second
    // thread would; the mode it had comes back in the parent.
    g_mode.store(kShared, std::memory_order_seq_cst);
    ProcessWideBarrier();
    while (g_first_inside.load(std::memory_order_seq_cst) != 0) sched_yield();
  }
}

void ReleaseExportLockInParent() {
  if (g_fork_from_inside) return;
  g_mode.store(g_mode_before_fork, std::memory_order_seq_cst);
  pthread_mutex_unlock(&g_mutex);
}

void ResetExportLockInChild() {
  ThreadLock& t = t_lock;
  t.first = false;
  g_first_inside.store(0, std::memory_order_relaxed);
  if (!g_fork_from_inside) {
    // The child has one thread, the forking one, and the prepare handler
    // took the mutex for it: nobody else can hold it, and the child's first
    // caller starts without it again.
    pthread_mutex_unlock(&g_mutex);
    g_mode.store(kNoCaller, std::memory_order_relaxed);
    PrepareExportLock();
    return;
  }
  // Forked from inside an export (a handler, say): the forking thread goes
  // on inside it in the child, so it holds the mutex until it leaves, and the
  // child's later threads wait for that thread alone. The mutex may have
  // been held at the fork by a thread the child does not have (a second
  // thread switching the lock over while the forking thread was inside
  // without it): unless the forking thread held it, it is made afresh.
  if (t.held != Held::kMutex) {
    pthread_mutex_init(&g_mutex, nullptr);
    pthread_mutex_lock(&g_mutex);
    t.held = Held::kMutex;
  }
  g_mode.store(kShared, std::memory_order_relaxed);
  PrepareExportLock();
}

void PrepareExportLock() {
  const long offered = Membarrier(MEMBARRIER_CMD_QUERY);
  g_barrier = Barrier::kNone;
  NoteInlineEntry();
  if (offered < 0) return;
  if ((offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
      Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) {
    g_barrier = Barrier::kExpedited;
  } else if ((offered & MEMBARRIER_CMD_GLOBAL) != 0) {
    g_barrier = Barrier::kGlobal;
  }
  NoteInlineEntry();
}

void SetExportLockEnabled(bool enabled) {
  g_enabled = enabled;
  NoteInlineEntry();
}

bool ExportLockIsShared() { return g_mode.load(std::memory_order_relaxed) == kShared; }

}  // namespace zavozi95
