// The prologue every export opens first and holds for its whole run.
//
// It takes the export lock of the process (platform/export_lock.h), again
// without waiting for an export that calls exports; attaches the process and
// the calling thread on the first call (frame/library_entry.h); and, for an
// export with an operation code, writes the code, clears the last error and
// refreshes the stamp while statistics are on. The exports (exports/) open
// it; nothing below them does.
//
// The last operation, error and offending node are each thread's own: a
// thread other than the first brings its words into the engine state at the
// start of its outermost export and takes them out at its end.
//
// An export entered while its thread is inside one is let in only where the
// library opened the way (frame/entry_gate.h); otherwise the scope is
// refused(): it took nothing, and the export answers its failure result at
// once.
//
// Every export runs it, so it is inline: a thread that has attached already
// skips the attach step on one thread-local load.
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "frame/entry_gate.h"
#include "frame/error_report.h"
#include "frame/library_entry.h"
#include "frame/options.h"
#include "frame/speed_switches.h"
#include "platform/call_bound.h"
#include "platform/device_io.h"
#include "platform/export_lock.h"

namespace zavozi95 {

class [[nodiscard]] ExportScope {
 public:
  ExportScope() {
    if (CurrentExportDepth() != 0) {
      EnterNested();
      return;
    }
    AcquireExportLock();
    EnterCall();  // before the attach, whose wait for the arena's maker is the call's too
    if (!Switches().inline_prologue || t_entry_attached == 0) AttachOnExportEntry();
    if (!CallerIsFirstThread() && BringInLastCall()) exit_ = Exit::kTakeOutLastCall;
  }
  explicit ExportScope(uint32_t operation) : ExportScope() {
    if (refused()) return;
    BeginOperation(operation);
    if (Engine().opt_statistics) RefreshStamp();
  }
  ~ExportScope() {
    if (exit_ == Exit::kRefused) return;
    // A failed device request that no report of this call told of is told
    // as the outermost export ends, still inside the lock.
    if (LeaveCall() && t_device_cause_waiting) TellWaitingDeviceCause();
    if (exit_ == Exit::kRelease) {
      ReleaseExportLock();
      return;
    }
    if (exit_ == Exit::kTakeOutLastCall) TakeOutLastCall();
    ReleaseExportLock();
    if (exit_ == Exit::kPutBackArenaWaits) SetArenaLockWaitsOfThread(arena_waits_);
  }
  bool refused() const { return exit_ == Exit::kRefused; }
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

 private:
  // What the end of the export does besides giving the lock back.
  enum class Exit : uint8_t { kRelease, kRefused, kTakeOutLastCall, kPutBackArenaWaits };

  void EnterNested() {
    if (!AdmitNestedEntry(&arena_waits_)) {
      exit_ = Exit::kRefused;
      return;
    }
    AcquireExportLock();
    EnterCall();
    if (!Switches().inline_prologue || t_entry_attached == 0) AttachOnExportEntry();
    if (arena_waits_ != 0) exit_ = Exit::kPutBackArenaWaits;
  }

  Exit exit_ = Exit::kRelease;
  uint32_t arena_waits_ = 0;
};

}  // namespace zavozi95
