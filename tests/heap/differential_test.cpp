// The speed switches must not change what anyone can see. A worker runs the
// same fixed workloads twice, in a fresh arena each time, once with every
// switch off and once with every switch on; the two records (every result
// and code, every report, the heap table and the bytes of every segment and
// of the root segment after each workload) must be the same line for line.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frame/speed_switches.h"
#include "support/peer_process.h"
#include "support/test_arena.h"

namespace zavozi95::test {
namespace {

std::vector<std::string> RunWorker(const TestArena& arena, uint32_t seed, const char* switches_off, bool flip,
                                   bool recycling = false) {
  shm_unlink(arena.name().c_str());  // a fresh arena: the same addresses for both runs
  // Region recycling stays off on both sides unless asked for: which region
  // a request gets is the device's choice, and a kept region may give a
  // segment another address.
  const std::string asked = switches_off != nullptr ? switches_off : "";
  const std::string off = recycling ? asked : asked.empty() ? "region_recycling" : asked + ",region_recycling";
  setenv("ZOR_TEST_SPEEDUPS_OFF", off.c_str(), 1);
  const std::string out = "/tmp/zor-differential-" + std::to_string(getpid()) + ".txt";
  std::vector<std::string> args = {ZOR_DIFFERENTIAL_WORKER_PATH, std::to_string(seed), out};
  if (flip) args.push_back("--flip");
  PeerProcess worker(args);
  EXPECT_TRUE(worker.started());
  EXPECT_EQ(worker.Wait(100000), 0);
  unsetenv("ZOR_TEST_SPEEDUPS_OFF");
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(out.c_str());
  shm_unlink(arena.name().c_str());
  return lines;
}

// The first line where the records part, or -1 when they are the same.
long FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

std::string Around(const std::vector<std::string>& lines, long at) {
  std::string s;
  for (long i = std::max(0L, at - 3); i < std::min<long>(static_cast<long>(lines.size()), at + 2); ++i) {
    s += (i == at ? "  > " : "    ") + lines[i] + "\n";
  }
  return s;
}

class SwitchesOffAndOn : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SwitchesOffAndOn, LeaveTheSameRecord) {
  TestArena arena("256M");
  const auto off = RunWorker(arena, GetParam(), "all", false);
  const auto on = RunWorker(arena, GetParam(), nullptr, false);
  ASSERT_FALSE(off.empty());
  ASSERT_EQ(off.back(), "end of record");
  const long at = FirstDifference(off, on);
  EXPECT_EQ(at, -1) << "switches off:\n" << Around(off, at) << "switches on:\n" << Around(on, at);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwitchesOffAndOn, ::testing::Values(1u, 2u, 3u, 4u));

// Each switch off on its own, the others on (the record's checks among them:
// off and on they leave a sound heap the same): the indexes lean on each other
// (the chain tree on the free bound, coalescing on both), and every mix must
// leave the same record too. Seed 2 fills 300 segments. Region recycling is
// off on both sides here, and the switches that act on kept regions alone
// (those that need it) change nothing then: they are compared with
// recycling on below, and by the segment recycling tests.
TEST(SwitchesOneByOne, LeaveTheSameRecordAsAllOn) {
  TestArena arena("256M");
  const auto on = RunWorker(arena, 2, nullptr, false);
  ASSERT_FALSE(on.empty());
  for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) {
    if (std::string(entry.name) == "region_recycling") continue;
    const auto one_off = RunWorker(arena, 2, entry.name, false);
    const long at = FirstDifference(on, one_off);
    EXPECT_EQ(at, -1) << entry.name << " off:\n" << Around(one_off, at) << "all on:\n" << Around(on, at);
  }
}

// With recycling on both sides, the switches that act on kept regions: how
// far a kept segment region is zeroed, keeping without the device, the
// coarse idle clock. Kept regions go back after a second without requests,
// which a stalled run could meet on one side only: a difference is run once
// more before it counts.
TEST(KeptRegionSwitches, LeaveTheSameRecordWithRecyclingOn) {
  TestArena arena("256M");
  std::string kept_switches;
  for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) {
    if (std::string(entry.needs) != "region_recycling") continue;
    kept_switches += std::string(kept_switches.empty() ? "" : ",") + entry.name;
  }
  ASSERT_FALSE(kept_switches.empty());
  for (const uint32_t seed : {1u, 2u, 3u}) {
    long at = -1;
    std::vector<std::string> on, off;
    for (int attempt = 0; attempt < 2; ++attempt) {
      on = RunWorker(arena, seed, nullptr, false, true);
      off = RunWorker(arena, seed, kept_switches.c_str(), false, true);
      ASSERT_FALSE(on.empty());
      at = FirstDifference(on, off);
      if (at == -1) break;
    }
    EXPECT_EQ(at, -1) << "seed " << seed << ", kept-region switches off:\n"
                      << Around(off, at) << "all on:\n" << Around(on, at);
  }
}

// One payload byte changed by hand shows in the record: the comparison is
// fine enough to catch a fault that writes a single byte differently.
TEST(DifferentialRecord, ShowsOneChangedByte) {
  TestArena arena("256M");
  const auto plain = RunWorker(arena, 5, nullptr, false);
  const auto flipped = RunWorker(arena, 5, nullptr, true);
  const long at = FirstDifference(plain, flipped);
  ASSERT_NE(at, -1);
  EXPECT_NE(plain[at].find(" bytes "), std::string::npos) << Around(plain, at);
  long state = at;
  while (state > 0 && plain[state].rfind("== ", 0) != 0) --state;
  EXPECT_EQ(plain[state], "== state after flip");
}

}  // namespace
}  // namespace zavozi95::test
