// The free-block index: slot search, insertion in all its cases, splits,
// taking blocks, and what happens when the slot array is full or empties.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/engine_state.h"
#include "heap/coalesce.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "segment_fixture.h"

namespace zavozi95 {
namespace {

// Drives FindSlot, InsertFree, SplitBlock and TakeFree through small segments whose block
// addresses follow from the order of the takes. The index is a list of heads, one for each size,
// linked in size order by NextLarger and Back, with further blocks of a size hung on their head by
// NextSame; the slot array holds shortcuts into that list, smallest first. Take enters at the slot
// FindSlot names and walks to a fit, while Give inserts a block without merging, so free
// neighbours stay separate until CoalesceHeap runs. Slot counts of 1 or 2 force heads to live
// without a slot.
class FreeIndex : public test::SegmentFixture {
 protected:
  // A descriptor in arena memory with the given slot sizes (empty after them).
  uint32_t SlotArray(const std::vector<uint16_t>& sizes, uint8_t count) {
    const uint32_t d = Region(4096);
    SetDescSlotCount(d, count);
    for (uint32_t i = 0; i < count; ++i) {
      // The offsets 100, 101 and so on name no real blocks; these arrays serve only the slot
      // search.
      SetSlot(d, i, i < sizes.size() ? sizes[i] : 0, i < sizes.size() ? static_cast<uint16_t>(100 + i) : 0);
    }
    return d;
  }

  static std::vector<uint16_t> Slots(uint32_t d) {
    std::vector<uint16_t> sizes;
    for (uint32_t i = 0; i < DescSlotCount(d); ++i) sizes.push_back(SlotSize(d, i));
    return sizes;
  }
};

TEST_F(FreeIndex, FindSlotAnswersTheFirstLargeEnoughOrTheLastNonEmptySlot) {
  const uint32_t some = SlotArray({10, 20, 30}, 6);
  const struct {
    uint32_t size;
    uint32_t slot;
  } cases[] = {{5, 0}, {10, 0}, {11, 1}, {20, 1}, {30, 2}, {31, 2}, {70000, 2}};
  // The answer is a starting point, not a promise of a fit: 31 yields the slot of size 30, so a
  // caller must still compare sizes.
  for (const auto& c : cases) EXPECT_EQ(FindSlot(c.size, some), c.slot) << c.size;
  // An empty array also answers 0, which is why Take looks at the slot's size before it follows
  // the offset.
  EXPECT_EQ(FindSlot(1, SlotArray({}, 6)), 0u);
  const uint32_t full = SlotArray({10, 20, 30, 40}, 4);
  for (const auto& [size, slot] : std::vector<std::pair<uint32_t, uint32_t>>{{9, 0}, {25, 2}, {40, 3}, {41, 3}}) {
    EXPECT_EQ(FindSlot(size, full), slot) << size;
  }
  EXPECT_EQ(FindSlot(7, SlotArray({6}, 1)), 0u);
}

TEST_F(FreeIndex, BlocksOfOneSizeChainNewestFirstAndAreTakenInThatOrder) {
  const uint32_t d = MakeSegment(4096);
  const uint32_t a = Take(d, 20);
  Take(d, 10);
  const uint32_t b = Take(d, 20);
  Take(d, 10);
  const uint32_t c = Take(d, 20);
  Take(d, 10);
  Give(d, a);
  Give(d, b);
  Give(d, c);
  ExpectSound(d);
  const uint32_t head = BlockOfPayload(a);
  EXPECT_EQ(BlockTag(head), 0x05);
  // A newcomer goes in right behind the head, so the head keeps its slot and its place among the
  // sizes. Takes also start behind the head, which therefore leaves last.
  EXPECT_EQ(NextSame(head), Offset(d, c)) << "A, C, B";
  EXPECT_EQ(NextSame(BlockOfPayload(c)), Offset(d, b));
  EXPECT_EQ(Back(BlockOfPayload(b)), Offset(d, c));
  EXPECT_EQ(BlockTag(BlockOfPayload(c)), 0x81);
  EXPECT_EQ(Take(d, 20), c);
  ExpectSound(d);
  EXPECT_EQ(Take(d, 20), b);
  EXPECT_EQ(Take(d, 20), a);
  ExpectSound(d);
}

TEST_F(FreeIndex, AFreedSmallBlockBecomesTheSmallestHeadWithASlotOfItsOwn) {
  const uint32_t d = MakeSegment(65024);
  const uint32_t big = Take(d, 257);
  const uint32_t small = Take(d, 256);
  memset(BytesAt(big), 0xC3, 257);
  Give(d, small);
  ExpectSound(d);
  EXPECT_EQ(SlotSize(d, 0), 256);
  EXPECT_EQ(SlotOffset(d, 0), Offset(d, small));
  // The block of 257 takes offsets 1 to 260, the one of 256 starts at 261, and the remainder at
  // 261 + 3 + 256 = 520.
  EXPECT_EQ(SlotOffset(d, 1), Offset(d, small) + 3 + 256) << "the large remainder follows";
  EXPECT_EQ(NextLarger(BlockOfPayload(small)), SlotOffset(d, 1));
  EXPECT_EQ(Offset(d, big), 1);
  for (uint32_t i = 0; i < 257; ++i) ASSERT_EQ(*BytesAt(big + i), 0xC3) << "payload byte " << i;
  EXPECT_EQ(DescUsedBlocks(d), 1);
}

TEST_F(FreeIndex, ANewSmallestHeadOverwritesSlotZeroOfAFullArray) {
  const uint32_t d = MakeSegment(4096, 2);
  const uint32_t x = Take(d, 100);
  Take(d, 10);
  const uint32_t y = Take(d, 200);
  Take(d, 10);
  Give(d, y);
  EXPECT_EQ(Slots(d), (std::vector<uint16_t>{200, SlotSize(d, 1)}));
  // Both slots are in use, by 200 and the large remainder, so the head of 100 can only get slot 0
  // by pushing 200 out of it.
  Give(d, x);
  ExpectSound(d);
  EXPECT_EQ(SlotSize(d, 0), 100);
  EXPECT_NE(SlotSize(d, 1), 200) << "the old slot 0 head lost its slot";
  EXPECT_EQ(CheckSegment(d).reached_free_blocks, 3u) << "but stays in the list";
  // FindSlot(150) names slot 1, the large remainder; Back from there leads to the slotless 200,
  // which is the smaller fit.
  EXPECT_EQ(Take(d, 150), y) << "reached by walking from a neighbouring slot's head";
  ExpectSound(d);
}

TEST_F(FreeIndex, AHeadBetweenTwoHeadsOfAFullArrayGetsNoSlotAndIsStillFound) {
  const uint32_t d = MakeSegment(4096, 2);
  const uint32_t small = Take(d, 50);
  Take(d, 10);
  const uint32_t middle = Take(d, 100);
  Take(d, 10);
  const uint32_t twin = Take(d, 100);
  Take(d, 10);
  Give(d, small);
  Give(d, middle);
  EXPECT_EQ(SlotSize(d, 0), 50);
  EXPECT_GT(SlotSize(d, 1), 100);
  EXPECT_EQ(BlockTag(BlockOfPayload(middle)), 0x05);
  // No slot leads straight to size 100, so insertion has to walk the list to find the existing
  // head; missing it would put two heads of one size in the list.
  Give(d, twin);
  ExpectSound(d);
  EXPECT_EQ(NextSame(BlockOfPayload(middle)), Offset(d, twin)) << "the walk found the slotless head";
  EXPECT_EQ(Take(d, 100), twin);
  EXPECT_EQ(Take(d, 100), middle);
  ExpectSound(d);
}

TEST_F(FreeIndex, SplitLeavesEightSpareBytesInTheBlockAndCutsNine) {
  const uint32_t base = Region(4096);
  const struct {
    uint32_t n;
    uint16_t kept;
    bool cut;
  } cases[] = {{30, 30, false}, {22, 30, false}, {21, 21, true}, {6, 6, true}};
  // A remainder needs 3 header bytes and a payload of at least 6. From 30, a request of 22 leaves
  // 8, which stay in the block; 21 leaves 9, which become a block of size 6.
  for (const auto& c : cases) {
    const uint32_t b = InitFreeBlock(33, base);
    const uint32_t remainder = SplitBlock(b, c.n);
    EXPECT_EQ(BlockTag(b), 0x00) << c.n;
    EXPECT_EQ(BlockSize(b), c.kept) << c.n;
    EXPECT_EQ(remainder != 0, c.cut) << c.n;
    if (remainder != 0) {
      EXPECT_EQ(remainder, b + 3 + c.n);
      EXPECT_EQ(BlockSize(remainder), 30 - c.n - 3);
      EXPECT_EQ(BlockTag(remainder), 0x81);
      EXPECT_EQ(NextLarger(remainder) | Back(remainder) | NextSame(remainder), 0);
    }
  }
}

TEST_F(FreeIndex, TakingASlotsOwnHeadShiftsTheSlotsBehindItDown) {
  const uint32_t d = MakeSegment(4096, 4);
  std::vector<uint32_t> blocks;
  for (uint32_t n : {30u, 40u, 50u}) {
    blocks.push_back(Take(d, n));
    Take(d, 10);
  }
  for (uint32_t b : blocks) Give(d, b);
  const uint16_t rest = SlotSize(d, 3);
  EXPECT_EQ(Slots(d), (std::vector<uint16_t>{30, 40, 50, rest}));
  EXPECT_EQ(Take(d, 40), blocks[1]);
  // Slots are kept without gaps, since a search takes the last non-empty one as the end of the
  // array.
  EXPECT_EQ(Slots(d), (std::vector<uint16_t>{30, 50, rest, 0}));
  ExpectSound(d);
}

TEST_F(FreeIndex, EmptyingTheLastSlotLeavesSlotlessHeadsUnreachedUntilAMergeRebuilds) {
  const uint32_t d = MakeSegment(4096, 1);
  const uint32_t x = Take(d, 100);
  Take(d, 10);
  const uint32_t y = Take(d, 50);
  Give(d, x);  // the full array: x takes slot 0, the large remainder keeps none
  // x was the only head with a slot. Taking it empties slot 0, and the larger head behind it is
  // not moved in.
  EXPECT_EQ(Take(d, 100), x);
  EXPECT_EQ(SlotSize(d, 0), 0);
  SegmentCheck c = CheckSegment(d);
  // The checker accepts unreached free blocks, so the two counts have to be compared to see the
  // loss.
  EXPECT_TRUE(c.ok) << c.problem;
  EXPECT_EQ(c.free_blocks, 1u);
  EXPECT_EQ(c.reached_free_blocks, 0u) << "the remainder dropped out of reach";
  EXPECT_EQ(Take(d, 10), 0u) << "searches find nothing in the segment";

  Give(d, y);  // a new list with y alone
  EXPECT_EQ(SlotOffset(d, 0), Offset(d, y));
  EXPECT_EQ(NextLarger(BlockOfPayload(y)), 0);
  c = CheckSegment(d);
  EXPECT_EQ(c.reached_free_blocks, 1u);
  EXPECT_EQ(c.free_blocks, 2u);

  // The merge finds the remainder although no slot leads to it, and the rebuilt index holds the
  // joined block alone.
  EXPECT_EQ(CoalesceHeap(test::kTestHeap), 1) << "y and the remainder are neighbours";
  c = CheckSegment(d);
  EXPECT_TRUE(c.ok) << c.problem;
  EXPECT_EQ(c.free_blocks, 1u);
  EXPECT_EQ(c.reached_free_blocks, 1u);
}

TEST_F(FreeIndex, ABadTagStopsTheOperationWithErrorFiveOnlyWhileValidating) {
  for (int validation : {1, 0}) {
    Engine().opt_validation = validation;
    const uint32_t d = MakeSegment(4096);
    const uint32_t x = Take(d, 100);
    Take(d, 10);
    const uint32_t z = Take(d, 300);
    Take(d, 10);
    Give(d, x);
    const uint32_t rest = DescBase(d) + SlotOffset(d, 1);
    SetBlockTag(rest, 0x01);  // the walk from the rest's slot passes it
    Engine().last_error = 0;
    Engine().offending_node = 0;
    const uint32_t zb = BlockOfPayload(z);
    // A block of 300 belongs between x with 100 and the rest, so the search starts at the rest's
    // slot and meets the bad tag. InsertFree is called directly, which leaves the used count as it
    // was.
    InsertFree(InitFreeBlock(300 + 3, zb - 1), d);
    if (validation) {
      EXPECT_EQ(Engine().last_error, ZOR_ERR_NODE_OVERWRITTEN);
      EXPECT_EQ(Engine().offending_node, PayloadOf(rest));
      EXPECT_EQ(BlockTag(zb), 0x81) << "returned early: the block was not linked";
    } else {
      EXPECT_EQ(Engine().last_error, 0);
      EXPECT_EQ(BlockTag(zb), 0x05);
    }
    // Mended so that x's tag is the only damage in the second half.
    SetBlockTag(rest, 0x05);

    // 0x85 still has the free and head bits set, but three set bits make its parity odd.
    SetBlockTag(BlockOfPayload(x), 0x85);
    Engine().last_error = 0;
    const uint32_t taken = TakeFree(d, 0, Offset(d, x), 100);
    EXPECT_EQ(taken == 0, validation == 1);
    EXPECT_EQ(Engine().last_error, validation ? ZOR_ERR_NODE_OVERWRITTEN : 0);
  }
}

}  // namespace
}  // namespace zavozi95
