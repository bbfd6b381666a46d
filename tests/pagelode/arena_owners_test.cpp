// Owners: a process owns its regions while it holds its owner slot, whatever
// PID namespace asks, and the regions of a process that is gone come back at
// the next request of any other process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pagelode/device.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/peer_process.h"
#include "support/test_arena.h"

namespace zavozi95 {
namespace {

using test::PeerProcess;

std::vector<uint32_t> Numbers(const std::string& line) {
  std::vector<uint32_t> numbers;
  std::istringstream in(line);
  for (uint64_t n; in >> n;) numbers.push_back(static_cast<uint32_t>(n));
  return numbers;
}

uint32_t Allocate(uint32_t bytes) {
  uint32_t region = 0, base = 0, far_base = 0;
  return AllocateRegion(bytes, &region, &base, 2, &far_base) == 1 ? base : 0;
}

pagelode::ArenaView View() {
  pagelode::ArenaView view;
  EXPECT_TRUE(pagelode::DescribeArena(&view));
  return view;
}

// The peer, started as pid 1 of a PID namespace of its own.
std::vector<std::string> InOwnPidNamespace(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  return args;
}

bool PidNamespacesAvailable() {
  PeerProcess probe({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"});
  return probe.started() && probe.Wait(10000) == 0;
}

class Owners : public ::testing::Test {
 protected:
  test::TestArena arena_;
};

TEST_F(Owners, AProcessInAnotherPidNamespaceKeepsItsRegions) {
  if (!PidNamespacesAvailable()) GTEST_SKIP() << "unshare --pid is not allowed here (needs root)";
  PeerProcess contained(InOwnPidNamespace({ZOR_PEER_PATH, "hold", "3", "4096"}));
  const std::vector<uint32_t> held = Numbers(contained.ReadLine(10000));
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(pagelode::ReclaimRegionsOfDeadProcesses().regions, 0u) << "its pid means nothing here";
  EXPECT_NE(Allocate(4096), 0u);  // a request of this process sweeps too
  const pagelode::ArenaView v = View();
  EXPECT_EQ(v.live_regions, 4u);
  for (uint32_t address : held) {
    EXPECT_EQ(*static_cast<const uint8_t*>(FlatToPointer(address)), 0x5A) << "its bytes are untouched";
  }
  contained.Kill(SIGKILL);
  contained.Wait(10000);
  // Its pid 1 is ended by the kernel after unshare itself: wait for it.
  uint32_t back = 0;
  for (int i = 0; i < 1000 && back < 3; ++i) {
    back += pagelode::ReclaimRegionsOfDeadProcesses().regions;
    if (back < 3) usleep(10000);
  }
  EXPECT_EQ(back, 3u) << "once it is gone, they come back";
}

TEST_F(Owners, AProcessInAnotherPidNamespaceReclaimsNothingOfTheLiving) {
  if (!PidNamespacesAvailable()) GTEST_SKIP() << "unshare --pid is not allowed here (needs root)";
  const uint32_t mine = Allocate(8192);
  ASSERT_NE(mine, 0u);
  memset(FlatToPointer(mine), 0x6B, 8192);
  PeerProcess reclaimer(InOwnPidNamespace({ZOR_PEER_PATH, "reclaim"}));
  EXPECT_EQ(reclaimer.ReadLine(10000), "0 0");
  EXPECT_EQ(reclaimer.Wait(10000), 0);
  EXPECT_EQ(View().live_regions, 1u);
  EXPECT_EQ(*static_cast<const uint8_t*>(FlatToPointer(mine + 8191)), 0x6B);
}

// The owner slot is taken by the thread that makes the first request; when
// that thread ends, the process still owns its regions.
TEST_F(Owners, ARegionOutlivesTheThreadThatTookTheSlot) {
  uint32_t mine = 0;
  std::thread first([&] { mine = Allocate(4096); });
  first.join();
  ASSERT_NE(mine, 0u);
  memset(FlatToPointer(mine), 0x2D, 4096);
  for (int i = 0; i < 2; ++i) {  // the second look meets the slot's try-lock already repaired
    PeerProcess reclaimer({ZOR_PEER_PATH, "reclaim"});
    EXPECT_EQ(reclaimer.ReadLine(10000), "0 0");
    EXPECT_EQ(reclaimer.Wait(10000), 0);
  }
  EXPECT_EQ(View().live_regions, 1u);
  EXPECT_EQ(*static_cast<const uint8_t*>(FlatToPointer(mine + 4095)), 0x2D);
  EXPECT_EQ(FreePages(mine), 1) << "and frees it as its own";
}

// A process that is killed, that exits (the library's unload leaves its
// regions), or that ends without the unload: its regions are free again
// after the next request of another process.
class GoneOwner : public Owners, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoneOwner, ItsRegionsAreFreeAfterTheNextRequestOfAnother) {
  const std::string how = GetParam();
  PeerProcess owner({ZOR_PEER_PATH, how == "kill" ? "hold" : how, "4", "20000"});
  ASSERT_EQ(Numbers(owner.ReadLine(10000)).size(), 4u);
  if (how == "kill") owner.Kill(SIGKILL);
  owner.Wait(10000);
  ASSERT_EQ(View().live_regions, 4u) << "looking takes nothing back, nor did the exit";
  ASSERT_NE(Allocate(4096), 0u);
  const pagelode::ArenaView v = View();
  EXPECT_EQ(v.live_regions, 1u) << "the next request gave them back";
  EXPECT_EQ(v.pages_in_use, 1u);
}

INSTANTIATE_TEST_SUITE_P(How, GoneOwner, ::testing::Values("kill", "hold-exit", "hold-quit"),
                         [](const auto& info) {
                           const std::string how = info.param;
                           return how == "kill" ? "Killed" : how == "hold-exit" ? "Exited" : "CutShort";
                         });

}  // namespace
}  // namespace zavozi95
