// The device channel and the region registry, driven against a scripted
// device that counts requests and their cells and can be told to fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "frame/library_entry.h"
#include "frame/speed_switches.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "platform/byte_order.h"
#include "platform/device_io.h"
#include "platform/low_heap.h"

namespace zavozi95 {
// The test library's switches (frame/speed_switches.cpp), beside what the
// header shows a build without its hooks.
SpeedSwitches& SwitchesForTest();

namespace {

// One request as it looked while it ran. The two cells are copied out of the parameter block at
// once, because the block has been given back by the time a test looks at them.
struct Request {
  uint32_t code;
  uint32_t cell0;
  uint32_t cell1;
  uint32_t params;
  uint32_t output;
  uint32_t output_size;
  // Also true when the request names no output cell (0) and the pointer passed is null.
  bool output_pointer_matches;
};

// SetUp replaces the whole record, so a setting made by one test does not reach the next.
struct Script {
  std::vector<Request> requests;
  int opens = 0;
  int closes = 0;
  bool refuse_open = false;
  uint32_t fail_code = 0;          // this code answers 0
  // Takes effect only together with fail_code: a request that succeeds still writes its cell.
  bool write_nothing = false;      // ...and leaves the output cell alone
  uint32_t alias_cell = 0x0123;    // what the alias request writes
  // Each reservation that writes its cell moves this on by 0x10000, so the first two regions are
  // 0x30000000 and 0x30010000.
  uint32_t next_region = 0x30000000;
} g_script;

// A refused open is not counted. ScriptControl expects the 7 back, which shows that the channel
// passes on the handle it opened.
DeviceHandle ScriptOpen() {
  if (g_script.refuse_open) return INVALID_HANDLE_VALUE;
  ++g_script.opens;
  return 7;
}

void ScriptClose(DeviceHandle) { ++g_script.closes; }

// Records the request before deciding its answer, so failed requests are counted too.
int32_t ScriptControl(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size, void* output,
                      uint32_t output_size) {
  EXPECT_EQ(handle, 7);
  EXPECT_EQ(input_size, kDeviceRequestBytes);
  // The request carries flat addresses, not pointers, so params and params + 4 are converted
  // before the two cells are read.
  const DeviceRequest wire = DecodeDeviceRequest(input);
  Request r{code, LoadU32(FlatToPointer(wire.params)), LoadU32(FlatToPointer(wire.params + 4)), wire.params,
            wire.output, output_size, output == (wire.output != 0 ? FlatToPointer(wire.output) : nullptr)};
  g_script.requests.push_back(r);
  if (output != nullptr) {
    EXPECT_EQ(LoadU32(output), 0u) << "the output cell holds 0 before the request";
  }
  // There are two kinds of failure: with write_nothing the call returns here and the cell keeps
  // its 0; without it the cell is filled below and the answer alone is 0.
  const bool fail = code == g_script.fail_code;
  if (fail && g_script.write_nothing) return 0;
  if (code == DEVICE_RESERVE_PAGES) {
    StoreU32(output, g_script.next_region);
    g_script.next_region += 0x10000;
  } else if (code == DEVICE_CREATE_ALIAS) {
    StoreU32(output, g_script.alias_cell);
  }
  return fail ? 0 : 1;
}

const DeviceDriver kScripted = {kPageProviderPath, ScriptOpen, ScriptControl, ScriptClose};

class ScriptedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = Script{};
    // These cases count every request; keeping regions would answer some
    // frees and reservations without one.
    SwitchesForTest().region_recycling = false;
    InstallDeviceDriver(&kScripted);
  }
  void TearDown() override {
    // The scripted regions are no real ones: nothing is left for the release
    // at unload to send to the real device.
    Engine().region_registry = RegionRegistry{};
    InstallDeviceDriver(nullptr);
  }

  // Looks through the whole table, so a count of 1 also rules out a double entry, and
  // RegistryCount(0) gives the number of empty entries.
  static int RegistryCount(uint32_t region) {
    int n = 0;
    for (uint32_t e : Engine().region_registry.entries) n += e == region ? 1 : 0;
    return n;
  }
  // Comparing the whole list checks the number and the order of the requests in one step.
  static std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const Request& r : g_script.requests) codes.push_back(r.code);
    return codes;
  }
};

struct PageCase {
  uint32_t bytes;
  uint32_t pages;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class PageCounts : public ScriptedDevice, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageCounts, ReserveCommitAndAliasWholePages) {
  const PageCase c = GetParam();
  // far_base starts as all ones, so the value expected below can only come from the call.
  uint32_t region = 0, base = 0, far_base = 0xFFFFFFFF;
  ASSERT_EQ(AllocateRegion(c.bytes, &region, &base, 2, &far_base), 1);
  EXPECT_EQ(region, 0x30000000u);
  EXPECT_EQ(base, region);
  // The alias request wrote 0x0123, which becomes the upper half of the far address with offset 0:
  // 0x0123 << 16 is 0x01230000.
  EXPECT_EQ(far_base, 0x01230000u);
  // An ASSERT, because q[0] to q[2] are read below and must exist.
  ASSERT_EQ(Codes(), (std::vector<uint32_t>{DEVICE_RESERVE_PAGES, DEVICE_COMMIT_PAGES, DEVICE_CREATE_ALIAS}));
  const auto& q = g_script.requests;
  EXPECT_EQ(q[0].cell0, 0u);
  EXPECT_EQ(q[0].cell1, c.pages);
  EXPECT_EQ(q[0].output_size, 4u);
  EXPECT_EQ(q[1].cell0, region);
  EXPECT_EQ(q[1].cell1, c.pages);
  EXPECT_EQ(q[1].output, 0u);
  EXPECT_EQ(q[1].output_size, 0u);
  EXPECT_EQ(q[2].cell0, region);
  // Reserve and commit count pages, but the alias is asked for in bytes: 4097 bytes take 2 pages,
  // so this cell is 8192.
  EXPECT_EQ(q[2].cell1, c.pages * 4096);
  EXPECT_EQ(q[2].output_size, 4u);
  for (const Request& r : q) {
    EXPECT_TRUE(r.output_pointer_matches) << "the output buffer is the cell the request names";
    EXPECT_EQ(LowBlockSize(r.params), 0u) << "the parameter block was given back";
  }
  EXPECT_EQ(g_script.opens, 3) << "one open per request";
  EXPECT_EQ(g_script.closes, 3) << "and no handle kept";
  EXPECT_EQ(RegistryCount(region), 1);
}

// 4096 just fills one page and 4097 needs a second; 65000 needs 16, because 15 pages hold 61440
// bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, PageCounts,
                         ::testing::Values(PageCase{1, 1}, PageCase{4096, 1}, PageCase{4097, 2},
                                           PageCase{65000, 16}),
                         [](const auto& info) { return std::to_string(info.param.bytes) + "Bytes"; });

// Rounding up by adding 4095 wraps in 32 bits: 0xFFFFF001 + 0xFFF is 0, and 0xFFFFFFFF + 0xFFF is
// 0xFFE, less than a page. 0xFFFFF001 is the smallest size that wraps.
TEST_F(ScriptedDevice, SizesThatRoundToNoPagesSendNothing) {
  for (uint32_t bytes : {0u, 0xFFFFFFFFu, 0xFFFFF001u}) {
    // Distinct nonzero starting values show which outputs a refused call clears and which it
    // leaves alone.
    uint32_t region = 5, base = 6, far_base = 7;
    EXPECT_EQ(AllocateRegion(bytes, &region, &base, 2, &far_base), 0) << bytes;
    EXPECT_EQ(region, 0u);
    EXPECT_EQ(far_base, 0u);
    EXPECT_EQ(base, 6u) << "base is written only on success";
  }
  EXPECT_TRUE(g_script.requests.empty());
}

// The reservation has succeeded when the commit fails, so the region must go back to the device
// before the call returns 0, or nobody would know its address.
TEST_F(ScriptedDevice, AFailedCommitFreesTheReservationOnceAndLeavesNoEntry) {
  g_script.fail_code = DEVICE_COMMIT_PAGES;
  uint32_t region = 0, base = 0, far_base = 0;
  EXPECT_EQ(AllocateRegion(8192, &region, &base, 2, &far_base), 0);
  ASSERT_EQ(Codes(), (std::vector<uint32_t>{DEVICE_RESERVE_PAGES, DEVICE_COMMIT_PAGES, DEVICE_FREE_PAGES}));
  EXPECT_EQ(g_script.requests[2].cell0, 0x30000000u);
  EXPECT_EQ(RegistryCount(0x30000000u), 0);
}

// The answer to the alias request does not decide the result. Here the cell keeps its 0, so
// far_base becomes 0 while region and base stay usable.
TEST_F(ScriptedDevice, AFailedAliasStillSucceedsWithTheCellAsItWasLeft) {
  g_script.fail_code = DEVICE_CREATE_ALIAS;
  g_script.write_nothing = true;
  uint32_t region = 0, base = 0, far_base = 1;
  EXPECT_EQ(AllocateRegion(100, &region, &base, 0x2002, &far_base), 1);
  EXPECT_EQ(far_base, 0u);
  EXPECT_EQ(base, region);

  g_script.write_nothing = false;  // fails, but writes the cell
  // 0xABCD1234 & 0xFFFF is 0x1234, and shifted into the upper half it gives 0x12340000.
  g_script.alias_cell = 0xABCD1234;
  EXPECT_EQ(AllocateRegion(100, &region, &base, 2, &far_base), 1);
  EXPECT_EQ(far_base, 0x12340000u) << "only the low 16 bits of the cell are the selector";
}

// The device writes 0x30000000 into the cell and still answers 0. The answer counts, not the cell,
// so region comes out 0 and neither a commit nor a free follows.
TEST_F(ScriptedDevice, AFailedReservationIsNoRegion) {
  g_script.fail_code = DEVICE_RESERVE_PAGES;
  uint32_t region = 9, base = 0, far_base = 0;
  EXPECT_EQ(AllocateRegion(100, &region, &base, 2, &far_base), 0);
  EXPECT_EQ(region, 0u);
  EXPECT_EQ(Codes(), std::vector<uint32_t>{DEVICE_RESERVE_PAGES});
  EXPECT_EQ(RegistryCount(0x30000000u), 0);
}

TEST_F(ScriptedDevice, ADeviceThatCannotBeOpenedGetsNoRequest) {
  g_script.refuse_open = true;
  uint32_t region = 0, base = 0, far_base = 0;
  EXPECT_EQ(AllocateRegion(100, &region, &base, 2, &far_base), 0);
  EXPECT_EQ(ReleaseRegion(0x30000000, 0), 0);
  EXPECT_TRUE(g_script.requests.empty());
}

// Commit and alias are tried with each argument zero in turn while the other is valid, so one
// check cannot hide the lack of the other.
TEST_F(ScriptedDevice, OperationsRefuseZeroArgumentsWithoutARequest) {
  EXPECT_EQ(ReservePages(0), 0u);
  EXPECT_EQ(FreePages(0), 0);
  EXPECT_EQ(CommitPages(0, 1), 0);
  EXPECT_EQ(CommitPages(0x30000000, 0), 0);
  EXPECT_EQ(CreateAlias(0, 4096), 0u);
  EXPECT_EQ(CreateAlias(0x30000000, 0), 0u);
  EXPECT_TRUE(g_script.requests.empty());
}

TEST_F(ScriptedDevice, ReleaseSendsExactlyOneFreeAndRegionZeroNone) {
  // A nonzero far address does not make up for region 0.
  EXPECT_EQ(ReleaseRegion(0, 0x11110000), 0);
  EXPECT_TRUE(g_script.requests.empty());
  uint32_t region = 0, base = 0, far_base = 0;
  ASSERT_EQ(AllocateRegion(4096, &region, &base, 2, &far_base), 1);
  g_script.requests.clear();
  EXPECT_EQ(ReleaseRegion(region, far_base), 1);
  ASSERT_EQ(Codes(), std::vector<uint32_t>{DEVICE_FREE_PAGES});
  EXPECT_EQ(g_script.requests[0].cell0, region);
  EXPECT_EQ(g_script.requests[0].cell1, 0u);
  EXPECT_EQ(RegistryCount(region), 0);

  // A second free finds no entry; its result is the device's answer.
  EXPECT_EQ(ReleaseRegion(region, far_base), 1);
  // The device's refusal is passed on as 0. The three requests counted below are the first release
  // and the two frees after it.
  g_script.fail_code = DEVICE_FREE_PAGES;
  EXPECT_EQ(ReleaseRegion(region, far_base), 0);
  EXPECT_EQ(g_script.requests.size(), 3u);
}

TEST_F(ScriptedDevice, AFullRegistryLeavesTheNextRegionOutAndReleaseAllFreesInIndexOrder) {
  std::vector<uint32_t> regions;
  // One reservation more than there are entries; ReservePages still returns the region that finds
  // no room.
  for (int i = 0; i < kRegistryEntries + 1; ++i) regions.push_back(ReservePages(1));
  EXPECT_EQ(RegistryCount(regions.back()), 0) << "the region still works but is not recorded";
  EXPECT_EQ(Engine().region_registry.entries[0], regions[0]);
  g_script.requests.clear();
  // The region left out is not among these frees, so whoever reserved it has to free it by its
  // address.
  EXPECT_EQ(ReleaseAllRegions(), 1);
  ASSERT_EQ(g_script.requests.size(), static_cast<size_t>(kRegistryEntries));
  for (int i = 0; i < kRegistryEntries; ++i) {
    EXPECT_EQ(g_script.requests[i].code, DEVICE_FREE_PAGES);
    EXPECT_EQ(g_script.requests[i].cell0, regions[i]);
  }
  EXPECT_EQ(RegistryCount(0), kRegistryEntries);
  g_script.requests.clear();
  EXPECT_EQ(ReleaseAllRegions(), 1);
  EXPECT_TRUE(g_script.requests.empty()) << "an empty registry sends nothing";
}

// Entries freed in a full registry are taken again lowest first, and a
// region the full registry left out is freed without disturbing any entry.
TEST_F(ScriptedDevice, AFullRegistryRefillsItsLowestEmptyEntriesFirst) {
  std::vector<uint32_t> regions;
  for (int i = 0; i < kRegistryEntries + 1; ++i) regions.push_back(ReservePages(1));
  const uint32_t left_out = regions.back();
  EXPECT_EQ(FreePages(left_out), 1);
  EXPECT_EQ(RegistryCount(0), 0) << "freeing a region that was left out empties no entry";
  // Entry 1000 is emptied before entry 5, so a registry that refilled in the order of freeing
  // would put first into 1000 and fail below.
  EXPECT_EQ(FreePages(regions[1000]), 1);
  EXPECT_EQ(FreePages(regions[5]), 1);
  const uint32_t first = ReservePages(1);
  const uint32_t second = ReservePages(1);
  const uint32_t third = ReservePages(1);
  EXPECT_EQ(Engine().region_registry.entries[5], first);
  EXPECT_EQ(Engine().region_registry.entries[1000], second);
  EXPECT_EQ(RegistryCount(third), 0) << "full again";
  EXPECT_EQ(FreePages(first), 1);
  EXPECT_EQ(Engine().region_registry.entries[5], 0u);
  EXPECT_EQ(Engine().region_registry.entries[1000], second);
}

// The two regions take entries 0 and 1. The refused free must leave entry 0 filled, or the region
// would be lost to the later release.
TEST_F(ScriptedDevice, AFreeThatFailsKeepsItsEntryForTheNextRelease) {
  const uint32_t kept = ReservePages(1);
  const uint32_t freed = ReservePages(2);
  g_script.fail_code = DEVICE_FREE_PAGES;
  EXPECT_EQ(FreePages(kept), 0);
  EXPECT_EQ(RegistryCount(kept), 1);
  g_script.fail_code = 0;
  g_script.requests.clear();
  ReleaseAllRegions();
  ASSERT_EQ(g_script.requests.size(), 2u);
  EXPECT_EQ(g_script.requests[0].cell0, kept);
  EXPECT_EQ(g_script.requests[1].cell0, freed);
}

TEST_F(ScriptedDevice, DetachReleasesOnlyWhenBothCountsAreZeroThreadsFirst) {
  // Gives the release something to send; with an empty registry the check after the process detach
  // would pass without proving anything.
  ReservePages(1);
  DllMain(nullptr, kThreadAttach, nullptr);
  g_script.requests.clear();
  DllMain(nullptr, kProcessDetach, nullptr);
  EXPECT_TRUE(g_script.requests.empty()) << "a thread is still attached";
  // The process has already detached, so this last thread detach is what sends the one free.
  DllMain(nullptr, kThreadDetach, nullptr);
  EXPECT_EQ(Codes(), std::vector<uint32_t>{DEVICE_FREE_PAGES});
  DllMain(nullptr, kProcessAttach, nullptr);  // as it was, for the unload at exit
}

}  // namespace
}  // namespace zavozi95
