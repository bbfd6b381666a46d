/*
 * Defines the process's zero-initialised engine record and resets it by assigning a fresh value.
 */
#include "frame/engine_state.h"

namespace zavozi95 {

ProcessEngine g_process_engine{};

void ClearEngineState() { g_process_engine = ProcessEngine{}; }

}  // namespace zavozi95
