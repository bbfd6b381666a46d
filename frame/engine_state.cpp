#include "frame/engine_state.h"

namespace zavozi95 {

namespace {
EngineState g_engine{};
}  // namespace

EngineState& Engine() { return g_engine; }

void ClearEngineState() { g_engine = EngineState{}; }

}  // namespace zavozi95
