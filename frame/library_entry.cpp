#include "frame/library_entry.h"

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
  const bool thread_attached = AttachCallingThread();
  if (SharedMemoryAttached() && thread_attached) t_entry_attached = 1;
}

// The moments the system part of the platform reports (platform/thread_events.h).

void LibraryLoaded() {
  PrepareExportLock();
  DllMain(nullptr, kProcessAttach, nullptr);
  // A process that only reads blocks handed to it needs no call first.
  AttachSharedMemoryAtLoad();
}

void LibraryUnloading(bool process_exiting) {
  if (process_exiting) {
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
  // A thread that called the library and still runs never detaches once the
  // library is gone: it detaches now, so that the last detach gives every
  // region back, as it would have at its end.
  while (Engine().thread_attachments > 0) DllMain(nullptr, kThreadDetach, nullptr);
  // Then nothing of the library is left in the process: a later load maps
  // the arena, takes an owner slot and makes its private pages afresh.
  ReleaseSharedMemory();
  ReleaseLowHeap();
  ReleaseExportLock();
}

void LibraryThreadAttached() { DllMain(nullptr, kThreadAttach, nullptr); }

void LibraryThreadDetached() { DllMain(nullptr, kThreadDetach, nullptr); }

void LibraryThreadEnded(bool attached) {
  AcquireExportLock();
  t_entry_attached = 0;
  if (attached) DllMain(nullptr, kThreadDetach, nullptr);
  ReleaseExportLock();
}

// Before fork every lock of the process is taken, in the lock order, so the
// child inherits none held by a thread it does not have.
void LibraryForkPrepare() {
  HoldExportLockForFork();
  HoldDeviceStateForFork();
  HoldLowHeapForFork();
}

void LibraryForkParent() {
  ReleaseLowHeapAfterFork();
  ReleaseDeviceStateAfterFork();
  ReleaseExportLockInParent();
}

void LibraryForkChild() {
  ReleaseLowHeapAfterFork();
  ReleaseDeviceStateAfterFork();
  ResetExportLockInChild();
  ClearEngineState();
  DllMain(nullptr, kProcessAttach, nullptr);
}

}  // namespace zavozi95
