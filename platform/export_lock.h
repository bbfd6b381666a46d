// The one lock of a process around every export.
//
// Calls of the exports are serialised per process: every export holds this
// lock for its whole run, and an export that calls exports (reallocation,
// destruction, the release of an emptied segment, the histogram query, a
// handler that calls back) takes it again without waiting.
//
// Lock order, everywhere in the library (a lock is only ever taken while
// holding the ones before it, never the other way round):
//   1. this export lock;
//   2. the page provider's per-process state lock (pagelode/arena.cpp);
//   3. the arena's shared robust lock (pagelode/arena.cpp);
//   4. the page provider's notice lock, around the cause it keeps for the
//      library to report (pagelode/arena.cpp), which a failing request
//      writes while it holds 3;
// the low heap's lock (platform/low_heap.cpp) is a leaf: nothing is taken
// while it is held. The fork handlers take 1, 2, 4 and the leaf in this
// order; 3 belongs to whichever thread holds it and is never taken there.
//
// While only one thread has ever called an export, no mutex is taken: that
// thread marks itself inside and checks that no second thread has arrived.
// The first call of a second thread switches the process to the mutex for
// good: it takes the mutex, announces the switch, makes the announcement
// visible to the first thread with a process-wide barrier, and waits until
// the first thread has left the export it may be in.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <atomic>
#endif

namespace zavozi95 {

#if defined(_WIN32)
// Takes the lock for the calling thread (again, without waiting, when the
// thread holds it already).
void AcquireExportLock();
// Gives back one acquisition.
void ReleaseExportLock();
#else
// Every export takes and gives back the lock, so the path of the one calling
// thread (and of a nested call) is inline; everything else is out of line in
// platform/posix/export_lock.cpp, which alone writes the state below.
namespace export_lock {

enum Mode : uint32_t {
  kNoCaller = 0,   // no export called yet
  kOneCaller = 1,  // one thread calls, without the mutex
  kShared = 2,     // every call takes the mutex, for good
};

enum class Held : uint8_t { kNothing, kUnlocked, kMutex };

struct ThreadLock {
  uint32_t depth;
  bool first;  // this thread is the one that called before any other
  Held held;   // what the outermost acquisition took
};

// Initial-exec: the thread's record is one load relative to the thread
// pointer, so no call of an export ever goes through the dynamic loader
// (the general model allocates a dlopen'ed library's block on first touch);
// constant-initialised, so that no access asks whether it is made yet.
extern constinit thread_local ThreadLock t_lock __attribute__((tls_model("initial-exec")));
extern std::atomic<uint32_t> g_mode;
extern std::atomic<uint32_t> g_first_inside;
// The lock is on and the kernel's process-wide barrier stands behind the
// first thread's way in, so that way needs only the compiler's ordering.
extern bool g_inline_entry;
// The lock is switched off (benchmarks): an export takes nothing.
extern bool g_lock_off;

// The outermost acquisition (t.depth is 1 already) and release (t.depth
// has come down to 0) when the inline path does not serve.
void AcquireOutermost(ThreadLock& t);
void ReleaseOutermost(ThreadLock& t);

}  // namespace export_lock

// Takes the lock for the calling thread (again, without waiting, when the
// thread holds it already).
inline void AcquireExportLock() {
  using namespace export_lock;
  ThreadLock& t = t_lock;
  if (t.depth++ != 0) return;
  if (t.first && g_inline_entry) {
    // Marked inside, then sure that no second thread switched to the mutex
    // meanwhile; a second thread makes the mark visible with its barrier.
    g_first_inside.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (g_mode.load(std::memory_order_relaxed) != kShared) {
      t.held = Held::kUnlocked;
      return;
    }
    g_first_inside.store(0, std::memory_order_release);
  } else if (g_lock_off) {
    t.held = Held::kNothing;
    return;
  }
  AcquireOutermost(t);
}

// Gives back one acquisition.
inline void ReleaseExportLock() {
  using namespace export_lock;
  ThreadLock& t = t_lock;
  if (t.depth == 0 || --t.depth != 0) return;
  if (t.held == Held::kUnlocked) {
    g_first_inside.store(0, std::memory_order_release);
    t.held = Held::kNothing;
    return;
  }
  if (t.held == Held::kNothing) return;
  ReleaseOutermost(t);
}
#endif

#if defined(_WIN32)
// How many acquisitions the calling thread holds (0 outside every export).
uint32_t ExportLockDepth();
inline uint32_t CurrentExportDepth() { return ExportLockDepth(); }
#else
// The same, inline: every export asks it before it takes the lock.
inline uint32_t CurrentExportDepth() { return export_lock::t_lock.depth; }
#endif

// Takes the lock only if that needs no wait; answers whether it did.
bool TryAcquireExportLock();

// How many acquisitions the calling thread holds (0 outside every export).
uint32_t ExportLockDepth();

// The fork handlers: before fork the forking thread takes the lock so that
// no other thread is inside an export; the parent gives it back; the child
// gets a lock nobody holds and starts with no caller, as at load.
void HoldExportLockForFork();
void ReleaseExportLockInParent();
void ResetExportLockInChild();

// Made once when the library loads: the process-wide barrier the switch
// to the mutex uses, where the kernel offers one.
void PrepareExportLock();

// Off: the exports take no lock at all (benchmarks and the comparison of a
// run with and without it; only a process with one calling thread may turn
// it off). Change it only while no export runs.
void SetExportLockEnabled(bool enabled);

// Whether a second thread has ever called an export in this process.
bool ExportLockIsShared();

}  // namespace zavozi95
