#include "frame/library_entry.h"

#include <atomic>
#include <cstdlib>

#include "frame/engine_state.h"
#include "frame/message_texts.h"
#include "frame/options.h"
#include "pages/region_registry.h"
#include "platform/device_io.h"
#include "platform/export_lock.h"
#include "platform/low_heap.h"
#include "platform/thread_events.h"

namespace zavozi95 {

namespace {

enum class ThreadRole : uint8_t { kNotAttached, kLoader, kAttached };

#if !defined(_WIN32)
// The loading thread is attached by the process attach; every other thread
// attaches on its first export call and detaches when it ends.
// Initial-exec, so that reading it never calls into the dynamic loader.
thread_local ThreadRole t_role __attribute__((tls_model("initial-exec"))) = ThreadRole::kNotAttached;

// Set by an atexit handler, so that the destructor knows whether exit() or
// dlclose unloads the library: exit() runs the handlers registered after
// the loader's own (the one that calls the libraries' destructors) before
// it, while dlclose runs the library's destructor first and its handlers
// after it. The loader registers its handler when main is about to start,
// after the constructors of the libraries loaded with the program: the
// handler is registered by the constructor (for a library loaded later,
// by dlopen) and once more at the first call of an export.
std::atomic<bool> g_process_exiting{false};
bool g_exit_noted_at_first_call = false;

void NoteProcessExit() { g_process_exiting.store(true, std::memory_order_relaxed); }

void NoteExitAtFirstCall() {
  if (g_exit_noted_at_first_call) return;
  g_exit_noted_at_first_call = true;
  atexit(NoteProcessExit);
}

void ThreadEnded() {
  AcquireExportLock();
  t_entry_attached = 0;
  if (t_role == ThreadRole::kAttached) {
    t_role = ThreadRole::kNotAttached;
    DllMain(nullptr, kThreadDetach, nullptr);
  }
  ReleaseExportLock();
}

void AttachThreadOnFirstCall() {
  if (t_role != ThreadRole::kNotAttached) return;
  t_role = ThreadRole::kAttached;
  MarkThreadForEnd();
  DllMain(nullptr, kThreadAttach, nullptr);
}
bool ThreadAttached() { return t_role != ThreadRole::kNotAttached; }
#else
// Windows attaches and detaches every thread itself, through the entry.
void NoteExitAtFirstCall() {}
void AttachThreadOnFirstCall() {}
bool ThreadAttached() { return true; }
#endif

// Set by a process detach at process exit: the process's code still runs
// (later destructors, stdio's final flush) and a thread that ends now must
// not give the regions back under it; they stay for the reclamation of dead
// owners. A new process attach (a forked child) clears it.
bool g_process_terminating = false;

// Gives every region back once no attachment is left: the thread count is
// tested first, then the process count.
void ReleaseWhenUnattached() {
  const EngineState& e = Engine();
  if (g_process_terminating) return;
  if (e.thread_attachments == 0 && e.process_attachments == 0) ReleaseAllRegions();
}

void AttachProcess() {
#if !defined(_WIN32)
  t_role = ThreadRole::kLoader;
#endif
  DllMain(nullptr, kProcessAttach, nullptr);
}

#if !defined(_WIN32)

// Before fork every lock of the process is taken, in the lock order, so the
// child inherits none held by a thread it does not have.
void PrepareFork() {
  HoldExportLockForFork();
  HoldDeviceStateForFork();
  HoldLowHeapForFork();
}

void ResumeParentAfterFork() {
  ReleaseLowHeapAfterFork();
  ReleaseDeviceStateAfterFork();
  ReleaseExportLockInParent();
}

void StartForkedChild() {
  ReleaseLowHeapAfterFork();
  ReleaseDeviceStateAfterFork();
  ResetExportLockInChild();
  ClearEngineState();
  AttachProcess();
}

__attribute__((constructor)) void LoadIntoProcess() {
  PrepareExportLock();
  WatchThreadEnds(ThreadEnded);
  atexit(NoteProcessExit);
  AttachProcess();
  // A process that only reads blocks handed to it needs no call first.
  AttachSharedMemoryAtLoad();
  OnFork(PrepareFork, ResumeParentAfterFork, StartForkedChild);
}

__attribute__((destructor)) void UnloadFromProcess() {
  if (g_process_exiting.load(std::memory_order_relaxed)) {
    // exit() may come from a signal handler inside an export, or while
    // other threads are inside one: nothing here waits for the lock, and the
    // regions stay for the reclamation of dead owners.
    if (TryAcquireExportLock()) {
      DllMain(nullptr, kProcessDetach, kProcessTerminating);
      ReleaseExportLock();
    }
    return;
  }
  AcquireExportLock();
  DllMain(nullptr, kProcessDetach, nullptr);
  ReleaseExportLock();
  // No thread may reach code of an unloaded library at its end.
  StopWatchingThreadEnds();
}
#endif

}  // namespace


int32_t DllMain(void* /*instance*/, uint32_t reason, void* reserved) {
  EngineState& e = Engine();
  switch (reason) {
    case kProcessAttach:
      g_process_terminating = false;
      e.process_attachments += 1;
      SetMessageModuleName(kOwnModuleName);
      e.messages_by_name = 1;
      return 1;
    case kProcessDetach:
      if (e.process_attachments > 0) e.process_attachments -= 1;
      // A terminating process keeps its regions while its code still runs.
      if (reserved != nullptr) g_process_terminating = true;
      ReleaseWhenUnattached();
      return 1;
    case kThreadAttach:
      e.thread_attachments += 1;
      return 1;
    case kThreadDetach:
      if (e.thread_attachments > 0) e.thread_attachments -= 1;
      ReleaseWhenUnattached();
      return 1;
    default:
      return 1;
  }
}

constinit thread_local uint8_t t_entry_attached __attribute__((tls_model("initial-exec"))) = 0;

void AttachOnExportEntry() {
  AttachSharedMemory();
  NoteExitAtFirstCall();
  AttachThreadOnFirstCall();
  if (SharedMemoryAttached() && ThreadAttached()) t_entry_attached = 1;
}

}  // namespace zavozi95

#if defined(_WIN32)
// The entry the system calls (ZAVOZI95.DLL), with the reasons and their
// numbers as the library entry takes them. It runs under the system's
// loader lock: thread attach and detach only count, without the export
// lock, since an export may be waiting for the loader lock (a message
// module being loaded) while it holds the export lock. Process detach takes
// the export lock only when the library is freed in a living process; at
// process exit (reserved non-null) the other threads are gone, perhaps
// inside an export, and nothing waits: the regions stay for the reclamation
// of dead owners, as on Linux.
extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
  switch (reason) {
    case zavozi95::kProcessAttach:
      zavozi95::PrepareExportLock();
      zavozi95::AttachProcess();
      // A process that only reads blocks handed to it needs no call first.
      zavozi95::AttachSharedMemoryAtLoad();
      return 1;
    case zavozi95::kProcessDetach:
      if (reserved != nullptr) {
        if (zavozi95::TryAcquireExportLock()) {
          zavozi95::DllMain(instance, zavozi95::kProcessDetach, zavozi95::kProcessTerminating);
          zavozi95::ReleaseExportLock();
        }
        return 1;
      }
      zavozi95::AcquireExportLock();
      zavozi95::DllMain(instance, zavozi95::kProcessDetach, nullptr);
      zavozi95::ReleaseExportLock();
      return 1;
    default:
      return zavozi95::DllMain(instance, static_cast<uint32_t>(reason), reserved);
  }
}
#endif
