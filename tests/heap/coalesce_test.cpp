// The coalescing pass: merges, the rebuilt index, settled segments, and the
// damaged segments that stop it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/boundary_record.h"
#include "heap/coalesce.h"
#include "heap/format.h"
#include "segment_fixture.h"

namespace zavozi95 {
// The test library's switches (frame/speed_switches.cpp).
SpeedSwitches& SwitchesForTest();

namespace {

using test::kTestHeap;

class Coalesce : public test::SegmentFixture {
 protected:
  // A 512-byte segment laid out as a, b, c, d and the rest e, of the given
  // payload sizes; the rest ends the segment.
  uint32_t FiveBlocks(std::vector<uint32_t>* payloads) {
    const uint32_t d = MakeSegment(512);
    for (uint32_t n : {20u, 30u, 40u, 50u}) payloads->push_back(Take(d, n));
    return d;
  }
};

TEST_F(Coalesce, AnEmptyChainGivesZeroAtOnce) {
  EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
  SetEntryFirstSegment(Heaps(), kTestHeap, root_base_);  // every segment given back
  EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
}

TEST_F(Coalesce, FreeFreeUsedFreeFreeEndsAsTwoMergedBlocks) {
  std::vector<uint32_t> p;
  const uint32_t d = FiveBlocks(&p);
  const uint32_t base = DescBase(d);
  const uint32_t rest = BlockAfter(BlockOfPayload(p[3]));
  const uint16_t rest_size = BlockSize(rest);
  Give(d, p[0]);
  Give(d, p[1]);
  Give(d, p[3]);
  EXPECT_EQ(CoalesceHeap(kTestHeap), 1);
  EXPECT_EQ(BlockSize(BlockOfPayload(p[0])), 20 + 30 + 3);
  EXPECT_EQ(BlockSize(BlockOfPayload(p[3])), 50 + rest_size + 3);
  EXPECT_EQ(BlockAfter(BlockOfPayload(p[3])), base + 512) << "the merged last block ends the segment";
  EXPECT_EQ(SlotSize(d, 0), 53);
  EXPECT_EQ(SlotSize(d, 1), 50 + rest_size + 3);
  EXPECT_EQ(SlotSize(d, 2), 0);
  EXPECT_EQ(DescLargestFree(d), 50 + rest_size + 3);
  EXPECT_EQ(DescSettled(d), 1);
  const SegmentCheck c = CheckSegment(d);
  EXPECT_TRUE(c.ok) << c.problem;
  EXPECT_EQ(c.free_blocks, 2u);
  EXPECT_EQ(c.reached_free_blocks, 2u);
  EXPECT_EQ(BlockTag(BlockOfPayload(p[2])), 0x00) << "the used block is untouched";
}

TEST_F(Coalesce, AFollowerNextToItsHeadMergesWithIt) {
  const uint32_t d = MakeSegment(4096);
  const uint32_t head = Take(d, 20);
  const uint32_t follower = Take(d, 20);
  Take(d, 10);
  Give(d, head);
  Give(d, follower);
  ASSERT_EQ(NextSame(BlockOfPayload(head)), Offset(d, follower));
  EXPECT_EQ(CoalesceHeap(kTestHeap), 1);
  EXPECT_EQ(BlockSize(BlockOfPayload(head)), 43);
  EXPECT_EQ(NextSame(BlockOfPayload(head)), 0) << "the merged block is in the structure once";
  ExpectSound(d);
  EXPECT_EQ(Take(d, 43), head);
}

TEST_F(Coalesce, WithoutNeighboursNothingMergesAndASettledSegmentIsNotReadAgain) {
  const uint32_t d = MakeSegment(4096);
  const uint32_t a = Take(d, 100);
  Take(d, 10);
  Give(d, a);
  const uint32_t slot0 = SlotSize(d, 0), slot1 = SlotSize(d, 1);
  EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
  EXPECT_EQ(DescSettled(d), 1);
  EXPECT_EQ(SlotSize(d, 0), slot0);
  EXPECT_EQ(SlotSize(d, 1), slot1);
  EXPECT_GE(DescLargestFree(d), slot1);
  SetBlockTag(BlockOfPayload(a), 0x02);  // a settled segment is skipped unread
  Engine().last_error = 0;
  EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
  EXPECT_EQ(Engine().last_error, 0);
}

TEST_F(Coalesce, ABadTagStopsThePassNamingThatBlock) {
  std::vector<uint32_t> p;
  const uint32_t d = FiveBlocks(&p);
  Give(d, p[0]);
  Give(d, p[1]);
  SetBlockTag(BlockOfPayload(p[2]), 0x01);
  EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
  EXPECT_EQ(Engine().last_error, ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(Engine().offending_node, p[2]);
  EXPECT_EQ(DescSettled(d), 0);
  EXPECT_EQ(BlockSize(BlockOfPayload(p[0])), 20) << "the pass stopped before merging";
}

TEST_F(Coalesce, ALastBlockRunningPastTheEndIsReportedByItsPayload) {
  for (int validation : {1, 0}) {
    std::vector<uint32_t> p;
    const uint32_t d = FiveBlocks(&p);
    Give(d, p[0]);
    Give(d, p[1]);  // something to merge, so the rebuild walk runs too
    const uint32_t last = BlockAfter(BlockOfPayload(p[3]));
    Take(d, BlockSize(last));  // the rest, now used and last
    SetBlockSize(last, static_cast<uint16_t>(BlockSize(last) + 1));
    Engine().opt_validation = validation;
    Engine().last_error = 0;
    Engine().offending_node = 0;
    EXPECT_EQ(CoalesceHeap(kTestHeap), 0) << "validation " << validation;
    EXPECT_EQ(Engine().last_error, ZOR_ERR_NODE_OVERWRITTEN) << "validation " << validation;
    EXPECT_EQ(Engine().offending_node, PayloadOf(last)) << "validation " << validation;
    EXPECT_EQ(DescSettled(d), 0);
    SetEntryFirstSegment(Heaps(), kTestHeap, 0);  // the next round makes a fresh chain
  }
}

TEST_F(Coalesce, SegmentsFinishedBeforeAnErrorKeepTheirMerges) {
  std::vector<uint32_t> old_blocks;
  const uint32_t damaged = FiveBlocks(&old_blocks);  // visited second
  SetBlockTag(BlockOfPayload(old_blocks[1]), 0x40);
  std::vector<uint32_t> p;
  const uint32_t newest = FiveBlocks(&p);
  Give(newest, p[0]);
  Give(newest, p[1]);
  EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
  EXPECT_EQ(Engine().offending_node, old_blocks[1]);
  EXPECT_EQ(DescSettled(newest), 1);
  EXPECT_EQ(BlockSize(BlockOfPayload(p[0])), 53);
  ExpectSound(newest);
  EXPECT_EQ(DescSettled(damaged), 0);
}

// A segment walked once (so that, with the record on, its headers are
// recorded), then changed behind the record's back and walked again: the
// second pass must come out the same with the record off and on, however the
// change disagrees with the record.
class CoalesceAfterARecordedWalk : public test::SegmentFixture {
 protected:
  struct Outcome {
    int32_t result;
    int32_t error;
    uint32_t offending;  // from the segment's byte 0; 0 for none
    uint8_t settled;
    std::vector<uint8_t> bytes;  // the segment, then its slots and largest free
    bool recorded;               // the second walk had a record to go by
  };

  using Change = std::function<void(uint32_t d, const std::vector<uint32_t>& payloads)>;

  Outcome Run(bool record_on, int validation, const Change& change) {
    SpeedSwitches& switches = SwitchesForTest();
    const SpeedSwitches was = switches;
    switches.boundary_record = record_on;
    switches.one_walk_coalesce = true;  // the walk that keeps the record
    const uint32_t d = MakeSegment(4096);
    const uint32_t base = DescBase(d);
    std::vector<uint32_t> p;
    for (uint32_t n : {40u, 60u, 40u, 90u, 120u, 40u, 70u, 200u, 30u, 50u}) {
      p.push_back(Take(d, n));
      memset(BytesAt(p.back()), 0x11, n);  // no sound tag anywhere in a payload
    }
    for (int k : {1, 2, 5, 8}) Give(d, p[k]);
    EXPECT_EQ(CoalesceHeap(kTestHeap), 1);
    Give(d, p[6]);  // unsettled again
    change(d, p);
    Engine().opt_validation = validation;
    Engine().last_error = 0;
    Engine().offending_node = 0;
    Outcome o;
    o.recorded = BoundariesOf(d, base).count != 0;
    o.result = CoalesceHeap(kTestHeap);
    o.error = Engine().last_error;
    o.offending = Engine().offending_node == 0 ? 0 : Engine().offending_node - base;
    o.settled = DescSettled(d);
    o.bytes.assign(BytesAt(base), BytesAt(base) + 4096);
    for (uint32_t i = 0; i < DescSlotCount(d); ++i) {
      for (uint32_t b = 0; b < kFreeSlotBytes; ++b) o.bytes.push_back(*BytesAt(SlotAddress(d, i) + b));
    }
    o.bytes.push_back(static_cast<uint8_t>(DescLargestFree(d)));
    o.bytes.push_back(static_cast<uint8_t>(DescLargestFree(d) >> 8));
    switches = was;
    Engine().opt_validation = 1;
    SetEntryFirstSegment(Heaps(), kTestHeap, 0);  // the next run makes a fresh chain
    return o;
  }
};

TEST_F(CoalesceAfterARecordedWalk, ComesOutAsWithoutTheRecord) {
  const auto header = [](const std::vector<uint32_t>& p, int k) { return BlockOfPayload(p[k]); };
  const std::vector<std::pair<std::string, Change>> changes = {
      {"nothing", [](uint32_t, const std::vector<uint32_t>&) {}},
      {"a block split since", [](uint32_t d, const std::vector<uint32_t>&) { Take(d, 25); }},
      {"a recorded header's tag made bad",
       [&](uint32_t, const std::vector<uint32_t>& p) { SetBlockTag(header(p, 4), 0x02); }},
      {"a used block's size grown into the next block's payload",
       [&](uint32_t, const std::vector<uint32_t>& p) { SetBlockSize(header(p, 3), 93); }},
      {"a used block's size shrunk onto a forged header that leads back on",
       [&](uint32_t, const std::vector<uint32_t>& p) {
         const uint32_t h = header(p, 3);
         SetBlockSize(h, 90 - 9);
         SetBlockTag(BlockAfter(h), 0x00);
         SetBlockSize(BlockAfter(h), 6);
       }},
      {"a free block's size shrunk onto a forged free header",
       [&](uint32_t, const std::vector<uint32_t>& p) {
         const uint32_t h = header(p, 6);
         SetBlockSize(h, 70 - 9);
         InitFreeBlock(9, BlockAfter(h) - 1);
       }},
      {"a free block's links forged to lead into a used block",
       [&](uint32_t d, const std::vector<uint32_t>& p) {
         const uint16_t used = Offset(d, p[3]);
         SetNextLarger(header(p, 1), used);
         SetBack(header(p, 1), used);
         SetNextSame(header(p, 1), used);
       }},
      {"the last block running past the end",
       [&](uint32_t d, const std::vector<uint32_t>& p) {
         const uint32_t last = BlockAfter(header(p, 9));
         Take(d, BlockSize(last));
         SetBlockSize(last, static_cast<uint16_t>(BlockSize(last) + 1));
       }},
  };
  for (int validation : {1, 0}) {
  for (const auto& [change_name, change] : changes) {
    const std::string name = change_name + (validation != 0 ? "" : ", validation off");
    const Outcome off = Run(false, validation, change);
    const Outcome on = Run(true, validation, change);
    EXPECT_TRUE(on.recorded) << name;
    EXPECT_FALSE(off.recorded) << name;
    EXPECT_EQ(on.result, off.result) << name;
    EXPECT_EQ(on.error, off.error) << name;
    EXPECT_EQ(on.offending, off.offending) << name;
    EXPECT_EQ(on.settled, off.settled) << name;
    EXPECT_TRUE(on.bytes == off.bytes) << name << ": the segment's bytes differ";
  }
  }
}

// The index laid out after merges, with the lean layout off and on: sizes
// that share their low byte, equal sizes (followers), more head sizes than
// slots (a later smaller head takes slot 0 of a full array), and a large tail.
TEST_F(Coalesce, TheLeanLayoutLaysTheSameIndex) {
  const auto lay = [&](bool lean) {
    SpeedSwitches& switches = SwitchesForTest();
    const bool was = switches.lean_layout;
    switches.lean_layout = lean;
    const uint32_t d = MakeSegment(65024);
    std::vector<uint32_t> p;
    const std::vector<uint32_t> sizes = {300, 8, 556, 8, 40,  8, 812, 8, 40, 8, 20, 8, 100, 8, 40, 8,
                                         70,  8, 90,  8, 110, 8, 130, 8, 12, 8, 7,  8, 555, 8, 6,  8,
                                         30,  6, 30,  8, 299, 8, 1068, 8};
    for (uint32_t n : sizes) p.push_back(Take(d, n));
    for (size_t k = 0; k < p.size(); k += 2) Give(d, p[k]);  // every other block: no neighbours yet
    EXPECT_EQ(CoalesceHeap(kTestHeap), 0);
    Give(d, p[33]);  // 30, 6, 30 become one block
    Give(d, p[39]);  // the last one joins the tail
    EXPECT_EQ(CoalesceHeap(kTestHeap), 1);
    ExpectSound(d);
    std::vector<uint8_t> bytes(BytesAt(DescBase(d)), BytesAt(DescBase(d)) + 65024);
    for (uint32_t i = 0; i < DescSlotCount(d); ++i) {
      bytes.push_back(static_cast<uint8_t>(SlotSize(d, i)));
      bytes.push_back(static_cast<uint8_t>(SlotSize(d, i) >> 8));
      bytes.push_back(static_cast<uint8_t>(SlotOffset(d, i)));
      bytes.push_back(static_cast<uint8_t>(SlotOffset(d, i) >> 8));
    }
    switches.lean_layout = was;
    SetEntryFirstSegment(Heaps(), kTestHeap, 0);
    return bytes;
  };
  const std::vector<uint8_t> plain = lay(false);
  const std::vector<uint8_t> lean = lay(true);
  ASSERT_EQ(plain.size(), lean.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], lean[i]) << "first difference at byte " << i;
}

}  // namespace
}  // namespace zavozi95
