// A check that runs as the outermost export of a call leaves, with the
// export lock still held, in the invariant-checking build
// (ZAVOZI95_CHECK_INVARIANTS) only. frame/ keeps the hook and the depth of
// the exports under way; the floor that knows what to check installs the
// check on its first note (heap/invariant_check.h), so that frame/ calls
// nothing above it.
#pragma once

#include <cstdint>

namespace zavozi95 {

struct ExportExitCheck {
  uint32_t depth;  // exports entered and not yet left; written under the export lock
  void (*check)();
};

ExportExitCheck& ExitCheck();

inline void EnterCheckedExport() { ++ExitCheck().depth; }

inline void LeaveCheckedExport() {
  ExportExitCheck& c = ExitCheck();
  if (--c.depth == 0 && c.check != nullptr) c.check();
}

}  // namespace zavozi95
