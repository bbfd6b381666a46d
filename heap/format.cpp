#include "heap/format.h"

#include "frame/engine_state.h"

namespace zavozi95 {

uint32_t SlotCountFor(uint32_t bytes) {
  const EngineState& e = Engine();
  const auto base = static_cast<uint32_t>(e.base_slots);
  const auto step = static_cast<uint32_t>(e.slot_step);
  // The classes: below 2048, below 8192, below 32768, and the rest. No class
  // adds a single step.
  if ((bytes >> 11) == 0) return base;
  if ((bytes >> 13) == 0) return base + 2 * step;
  if ((bytes >> 15) == 0) return base + 3 * step;
  return base + 4 * step;
}

}  // namespace zavozi95
