#include "frame/speed_switches.h"

#if defined(ZAVOZI95_TEST_HOOKS)
#include <cstdlib>
#include <string>

namespace zavozi95 {

namespace {

// "all" turns every switch off, alone or among other names.
bool NamedOff(const char* list, const char* name) {
  if (list == nullptr) return false;
  const std::string padded = std::string(",") + list + ",";
  return padded.find(",all,") != std::string::npos || padded.find(std::string(",") + name + ",") != std::string::npos;
}

SpeedSwitches ReadSwitches() {
  const char* off = std::getenv("ZOR_TEST_SPEEDUPS_OFF");
  return SpeedSwitches{
      !NamedOff(off, "free_bound"),    !NamedOff(off, "chain_tree"),      !NamedOff(off, "segment_index"),
      !NamedOff(off, "one_walk_coalesce"), !NamedOff(off, "side_by_side_reads"),
      !NamedOff(off, "region_recycling"),  !NamedOff(off, "lazy_descriptors"),
      !NamedOff(off, "inline_prologue"),   !NamedOff(off, "boundary_record"),
      !NamedOff(off, "lean_layout"),
      !NamedOff(off, "reach_zeroing"),     !NamedOff(off, "private_region_keeping"),
      !NamedOff(off, "coarse_idle_clock"), !NamedOff(off, "block_record"),
  };
}

}  // namespace

SpeedSwitches& SwitchesForTest() {
  static SpeedSwitches switches = ReadSwitches();
  return switches;
}

const SpeedSwitches& Switches() { return SwitchesForTest(); }

}  // namespace zavozi95
#endif
