/*
 * Keeps the failure path of the tag checks out of line.
 */
#include "heap/node_check.h"

#include "frame/engine_state.h"
#include "frame/error_report.h"

namespace zavozi95 {

bool ReportDamagedNode(int32_t heap, uint32_t offending, int32_t code) {
  // Set first, so ReportError runs with it in place.
  Engine().offending_node = offending;
  ReportError(heap, code);
  return false;
}

}  // namespace zavozi95
