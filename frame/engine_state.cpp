#include "frame/engine_state.h"

namespace zavozi95 {

EngineState g_engine{};

void ClearEngineState() { g_engine = EngineState{}; }

}  // namespace zavozi95
