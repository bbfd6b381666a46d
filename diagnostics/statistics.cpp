/*
 * Sets every process-wide event counter and stamp back to its initial value.
 */
#include "diagnostics/statistics.h"

#include "frame/engine_state.h"

namespace zavozi95 {

void ResetCounters() { Engine().statistics = ProcessStatistics{}; }

}  // namespace zavozi95
