#include "frame/entry_gate.h"

#include "frame/error_report.h"
#include "platform/device_io.h"

namespace zavozi95 {

constinit thread_local uint32_t t_open_depth __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local uint32_t t_handler_calls __attribute__((tls_model("initial-exec"))) = 0;

bool AdmitNestedEntry(uint32_t* arena_waits) {
  *arena_waits = 0;
  if (CurrentExportDepth() == t_open_depth) return true;
  if (const uint32_t waits = ArenaLockWaitsOfThread(); waits != 0) {
    // The call runs as if no wait were under way, so that a signal that
    // lands inside it is refused.
    *arena_waits = waits;
    SetArenaLockWaitsOfThread(0);
    return true;
  }
  ReportRefusedEntry();
  return false;
}

}  // namespace zavozi95
