// An emptied segment's region, kept by the process and made a segment
// again, must read byte for byte as a segment laid out in fresh pages,
// however its last life used it, with the zeroing bounded by the engine's
// reach and the keeping done privately, or not.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/format.h"
#include "heap/segment_index.h"
#include "pagelode/device.h"
#include "pages/region_registry.h"
#include "platform/address.h"

namespace zavozi95 {
// The test library's switches (frame/speed_switches.cpp).
SpeedSwitches& SwitchesForTest();

namespace {

class SegmentRecycling : public test::EngineFixture {
 protected:
  void TearDown() override {
    SwitchesForTest() = saved_;
    EngineFixture::TearDown();
  }

  // The whole region of the heap's first segment (its pages, past the
  // segment's own end too).
  std::vector<uint8_t> RegionBytes(int32_t heap) {
    const KnownSegment* known = KnownSegmentOf(FirstSegment(heap));
    EXPECT_NE(known, nullptr);
    if (known == nullptr) return {};
    const uint32_t bytes = (known->bytes + kPageBytesForTest - 1) / kPageBytesForTest * kPageBytesForTest;
    const auto* at = static_cast<const uint8_t*>(FlatToPointer(known->region));
    return std::vector<uint8_t>(at, at + bytes);
  }

  static uint32_t RegionOf(int32_t heap) { return KnownSegmentOf(FirstSegment(heap))->region; }

  static constexpr uint32_t kPageBytesForTest = 4096;
  const SpeedSwitches saved_ = SwitchesForTest();
};

struct Life {
  const char* what;
  uint32_t segment_bytes;
  uint32_t attributes;
  std::vector<uint32_t> sizes;        // allocated in order, every payload byte written
  std::vector<uint32_t> free_order;   // indexes into sizes; the last free empties the segment
};

// What a segment's last life did: small and large blocks, one that takes
// the free block whole or leaves too little for a remainder, blocks freed
// and taken again before the segment emptied, zero-filled blocks.
const Life kLives[] = {
    {"one small block", 65000, HEAP_ATTR_GROW, {64}, {0}},
    {"several, freed out of order", 16000, HEAP_ATTR_GROW, {100, 2000, 30, 5000}, {1, 3, 0, 2}},
    {"one block takes the free block whole", 4096, HEAP_ATTR_GROW, {4092}, {0}},
    {"too little left for a remainder", 4096, HEAP_ATTR_GROW, {4085}, {0}},
    {"zero-filled blocks", 8192, HEAP_ATTR_GROW | HEAP_ATTR_ZERO_INIT, {500, 500, 7000}, {2, 0, 1}},
};

// Every payload written, blocks freed and taken again inside the segment
// before the last free.
void LiveALife(int32_t heap, const Life& life) {
  std::vector<uint32_t> blocks;
  for (const uint32_t size : life.sizes) {
    blocks.push_back(ZORAlloc(heap, size));
    ASSERT_NE(blocks.back(), 0u) << life.what;
    memset(FlatToPointer(blocks.back()), 0xA5, size);
  }
  for (size_t i = 0; i + 1 < life.free_order.size(); ++i) {
    ASSERT_EQ(ZORFree(heap, blocks[life.free_order[i]]), 1);
    const uint32_t again = ZORAlloc(heap, 20);  // into the hole, or the tail
    ASSERT_NE(again, 0u);
    memset(FlatToPointer(again), 0x5A, 20);
    ASSERT_EQ(ZORFree(heap, again), 1);
  }
  ASSERT_EQ(ZORFree(heap, blocks[life.free_order.back()]), 1);
}

TEST_F(SegmentRecycling, AKeptSegmentRegionComesBackAsFreshPages) {
  struct Mix {
    const char* what;
    bool reach_zeroing;
    bool private_keeping;
  };
  for (const Mix mix : {Mix{"all on", true, true}, Mix{"reach_zeroing off", false, true},
                        Mix{"private_region_keeping off", true, false}}) {
    for (const Life& life : kLives) {
      const std::string what = std::string(mix.what) + ", " + life.what;
      // The same segment laid out in fresh pages, first.
      SwitchesForTest().region_recycling = false;
      const int32_t fresh_heap = Create(life.segment_bytes, life.attributes);
      const std::vector<uint8_t> fresh = RegionBytes(fresh_heap);
      ASSERT_EQ(ZORDestroyHeap(fresh_heap), 1);

      SwitchesForTest().region_recycling = true;
      SwitchesForTest().reach_zeroing = mix.reach_zeroing;
      SwitchesForTest().private_region_keeping = mix.private_keeping;
      const int32_t heap = Create(life.segment_bytes, life.attributes);
      const uint32_t region = RegionOf(heap);
      LiveALife(heap, life);
      ASSERT_EQ(FirstSegment(heap), RootBase()) << what << ": the emptied segment went";
      ASSERT_EQ(Engine().region_registry.kept_count, 1u) << what;
      EXPECT_EQ(Engine().region_registry.kept[0].kept_privately, mix.private_keeping ? 1u : 0u) << what;

      const int32_t again = Create(life.segment_bytes, life.attributes);
      EXPECT_EQ(RegionOf(again), region) << what << ": made of the kept region";
      EXPECT_EQ(RegionBytes(again), fresh) << what;
      ASSERT_EQ(ZORDestroyHeap(again), 1);
      ASSERT_EQ(ZORDestroyHeap(heap), 1);
      ReleaseKeptRegions();
    }
  }
}

// Random lives over several segments: blocks of random sizes taken, freed
// and moved by reallocation in random order, emptied segments kept and made
// segments again within the life, until the heap empties.
void LiveARandomLife(int32_t heap, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> live;
  for (int step = 0; step < 600; ++step) {
    const uint32_t pick = random() % 3;
    const uint32_t size = 1 + random() % 3000;
    if (pick == 0 || live.empty()) {
      const uint32_t p = ZORAlloc(heap, size);
      ASSERT_NE(p, 0u);
      memset(FlatToPointer(p), 0xC3, size);
      live.push_back(p);
    } else if (pick == 1) {
      const size_t i = random() % live.size();
      ASSERT_EQ(ZORFree(heap, live[i]), 1);
      live.erase(live.begin() + static_cast<long>(i));
    } else {
      const size_t i = random() % live.size();
      const uint32_t p = ZORReAlloc(-1, live[i], size);
      ASSERT_NE(p, 0u);
      memset(FlatToPointer(p), 0x3C, size);
      live[i] = p;
    }
  }
  for (const uint32_t p : live) ASSERT_EQ(ZORFree(heap, p), 1);
}

TEST_F(SegmentRecycling, EverySegmentRegionKeptAfterARandomLifeComesBackAsFreshPages) {
  struct Case {
    uint32_t segment_bytes;
    uint32_t attributes;
    uint32_t seed;
  };
  for (const Case c : {Case{16000, HEAP_ATTR_GROW, 1}, Case{16000, HEAP_ATTR_GROW | HEAP_ATTR_ZERO_INIT, 2},
                       Case{4096, HEAP_ATTR_GROW, 3}, Case{65000, HEAP_ATTR_GROW, 4}}) {
    SwitchesForTest().region_recycling = false;
    const int32_t fresh_heap = Create(c.segment_bytes, c.attributes);
    const std::vector<uint8_t> fresh = RegionBytes(fresh_heap);
    ASSERT_EQ(ZORDestroyHeap(fresh_heap), 1);
    SwitchesForTest().region_recycling = true;

    const int32_t heap = Create(c.segment_bytes, c.attributes);
    LiveARandomLife(heap, c.seed);
    ASSERT_EQ(FirstSegment(heap), RootBase());
    const uint32_t kept = Engine().region_registry.kept_count;
    ASSERT_GE(kept, 1u);
    std::vector<int32_t> heaps;
    for (uint32_t i = 0; i < kept; ++i) {
      heaps.push_back(Create(c.segment_bytes, c.attributes));
      EXPECT_EQ(RegionBytes(heaps.back()), fresh) << "seed " << c.seed << ", kept region " << i;
    }
    EXPECT_EQ(Engine().region_registry.kept_count, 0u) << "every new segment took a kept region";
    for (const int32_t h : heaps) ASSERT_EQ(ZORDestroyHeap(h), 1);
    ASSERT_EQ(ZORDestroyHeap(heap), 1);
    ReleaseKeptRegions();
  }
}

// A region kept without the device is the owner's live region all along,
// with its alias; a name published in it goes with the keeping, which the
// device then does; and a page block made of it is zeroed whole, past the
// segment's reach too.
TEST_F(SegmentRecycling, KeepingPrivatelyChangesNothingOthersSeeAndPageBlocksStayZero) {
  SwitchesForTest().region_recycling = true;
  SwitchesForTest().private_region_keeping = true;
  const int32_t heap = Create(4096, HEAP_ATTR_GROW);
  const uint32_t region = RegionOf(heap);
  const uint32_t far_base = KnownSegmentOf(FirstSegment(heap))->far_base;
  const uint32_t p = ZORAlloc(heap, 64);
  ASSERT_EQ(ZORFree(heap, p), 1);
  ASSERT_EQ(Engine().region_registry.kept_count, 1u);
  ASSERT_EQ(Engine().region_registry.kept[0].kept_privately, 1u);
  pagelode::ArenaView view;
  ASSERT_TRUE(pagelode::DescribeArena(&view));
  const pagelode::RegionView* kept = nullptr;
  for (const auto& r : view.regions) kept = r.start == region ? &r : kept;
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->owner_alive);
  EXPECT_TRUE(kept->committed);
  EXPECT_EQ(uint32_t{kept->first_selector} << 16, far_base);

  // A write where no block ever was, then the region taken for a page.
  static_cast<uint8_t*>(FlatToPointer(region))[3000] = 0x77;
  uint32_t page = 0, base = 0, page_far_base = 0;
  ASSERT_EQ(AllocateRegion(4096, &page, &base, 2, &page_far_base), 1);
  ASSERT_EQ(page, region);
  EXPECT_EQ(page_far_base, far_base);
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(memcmp(FlatToPointer(page), zeros.data(), zeros.size()), 0);
  ASSERT_EQ(ReleaseRegion(page, page_far_base), 1);
  ReleaseKeptRegions();

  // Once the process has published a name, the device keeps the region and
  // drops the name.
  const uint32_t named = ZORAlloc(heap, 64);
  ASSERT_EQ(zorx_publish("in a segment", named), ZORX_DONE);
  ASSERT_EQ(ZORFree(heap, named), 1);
  ASSERT_EQ(Engine().region_registry.kept_count, 1u);
  EXPECT_EQ(Engine().region_registry.kept[0].kept_privately, 0u);
  EXPECT_EQ(zorx_find("in a segment"), 0u);
  ASSERT_EQ(ZORDestroyHeap(heap), 1);
}

}  // namespace
}  // namespace zavozi95
