#include "frame/engine_state.h"

namespace zavozi95 {

EngineState g_engine{};
PrivateCaches g_private_caches{};

void ClearEngineState() {
  g_engine = EngineState{};
  g_private_caches = PrivateCaches{};
}

}  // namespace zavozi95
