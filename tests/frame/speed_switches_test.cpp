// The switch table: a switch whose prerequisite is off acts off, and the
// off list names switches, "speedups", "all", or fails.
#include <gtest/gtest.h>

#include <string>

#include "frame/speed_switches.h"

namespace zavozi95 {
namespace {

int CountChecks() {
  int checks = 0;
  for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) checks += entry.kind == SpeedSwitchKind::check ? 1 : 0;
  return checks;
}

// Counts through the table's member pointers, so a new switch is included once it has its entry.
int CountOn(const SpeedSwitches& s) {
  int on = 0;
  for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) on += s.*entry.field ? 1 : 0;
  return on;
}

// Tells apart two views of the switches: SwitchesForTest() holds what was asked for, while
// Switches() gives what acts once prerequisites are applied.
TEST(SpeedSwitches, ASwitchWhosePrerequisiteIsOffActsOff) {
  int with_prerequisite = 0;
  const SpeedSwitches saved = SwitchesForTest();
  for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) {
    // Every turn starts with all switches on, because the turn before may have switched a
    // prerequisite off.
    SwitchesForTest() = EverySwitch(true);
    EXPECT_TRUE(Switches().*entry.field) << entry.name;
    if (std::string(entry.needs) == "always") continue;
    ++with_prerequisite;
    const SpeedSwitchEntry* need = nullptr;
    for (const SpeedSwitchEntry& other : kSpeedSwitchTable) {
      if (std::string(other.name) == entry.needs) need = &other;
    }
    ASSERT_NE(need, nullptr) << entry.name << " needs " << entry.needs;
    SwitchesForTest().*need->field = false;
    EXPECT_FALSE(Switches().*entry.field) << entry.name << " with " << entry.needs << " off";
    EXPECT_TRUE(SwitchesForTest().*entry.field) << "what was asked for stays as asked";
    // Only the prerequisite and what needs it act off.
    int acting_off = 0;
    for (const SpeedSwitchEntry& other : kSpeedSwitchTable) acting_off += Switches().*other.field ? 0 : 1;
    // Starts at 1 for the prerequisite itself, then adds the entries that name it directly. If two
    // switches need it, three must act off.
    int needing = 1;
    for (const SpeedSwitchEntry& other : kSpeedSwitchTable) needing += std::string(other.needs) == entry.needs ? 1 : 0;
    EXPECT_EQ(acting_off, needing) << entry.needs << " off";
  }
  EXPECT_GT(with_prerequisite, 0);
  SwitchesForTest() = saved;
}

TEST(SpeedSwitches, OffListNamesSwitchesOrAll) {
  struct Case {
    const char* list;
    bool known;
    int on;  // switches left on
  };
  const int kChecks = CountChecks();
  // Pins the number of checks, so that adding one makes whoever does it look at the "speedups"
  // rows below.
  ASSERT_EQ(kChecks, 1);  // block_record
  // Empty items between or after commas are skipped: "chain_tree,,lean_layout," switches off two.
  // One unknown name fails the whole list, even after a known one.
  const Case cases[] = {
      {nullptr, true, kSpeedSwitchCount},
      {"", true, kSpeedSwitchCount},
      {"chain_tree", true, kSpeedSwitchCount - 1},
      {"chain_tree,,lean_layout,", true, kSpeedSwitchCount - 2},
      {"all", true, 0},
      {"lean_layout,all", true, 0},
      {"speedups", true, kChecks},      // every speed-up off, the checks on
      {"speedups,block_record", true, 0},
      {"chain_tre", false, 0},          // a misspelt name is refused, not ignored
      {"chain_tree,everything", false, 0},
  };
  for (const Case& c : cases) {
    SpeedSwitches s{};
    EXPECT_EQ(SwitchesWithOff(c.list, &s), c.known) << (c.list ? c.list : "(none)");
    // After a refused list the contents of s are not examined; the 0 in those rows is only a
    // filler.
    if (c.known) {
      EXPECT_EQ(CountOn(s), c.on) << (c.list ? c.list : "(none)");
    }
  }
}

}  // namespace
}  // namespace zavozi95
