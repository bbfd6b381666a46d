/*
 * Built only with the test hooks, this turns the environment's list of names into a set of
 * switches and answers the engine with their prerequisites applied. Tests change the asked-for set
 * in place, and the next Switches() call notices the difference and works the acting set out
 * again.
 */
#include "frame/speed_switches.h"

#if defined(ZAVOZI95_TEST_HOOKS)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zavozi95 {

bool SwitchesWithOff(const char* off_list, SpeedSwitches* switches) {
  *switches = EverySwitch(true);
  if (off_list == nullptr) return true;
  const std::string list = off_list;
  // For "a,b" (size 3) `from` goes 0, 2, 4 and the loop ends; a trailing comma gives one empty
  // name, which is skipped.
  for (size_t from = 0; from <= list.size();) {
    size_t to = list.find(',', from);
    if (to == std::string::npos) to = list.size();
    const std::string name = list.substr(from, to - from);
    from = to + 1;
    if (name.empty()) continue;
    if (name == "all" || name == "speedups") {  // alone or among other names
      for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) {
        if (name == "all" || entry.kind == SpeedSwitchKind::speedup) switches->*entry.field = false;
      }
      continue;
    }
    bool known = false;
    for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) {
      if (name != entry.name) continue;
      switches->*entry.field = false;
      known = true;
    }
    // Names before the unknown one have already been turned off in `*switches`.
    if (!known) return false;
  }
  return true;
}

namespace {

SpeedSwitches ReadSwitches() {
  const char* off = std::getenv("ZOR_TEST_SPEEDUPS_OFF");
  SpeedSwitches switches{};
  if (!SwitchesWithOff(off, &switches)) {
    std::fprintf(stderr, "ZOR_TEST_SPEEDUPS_OFF: \"%s\" names something that is no speed switch\n", off);
    std::abort();
  }
  return switches;
}

}  // namespace

SpeedSwitches& SwitchesForTest() {
  static SpeedSwitches switches = ReadSwitches();
  return switches;
}

const SpeedSwitches& Switches() {
  // Made once, before any thread can ask; later changes come from a test or
  // a benchmark setting its switches while no other thread runs the engine.
  struct Settled {
    SpeedSwitches asked;
    SpeedSwitches acting;
  };
  static Settled settled{SwitchesForTest(), WithPrerequisites(SwitchesForTest())};
  const SpeedSwitches& now = SwitchesForTest();
  // The comparison is with the set as asked, not as acting: with free_bound off, chain_tree may be
  // asked on yet act off, and would differ on every call.
  if (std::memcmp(&now, &settled.asked, sizeof now) != 0) {
    settled.asked = now;
    settled.acting = WithPrerequisites(now);
  }
  return settled.acting;
}

}  // namespace zavozi95
#endif
