// Regions a process gives up and keeps for a while to hand out again: zeroed
// like fresh pages, bounded, given back when the arena runs short, when idle,
// at detach, and reclaimed with a dead owner, while observers of the arena
// see them as the owner's live regions throughout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "pagelode/arena_layout.h"
#include "pagelode/device.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/child_process.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
// The test library's switches (frame/speed_switches.cpp).
SpeedSwitches& SwitchesForTest();

namespace {

// Holds no separate base: these tests pass `region` itself to FlatToPointer, as it is also the
// region's address.
struct Region {
  uint32_t region = 0;
  uint32_t far_base = 0;
};

Region Allocate(uint32_t bytes) {
  Region r;
  uint32_t base = 0;
  EXPECT_EQ(AllocateRegion(bytes, &r.region, &base, 2, &r.far_base), 1) << bytes << " bytes";
  return r;
}

pagelode::ArenaView View() {
  pagelode::ArenaView view;
  EXPECT_TRUE(pagelode::DescribeArena(&view));
  return view;
}

// The result points into `view`, so it lasts only as long as the view does. Calls on a temporary
// View() may compare it with null in the same expression but must not store it.
const pagelode::RegionView* RegionAt(const pagelode::ArenaView& view, uint32_t start) {
  for (const auto& r : view.regions) {
    if (r.start == start) return &r;
  }
  return nullptr;
}

// A live reference to this process's own bookkeeping, not a copy, so later calls show changes at
// once. View() shows the shared arena instead.
const RegionRegistry& Registry() { return Engine().region_registry; }

class RegionRecycling : public ::testing::Test {
 protected:
  void SetUp() override { pagelode::CloseDevice(pagelode::OpenDevice()); }  // makes the arena
  test::TestArena arena_{"16M"};
};

TEST_F(RegionRecycling, AKeptRegionStaysTheOwnersAndComesBackZeroedForTheSameSize) {
  const Region first = Allocate(65536);
  // Dirties the whole region, so that the zero check at the end proves a clearing and not just
  // memory that was never written.
  memset(FlatToPointer(first.region), 0xA5, 65536);
  ASSERT_EQ(ReleaseRegion(first.region, first.far_base), 1);
  ASSERT_EQ(Registry().kept_count, 1u);

  const pagelode::ArenaView view = View();
  const pagelode::RegionView* kept = RegionAt(view, first.region);
  ASSERT_NE(kept, nullptr) << "observers still see the region";
  EXPECT_EQ(kept->owner.pid, getpid());
  EXPECT_TRUE(kept->owner_alive);

  // To the callers it is gone: no block, no double free, no name.
  EXPECT_EQ(RegionHolding(first.region + 100), 0u);
  EXPECT_EQ(FarBaseOfRegion(first.region), 0u);
  EXPECT_EQ(ReleaseRegion(first.region, first.far_base), 0) << "freed twice";
  EXPECT_EQ(zorx_publish("kept", first.region + 8), ZORX_NOT_YOUR_BLOCK);
  EXPECT_EQ(zorx_holder(first.region + 8), ZORX_HELD_ELSEWHERE);

  const Region other_size = Allocate(4096);
  EXPECT_NE(other_size.region, first.region);
  // 65000 bytes round up to 16 pages, since 15 hold 61440. A kept region is matched by its page
  // count and not by the bytes asked for.
  const Region again = Allocate(65000);  // the same 16 pages
  EXPECT_EQ(again.region, first.region);
  EXPECT_EQ(again.far_base, first.far_base) << "its selector came with it";
  EXPECT_EQ(Registry().kept_count, 0u);
  const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(again.region));
  std::vector<uint8_t> zeros(65536, 0);
  // Compares all 65536 bytes, including the 536 past the 65000 requested.
  EXPECT_EQ(memcmp(bytes, zeros.data(), zeros.size()), 0) << "every byte zeroed, as fresh pages are";
  EXPECT_EQ(RegionHolding(again.region + 100), again.region);
}

// Kept privately or through the device, a region looks the same to the
// arena's observers and comes back the same.
TEST_F(RegionRecycling, KeepingPrivatelyOrThroughTheDeviceLooksTheSame) {
  for (const bool privately : {true, false}) {
    // Both ways of keeping run through the same checks; only the `kept_privately` mark may differ.
    SwitchesForTest().private_region_keeping = privately;
    const Region first = Allocate(8192);
    const pagelode::ArenaView before = View();
    memset(FlatToPointer(first.region), 0x5A, 8192);
    // The release succeeds with a far base that is not the region's. The real one must be what is
    // kept, as the comparison with `first.far_base` after the reuse shows.
    ASSERT_EQ(ReleaseRegion(first.region, 0x12340000), 1) << "the far base passed is not the one kept";
    ASSERT_EQ(Registry().kept_count, 1u);
    EXPECT_EQ(Registry().kept[0].kept_privately, privately ? 1u : 0u);
    const pagelode::ArenaView kept = View();
    ASSERT_EQ(kept.regions.size(), before.regions.size());
    for (size_t i = 0; i < kept.regions.size(); ++i) {
      const pagelode::RegionView &a = before.regions[i], &b = kept.regions[i];
      // The fields are compared with a view taken before the release, so an observer could not
      // tell that the region was given up.
      EXPECT_TRUE(a.start == b.start && a.pages == b.pages && a.committed == b.committed &&
                  a.owner_alive == b.owner_alive && a.first_selector == b.first_selector)
          << privately << ": region " << i;
    }
    EXPECT_EQ(ReleaseRegion(first.region, first.far_base), 0) << "freed twice";
    const Region again = Allocate(8000);
    EXPECT_EQ(again.region, first.region);
    EXPECT_EQ(again.far_base, first.far_base);
    const std::vector<uint8_t> zeros(8192, 0);
    EXPECT_EQ(memcmp(FlatToPointer(again.region), zeros.data(), zeros.size()), 0);
    ASSERT_EQ(ReleaseRegion(again.region, again.far_base), 1);
    // Empties the kept list, so that the second round does not start with a region kept in the
    // first one's way.
    ReleaseKeptRegions();
  }
  SwitchesForTest().private_region_keeping = true;
}

// Whatever entry of the registry holds a region, and however many entries
// came and went before it, the region is found there and kept privately.
TEST(RegionRecyclingMany, EveryRegionTheRegistryHoldsIsKeptPrivately) {
  // Live regions never touch, so each one-page region uses up at least two pages: 1800 of them
  // need about 14 MiB, well within 64M.
  test::TestArena arena("64M");
  std::vector<Region> regions;
  for (int i = 0; i < 1800; ++i) regions.push_back(Allocate(4096));
  // The fixed seed gives the same order on each run, so a failing release number can be repeated.
  std::mt19937 random(7);
  std::shuffle(regions.begin(), regions.end(), random);
  // The vector grows inside the loop, so it is walked by index and its size is read again each
  // time. With one region added per five releases, the loop makes 2249 releases in all.
  for (size_t i = 0; i < regions.size(); ++i) {
    ASSERT_EQ(ReleaseRegion(regions[i].region, regions[i].far_base), 1);
    // Kept regions are stored oldest first, so the one just released is the last.
    const KeptRegion& newest = Registry().kept[Registry().kept_count - 1];
    ASSERT_EQ(newest.region, regions[i].region);
    EXPECT_EQ(newest.kept_privately, 1u) << "release " << i;
    EXPECT_EQ(newest.far_base, regions[i].far_base);
    if (i % 5 == 4) regions.push_back(Allocate(4096));  // takes the newest kept one back
  }
  ReleaseKeptRegions();
  for (const uint32_t e : Registry().entries) EXPECT_EQ(e, 0u) << "every region went back and left its entry";
}

// A region the full registry left out is still the process's own: it is
// kept and taken back without the device, and goes back at the release of
// every region as it would have at its free.
TEST(RegionRecyclingMany, ARegionTheFullRegistryLeftOutIsKeptPrivatelyAndGoesBackAtRelease) {
  test::TestArena arena("64M");
  std::vector<Region> regions;
  // Two more than the registry has entries: the last two regions, at index kRegistryEntries and at
  // the back, find no place in it. One is released below, the other stays in use.
  for (int i = 0; i < kRegistryEntries + 2; ++i) regions.push_back(Allocate(4096));
  const Region out = regions.back();
  for (const uint32_t e : Registry().entries) ASSERT_NE(e, out.region) << "the registry is full";
  ASSERT_EQ(ReleaseRegion(out.region, out.far_base), 1);
  const KeptRegion& newest = Registry().kept[Registry().kept_count - 1];
  ASSERT_EQ(newest.region, out.region);
  EXPECT_EQ(newest.kept_privately, 1u);
  EXPECT_EQ(newest.far_base, out.far_base);
  const Region again = Allocate(4096);
  EXPECT_EQ(again.region, out.region) << "taken back";
  EXPECT_EQ(again.far_base, out.far_base);
  ASSERT_EQ(ReleaseRegion(again.region, again.far_base), 1);
  // The region has to be seen in the arena first; otherwise its absence after ReleaseAllRegions
  // would prove nothing.
  ASSERT_NE(RegionAt(View(), out.region), nullptr) << "kept: still the owner's live region";
  ReleaseAllRegions();
  const pagelode::ArenaView after = View();
  EXPECT_EQ(RegionAt(after, out.region), nullptr) << "the kept region went back too";
  EXPECT_NE(RegionAt(after, regions[kRegistryEntries].region), nullptr)
      << "a region the registry left out that is still in use stays, as before";
}

// More page blocks than there are selectors: the last ones are made with no
// alias and are the ones kept at their free. Once the selectors are free
// again, a new heap's segment that takes such a region back gets one.
TEST(RegionRecyclingMany, AKeptRegionMadeWithoutASelectorGetsOneWhenItIsTakenBack) {
  test::TestArena arena("128M");
  std::vector<uint32_t> blocks;
  for (uint32_t i = 0; i < pagelode::kSelectorEntries + 108; ++i) {
    blocks.push_back(ZORAlloc(HEAP_ID_PAGES, 100));
    ASSERT_NE(blocks.back(), 0u) << i;
  }
  for (const uint32_t b : blocks) ASSERT_EQ(ZORFree(HEAP_ID_PAGES, b), 1);
  ASSERT_GT(Registry().kept_count, 0u);
  ASSERT_EQ(Registry().kept[Registry().kept_count - 1].far_base, 0u) << "the newest kept region has no alias";
  const int32_t heap = ZORCreateHeap(4000, HEAP_ATTR_GROW);
  ASSERT_GE(heap, 2);
  const uint32_t block = ZORAlloc(heap, 100);
  ASSERT_NE(block, 0u);
  const uint32_t far = ZORFlatToFar(heap, block);
  EXPECT_NE(far, 0u) << "the segment has an alias";
  EXPECT_EQ(ZORFarToFlat(heap, far), block);
  EXPECT_EQ(pagelode::FlatOfFarPointer(far), block);
}

TEST_F(RegionRecycling, ANameInAKeptRegionGoesAsWithAFree) {
  const Region r = Allocate(4096);
  // The name is tied to an address inside the region, so it has to go when the region is given up,
  // even though the memory stays with the process.
  ASSERT_EQ(zorx_publish("going", r.region + 16), ZORX_DONE);
  ASSERT_EQ(ReleaseRegion(r.region, r.far_base), 1);
  EXPECT_EQ(zorx_find("going"), 0u);
}

TEST_F(RegionRecycling, KeepsAtMostSixteenRegionsAndOneMebibyte) {
  struct Case {
    uint32_t bytes;
    int count;
    uint32_t kept;
  };
  // Each case meets the limits differently. Twenty single pages stop at the count of 16; six
  // regions of 256 KB stop at four, which make exactly 1 MiB; a region one page over 1 MiB is too
  // large by itself and is not kept.
  for (const Case c : {Case{4096, 20, 16}, Case{256 << 10, 6, 4}, Case{(1 << 20) + 4096, 2, 0}}) {
    const uint32_t live_before = View().live_regions;
    std::vector<Region> regions;
    for (int i = 0; i < c.count; ++i) regions.push_back(Allocate(c.bytes));
    for (const Region& r : regions) ASSERT_EQ(ReleaseRegion(r.region, r.far_base), 1);
    EXPECT_EQ(Registry().kept_count, c.kept) << c.bytes;
    EXPECT_EQ(View().live_regions, live_before + c.kept) << "the others went back to the device";
    if (c.kept > 0) {
      // Guarded because with nothing kept the index `c.kept - 1` would wrap around.
      EXPECT_EQ(Registry().kept[c.kept - 1].region, regions.back().region) << "the newest are kept";
      EXPECT_EQ(KeptRegionHolding(regions.front().region), 0u) << "the oldest went first";
    }
    ReleaseKeptRegions();
    EXPECT_EQ(View().live_regions, live_before);
  }
}

TEST(RegionRecyclingShort, KeptRegionsGoBackWhenTheArenaRunsShort) {
  test::TestArena small("4M");
  pagelode::CloseDevice(pagelode::OpenDevice());
  // Taken while nothing is allocated, as the size of the large request is worked out from it.
  const uint32_t free_pages = View().free_pages;
  std::vector<Region> regions;
  for (int i = 0; i < 8; ++i) regions.push_back(Allocate(256 << 10));  // 2 MiB
  for (const Region& r : regions) ReleaseRegion(r.region, r.far_base);
  // Of the eight regions released, four stay: 4 x 256 KB reaches the 1 MiB limit and takes 256
  // pages.
  ASSERT_EQ(Registry().kept_count, 4u);
  // Only the room the kept regions take makes this one fit.
  const uint32_t rest = (free_pages - 100) * 4096;
  const Region big = Allocate(rest);
  EXPECT_NE(big.region, 0u);
  EXPECT_EQ(Registry().kept_count, 0u);
}

TEST_F(RegionRecycling, KeptRegionsGoBackAfterAQuietSpellAndAtDetach) {
  const uint32_t live_before = View().live_regions;
  const Region a = Allocate(4096);
  ReleaseRegion(a.region, a.far_base);
  // Moves the last request into the past by one millisecond more than the idle limit, which saves
  // the test from really waiting.
  Engine().region_registry.last_request_ms -= kKeptRegionIdleMilliseconds + 1;
  // A different size from the kept region, so the empty list below means that region was given
  // back and not reused.
  const Region b = Allocate(8192);
  EXPECT_EQ(Registry().kept_count, 0u);
  EXPECT_EQ(View().live_regions, live_before + 1) << "the first request after the quiet spell gave it back";
  ReleaseRegion(b.region, b.far_base);
  ASSERT_EQ(Registry().kept_count, 1u);
  EXPECT_EQ(ReleaseAllRegions(), 1);
  EXPECT_EQ(Registry().kept_count, 0u);
  EXPECT_EQ(RegionAt(View(), b.region), nullptr);
}

TEST_F(RegionRecycling, ADeadOwnersKeptRegionsAreReclaimed) {
  const uint32_t live_before = View().live_regions;
  const pid_t parent = getpid();
  // The child ends without releasing its kept regions. Its codes are 9 if it is not a separate
  // process, 2 for a wrong kept count and 3 if the arena does not show it as the living owner.
  const int child = test::RunInChild([parent] {
    if (getpid() == parent) return 9;
    std::vector<Region> regions;
    for (int i = 0; i < 3; ++i) regions.push_back(Allocate(65536));
    for (const Region& r : regions) ReleaseRegion(r.region, r.far_base);
    if (Engine().region_registry.kept_count != 3) return 2;
    const pagelode::ArenaView view = View();
    const pagelode::RegionView* kept = RegionAt(view, regions[0].region);
    return kept != nullptr && kept->owner.pid == getpid() && kept->owner_alive ? 0 : 3;
  });
  ASSERT_EQ(child, 0);
  // The dead child's three regions are still counted, because nothing has asked the device for
  // memory since it ended.
  EXPECT_EQ(View().live_regions, live_before + 3) << "left to reclamation at exit";
  const Region mine = Allocate(4096);  // the next request reclaims them
  // All three are gone and only `mine` has been added.
  EXPECT_EQ(View().live_regions, live_before + 1);
  ReleaseRegion(mine.region, mine.far_base);
}

}  // namespace
}  // namespace zavozi95
