// Segments built by hand in real arena memory, for the tests of the block
// format, the free-block index and the coalescing pass. A root region holds
// the descriptors, as the root segment does, so descriptor chains work.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/engine_state.h"
#include "frame/options.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/segment_chain.h"
#include "heap/segment_index.h"
#include "heap/structure_check.h"
#include "pages/region_registry.h"
#include "support/test_arena.h"

namespace zavozi95::test {

inline constexpr int kTestHeap = 2;

class SegmentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureDefaults();
    Engine().opt_messages = 0;  // reports are checked through last_error
    root_base_ = Region(kRootSegmentRequest);
    root_descriptor_ = root_base_ + 4;
    SetDescBase(root_descriptor_, root_base_);
    SetEntryFirstSegment(Heaps(), ROOT_HEAP, root_descriptor_);
    IndexSegment(root_descriptor_, ROOT_HEAP);
    next_descriptor_ = root_base_ + 200;
  }

  uint32_t Region(uint32_t bytes) {
    uint32_t region = 0, base = 0, far_base = 0;
    EXPECT_EQ(AllocateRegion(bytes, &region, &base, 2, &far_base), 1);
    return base;
  }

  // A fresh segment of `bytes` (a multiple of 256) with one free block,
  // put at the front of the test heap's chain.
  uint32_t MakeSegment(uint32_t bytes, uint8_t slots = 0) {
    const uint32_t base = Region(bytes);
    const uint32_t d = next_descriptor_;
    const uint8_t count = slots != 0 ? slots : static_cast<uint8_t>(SlotCountFor(bytes));
    next_descriptor_ += DescriptorRequestBytes(count) + 8;
    memset(BytesAt(d), 0, DescriptorRequestBytes(count));
    SetDescSizeUnits(d, static_cast<uint8_t>(bytes / kUnitBytes));
    SetDescRegion(d, base);
    SetDescBase(d, base);
    SetDescSlotCount(d, count);
    const uint32_t first = EntryFirstSegment(Heaps(), kTestHeap);
    SetDescNext(d, first == 0 ? 0 : static_cast<uint16_t>(first - root_base_));
    SetEntryFirstSegment(Heaps(), kTestHeap, d);
    IndexSegment(d, kTestHeap);  // as the engine records every segment it makes
    SetLockCountAt(base, 0);
    InsertFree(InitFreeBlock(bytes - 1, base), d);
    return d;
  }

  // What an allocation does inside one segment: the smallest reachable head
  // of at least n bytes (walking past slotless heads), taken with TakeFree.
  static uint32_t Take(uint32_t d, uint32_t n) {
    const uint32_t base = DescBase(d);
    const uint32_t slot = FindSlot(n, d);
    if (SlotSize(d, slot) == 0) return 0;
    uint32_t h = base + SlotOffset(d, slot);
    while (BlockSize(h) < n && NextLarger(h) != 0) h = base + NextLarger(h);
    while (Back(h) != 0 && BlockSize(base + Back(h)) >= n) h = base + Back(h);
    if (BlockSize(h) < n) return 0;
    return TakeFree(d, slot, static_cast<uint16_t>(h - base), n);
  }

  // What a free does: the block rewritten in place and inserted, unmerged.
  static void Give(uint32_t d, uint32_t payload) {
    const uint32_t block = BlockOfPayload(payload);
    InsertFree(InitFreeBlock(BlockSize(block) + kBlockHeaderBytes, block - 1), d);
    SegmentRecord* record = RecordOf(d);
    if (RecordChecking() && record != nullptr) --record->used_blocks;
    SetDescUsedBlocks(d, static_cast<uint16_t>(DescUsedBlocks(d) - 1));
    SetDescSettled(d, 0);
  }

  static void ExpectSound(uint32_t d) {
    const SegmentCheck c = CheckSegment(d);
    EXPECT_TRUE(c.ok) << c.problem;
  }

  static uint16_t Offset(uint32_t d, uint32_t payload) {
    return static_cast<uint16_t>(BlockOfPayload(payload) - DescBase(d));
  }

  TestArena arena_;
  uint32_t root_base_ = 0;
  uint32_t root_descriptor_ = 0;
  uint32_t next_descriptor_ = 0;
};

}  // namespace zavozi95::test
