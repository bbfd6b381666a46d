#include "frame/exit_check.h"

namespace zavozi95 {

// Process-wide, like the export lock it is read under; built only into the
// invariant-checking library.
ExportExitCheck& ExitCheck() {
  static ExportExitCheck check{};
  return check;
}

}  // namespace zavozi95
