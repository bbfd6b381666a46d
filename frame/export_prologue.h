// The prologue every export opens first and holds for its whole run.
//
// It takes the export lock of the process (platform/export_lock.h), again
// without waiting for an export that calls exports; attaches the process and
// the calling thread on the first call (frame/library_entry.h); and, for an
// export with an operation code, writes the code, clears the last error and
// refreshes the stamp while statistics are on. The exports (exports/) open
// it; nothing below them does.
//
// Every export runs it, so it is inline: a thread that has attached already
// skips the attach step on one thread-local load.
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "frame/library_entry.h"
#include "frame/options.h"
#include "frame/speed_switches.h"
#include "platform/export_lock.h"

namespace zavozi95 {

class [[nodiscard]] ExportScope {
 public:
  ExportScope() {
    AcquireExportLock();
    if (!Switches().inline_prologue || t_entry_attached == 0) AttachOnExportEntry();
  }
  explicit ExportScope(uint32_t operation) : ExportScope() {
    BeginOperation(operation);
    if (Engine().opt_statistics) RefreshStamp();
  }
  ~ExportScope() { ReleaseExportLock(); }
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;
};

}  // namespace zavozi95
