// A check that runs as the outermost export of a call leaves, with the
// export lock still held, in the invariant-checking build
// (ZAVOZI95_CHECK_INVARIANTS) only. frame/ keeps the hook and the depth of
// the exports under way; the floor that knows what to check installs the
// check on its first note (heap/invariant_check.h), so that frame/ calls
// nothing above it.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Every call is checked among the first kCheckEveryCallUpTo calls of a
// process, and one in kCheckOneCallIn after them: the check reads a whole
// segment twice, and a program that fills a thousand segments block by block
// would otherwise spend minutes in it. The choice is by count, so a run is
// checked the same way each time.
inline constexpr uint64_t kCheckEveryCallUpTo = 100000;
inline constexpr uint64_t kCheckOneCallIn = 64;

struct ExportExitCheck {
  uint32_t depth;   // exports entered and not yet left; written under the export lock
  bool checking;    // the outermost export under way is one that is checked
  uint64_t calls;   // outermost exports entered so far
  void (*check)();
};

ExportExitCheck& ExitCheck();

inline void EnterCheckedExport() {
  ExportExitCheck& c = ExitCheck();
  if (c.depth++ != 0) return;
  c.checking = c.calls < kCheckEveryCallUpTo || c.calls % kCheckOneCallIn == 0;
  ++c.calls;
}

inline void LeaveCheckedExport() {
  ExportExitCheck& c = ExitCheck();
  if (--c.depth == 0 && c.check != nullptr) c.check();
}

}  // namespace zavozi95
