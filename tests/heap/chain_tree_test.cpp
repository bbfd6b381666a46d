// The chain index against a plain list of the same segments: after any mix
// of links, unlinks and bound changes, a search hands over the segments of
// the chain whose bound is large enough, in chain order, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/chain_tree.h"
#include "heap/free_index.h"
#include "heap/segment_record.h"
#include "platform/lane_scan.h"

namespace zavozi95 {

// The test library's switches (frame/speed_switches.cpp). The inline
// Switches() of a build without test hooks is not called here: its copy
// would stand in for the library's.
SpeedSwitches& SwitchesForTest();

namespace {

constexpr int32_t kHeap = 700;

struct Member {
  uint32_t descriptor;
  uint16_t bound;
};

class ChainIndex : public ::testing::Test {
 protected:
  void SetUp() override { ChainTreeClear(); }
  void TearDown() override { ChainTreeClear(); }

  // Descriptors only name entries here: nothing reads the root segment.
  static uint32_t Descriptor(uint32_t n) { return 0x10000u + 16u * n; }

  // Each segment has its record, as every segment the engine makes.
  void Link(uint32_t n, uint16_t bound) {
    SegmentRecord& r = OpenSegmentRecord(Descriptor(n), SegmentShape{});
    r.heap = kHeap;
    r.free_bound = bound;
    ChainTreeLink(kHeap, Descriptor(n));
    chain.insert(chain.begin(), Member{Descriptor(n), bound});
  }
  void Unlink(size_t at) {
    ChainTreeUnlink(chain[at].descriptor);
    chain.erase(chain.begin() + static_cast<long>(at));
  }
  // As SetFreeBound does it.
  static void SetSegmentBound(uint32_t d, uint16_t bound) { SetFreeBound(d, bound); }
  void SetBound(size_t at, uint16_t bound) {
    SetSegmentBound(chain[at].descriptor, bound);
    chain[at].bound = bound;
  }

  // With `lowering`, each segment the search hands over gets one below the
  // size for its bound, as a search that found nothing there lowers it.
  void ExpectSearch(uint32_t size, bool lowering) {
    const auto lower_to = static_cast<uint16_t>(size - 1);
    std::vector<uint32_t> expected;
    for (Member& m : chain) {
      if (m.bound >= size) {
        expected.push_back(m.descriptor);
        if (lowering) m.bound = lower_to;
      }
    }
    std::vector<uint32_t> seen;
    HeapTree* tree = ChainTreeFor(kHeap);
    ASSERT_NE(tree, nullptr);
    uint32_t cursor = ChainTreeStart(*tree);
    for (uint32_t d = ChainTreeNextAtLeast(*tree, size, &cursor); d != 0; d = ChainTreeNextAtLeast(*tree, size, &cursor)) {
      seen.push_back(d);
      if (lowering) SetSegmentBound(d, lower_to);
    }
    ASSERT_EQ(seen, expected) << "size " << size;
  }

  std::vector<Member> chain;  // in chain order
};

TEST_F(ChainIndex, HandsOverWhatTheChainHoldsInChainOrder) {
  if (!Switches().chain_tree) GTEST_SKIP() << "the index is switched off";
  std::mt19937 random(5);
  // Across several blocks and rebuilds: the chain grows to a few hundred,
  // shrinks to below the first block and grows again.
  for (uint32_t n = 0; n < 300; ++n) Link(n, static_cast<uint16_t>(random() % 2000));
  for (int round = 0; round < 4000; ++round) {
    const uint32_t what = random() % 10;
    if (what < 2 && chain.size() > kSegmentsWorthATree) {
      Unlink(random() % chain.size());
    } else if (what < 3 && round < 3000) {
      Link(1000 + static_cast<uint32_t>(round), static_cast<uint16_t>(random() % 2000));
    } else if (what < 7) {
      SetBound(random() % chain.size(), static_cast<uint16_t>(random() % 2000));
    } else {
      // A search that lowers what it visits, and one that leaves it.
      ExpectSearch(1 + random() % 2000, what == 7);
    }
  }
  // The largest bound there can be, and none that large.
  SetBound(0, 0xFFFF);
  ExpectSearch(0xFFFF, true);
  ExpectSearch(0xFFFF, false);
}

// The scan of a block of bounds against a scan one by one, around the 16-bit sign edge
// (a signed comparison would rank 0x8000 below 0x7FFF) and the positions
// past `count`, which are read but never chosen.
TEST(ChainIndexBlockScan, FindsTheLastFittingPositionBelowTheCount) {
  const uint16_t values[] = {0, 1, 64, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF};
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    uint16_t block[kChainBlock];
    for (uint16_t& b : block) b = values[random() % std::size(values)];
    if (round % 2 == 0) {
      // One fitting position alone, wherever it lies.
      std::fill(std::begin(block), std::end(block), 0);
      block[random() % kChainBlock] = 0xFFFF;
    }
    for (const uint32_t size : {1u, 64u, 65u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu, 0x10000u}) {
      for (uint32_t count = 1; count <= kChainBlock; ++count) {
        uint32_t expected = kNoLane;
        for (uint32_t p = count; p-- > 0;) {
          if (block[p] >= size) {
            expected = p;
            break;
          }
        }
        ASSERT_EQ(LastAtLeastAmong32(block, count, size), expected) << "size " << size << " count " << count;
      }
    }
  }
}

TEST_F(ChainIndex, ServesOnlyAHeapOfEnoughSegments) {
  if (!Switches().chain_tree) GTEST_SKIP() << "the index is switched off";
  for (uint32_t n = 0; n + 1 < kSegmentsWorthATree; ++n) Link(n, 100);
  EXPECT_EQ(ChainTreeFor(kHeap), nullptr);
  Link(99, 100);
  EXPECT_NE(ChainTreeFor(kHeap), nullptr);
  Unlink(3);
  EXPECT_EQ(ChainTreeFor(kHeap), nullptr);
}

}  // namespace
}  // namespace zavozi95
