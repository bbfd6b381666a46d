// Random sequences of take, give and coalesce on one segment, checked after
// every step against a model of the live blocks and their contents, and
// against the structure checker.
#include <gtest/gtest.h>

#include <random>

#include "frame/engine_state.h"
#include "heap/coalesce.h"
#include "heap/format.h"
#include "segment_fixture.h"
#include "support/live_blocks.h"

namespace zavozi95 {
namespace {

// The largest free payload the index reaches from its slots.
uint32_t LargestReachable(uint32_t d) {
  // A zero size in slot 0 means no free head is indexed. Otherwise the walk starts at slot 0 and
  // follows next_larger until offset 0, which cannot be a block because blocks begin at offset 1.
  if (SlotSize(d, 0) == 0) return 0;
  const uint32_t base = DescBase(d);
  uint32_t h = SlotOffset(d, 0);
  uint32_t largest = 0;
  while (h != 0) {
    largest = std::max<uint32_t>(largest, BlockSize(base + h));
    h = NextLarger(base + h);
  }
  return largest;
}

struct RandomCase {
  uint32_t seed;
  uint32_t segment_bytes;
  uint8_t slots;
};

// GoogleTest calls this to show the parameter of a failing case. The slot count is widened to int
// because a uint8_t would print as a character.
void PrintTo(const RandomCase& c, std::ostream* os) {
  *os << "seed " << c.seed << ", " << c.segment_bytes << " bytes, " << int{c.slots} << " slots";
}

class RandomSequences : public test::SegmentFixture, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomSequences, KeepTheStructureAndEveryLiveByte) {
  const RandomCase param = GetParam();
  const uint32_t d = MakeSegment(param.segment_bytes, param.slots);
  const uint32_t base = DescBase(d);
  std::mt19937 random(param.seed);
  test::LiveBlocks live;
  uint32_t merges = 0, refusals = 0;

  for (int step = 0; step < 6000; ++step) {
    // Half the draws take and 40 in 100 give. The rest coalesce, as does a give drawn while
    // nothing is live.
    const uint32_t choice = random() % 100;
    if (choice < 50) {
      const uint32_t wanted = std::max<uint32_t>(kSmallestPayload, 1 + random() % (random() % 8 == 0 ? 2000 : 120));
      // Measured before Take, which changes the index.
      const uint32_t reachable = LargestReachable(d);
      const uint32_t p = Take(d, wanted);
      if (p == 0) {
        ++refusals;
        // Free space the slots do not lead to may still be large enough, so a refusal is judged
        // only against what was reachable.
        ASSERT_LT(reachable, wanted) << "a reachable block was large enough";
        continue;
      }
      // The block may be larger than asked for, so the model keeps its real size for the later
      // comparison.
      const uint32_t size = PayloadSize(p);
      ASSERT_GE(size, wanted);
      ASSERT_GT(p, base);
      ASSERT_LE(p + size, base + param.segment_bytes);
      live.Add(p, test::LiveBlock{.size = size, .paint = static_cast<uint8_t>(random())});
    } else if (choice < 90 && !live.empty()) {
      const auto it = live.Nth(random() % live.size());
      Give(d, it->first);
      live.Remove(it);
    } else {
      const bool merged = CoalesceHeap(test::kTestHeap) == 1;
      merges += merged ? 1 : 0;
      ASSERT_EQ(Engine().last_error, 0);
      const SegmentCheck c = CheckSegment(d);
      if (merged) {
        // Between merges a free block may be missing from the index, so the two counts are
        // compared only here.
        ASSERT_EQ(c.reached_free_blocks, c.free_blocks) << "a merge rebuilds the whole index";
      }
      uint32_t previous_free = 0;
      // Byte 0 of the segment is the lock count, so the first block header is at base + 1.
      for (uint32_t b = base + 1; b < base + param.segment_bytes; b = BlockAfter(b)) {
        if (merged) {
          ASSERT_FALSE(previous_free != 0 && !BlockIsUsed(b)) << "free neighbours after a merge";
        }
        previous_free = BlockIsUsed(b) ? 0 : b;
      }
    }
    const SegmentCheck c = CheckSegment(d);
    ASSERT_TRUE(c.ok) << "step " << step << ": " << c.problem;
    ASSERT_EQ(c.used_blocks, live.size());
    for (const auto& [p, block] : live) {
      ASSERT_EQ(PayloadSize(p), block.size);
      const uint32_t changed = test::LiveBlocks::FirstChanged(p, block);
      ASSERT_EQ(changed, test::kNoByte) << "step " << step << ": payload byte " << changed << " changed";
    }
  }
  // A run that never merged would leave the checks after a merge untested.
  EXPECT_GT(merges, 0u);
  EXPECT_GT(refusals + live.size(), 0u);
}

// Sizes are multiples of 256, as MakeSegment requires; 65280 is 255 * 256, the largest whose unit
// count fits a byte.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSequences,
                         ::testing::Values(RandomCase{1, 65024, 10}, RandomCase{2, 8192, 3}, RandomCase{3, 4096, 1},
                                           RandomCase{4, 16384, 2}, RandomCase{5, 65280, 10}));

}  // namespace
}  // namespace zavozi95
