// The engine end to end through its exports: engine start, heap creation,
// allocation with its escalation, freeing, reallocation and destruction.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/statistics.h"
#include "engine_fixture.h"
#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/release.h"
#include "heap/segment_chain.h"
#include "support/peer_process.h"

namespace zavozi95 {
namespace {

using test::Report;

// Checks the engine's exports one behaviour at a time, reading the outcome from return values,
// recorded reports, the last operation, and the descriptors and blocks in memory. Reports gather
// in a shared list until a test takes them, so a comparison of the whole list also sees what
// earlier calls left there. Many expected numbers follow from the layout: a segment spends one
// lock byte and a block a 3-byte header, so 4096 bytes offer at most 4092 to one block. Freeing a
// segment's last block normally gives the segment back, which is why several tests hold on to an
// extra block.
class Engine_ : public test::EngineFixture {};

// ------------------------------------------------------------ start, create

TEST_F(Engine_, TheFirstCreationStartsTheEngineAndLaysOutTheRoot) {
  EXPECT_EQ(ZORCreateHeap(4096, 0), 2);
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_MODE));
  EXPECT_EQ(LastError().last_error, 0);
  HeapTable& t = Heaps();
  const uint32_t root = FirstSegment(ROOT_HEAP);
  const uint32_t base = DescBase(root);
  // Offset 0 is the lock byte and the first block's header takes 1 to 3, so that block's payload,
  // the root descriptor, starts at 4.
  EXPECT_EQ(root, base + 4);
  EXPECT_EQ(EntryAttributes(t, ROOT_HEAP), 0xA003);
  EXPECT_EQ(EntryAttributes(t, BUFFER_HEAP), 0x0013);
  EXPECT_EQ(EntrySegmentSize(t, BUFFER_HEAP), 65000);
  // The root's statistics record is the payload of the second block: 53 + 3 = 56.
  EXPECT_EQ(EntryStats(t, ROOT_HEAP), base + 56);
  // Segment sizes are counted in units of 256 bytes; 254 * 256 is the 65024 on which the block
  // walk below must end.
  EXPECT_EQ(DescSizeUnits(root), 254);
  EXPECT_EQ(DescSlotCount(root), 6);
  // Root descriptor, root record, buffer descriptor, buffer record, then
  // heap 2's descriptor and the rest.
  const uint32_t expected[][2] = {{1, 49}, {53, 44}, {100, 65}, {168, 44}, {215, 57}};
  // A block begins its neighbour's size plus 3 header bytes further on: 1 + 49 + 3 = 53, then 53 +
  // 44 + 3 = 100.
  uint32_t b = base + 1;
  for (const auto& [offset, size] : expected) {
    EXPECT_EQ(b - base, offset);
    EXPECT_EQ(BlockSize(b), size);
    EXPECT_EQ(BlockTag(b), 0x00);
    b = BlockAfter(b);
  }
  while (b < base + 65024) b = BlockAfter(b);
  EXPECT_EQ(b, base + 65024) << "the blocks end exactly at the segment's end";
  EXPECT_EQ(ZORCreateHeap(4096, 0), 3);
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_CREATE_HEAP));
}

// The engine starts before the size is judged, and the refused call uses up no number, so the next
// heap is still 2.
TEST_F(Engine_, SizeZeroStillStartsTheEngine) {
  EXPECT_EQ(ZORCreateHeap(0, 0), -1);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_INVALID_SIZE}}));
  EXPECT_EQ(Engine().engine_started, 1);
  EXPECT_EQ(ZORCreateHeap(100, 0), 2);
}

// Sizes round up to 256-byte units and may take at most 255 of them: 65280 is 255 * 256, and one
// byte more fails. Higher bits of the size are dropped, so 65536 + 4096 makes a segment of 16
// units. Attributes lose bit 0x8000, which turns 0xFFFF into 0x7FFF, and bit 0x2000 also appears
// in the page attributes.
TEST_F(Engine_, AttributesAndSegmentSizesAreStoredAsTheirLowBits) {
  struct Case {
    uint32_t size;
    uint32_t attributes;
    int units;  // 0: creation fails with error 2
    uint16_t stored_attributes;
    uint16_t page_attributes;
  };
  const Case cases[] = {
      {1, 0, 1, 0, 2},
      {65000, 0xFFFF, 254, 0x7FFF, 0x2002},
      {65280, 0x2000, 255, 0x2000, 0x2002},
      {65281, 0, 0, 0, 2},
      {65535, 0, 0, 0, 2},
      {65536, 0, 0, 0, 2},
      {65536 + 4096, 0x8001, 16, 0x0001, 2},
  };
  for (const Case& c : cases) {
    const int32_t heap = ZORCreateHeap(c.size, c.attributes);
    if (c.units == 0) {
      EXPECT_EQ(heap, -1) << c.size;
      EXPECT_EQ(TakeReports().back(), (Report{-1, ZOR_ERR_MEMORY})) << c.size;
      continue;
    }
    ASSERT_GE(heap, 2) << c.size;
    EXPECT_EQ(DescSizeUnits(FirstSegment(heap)), c.units) << c.size;
    EXPECT_EQ(EntryAttributes(Heaps(), heap), c.stored_attributes) << c.size;
    EXPECT_EQ(EntryPageAttributes(Heaps(), heap), c.page_attributes) << c.size;
  }
  EXPECT_TRUE(TakeReports().empty());
}

// The lowest free number is taken: 5 fills the gap that the destruction left, and after it the
// count goes on at 11.
TEST_F(Engine_, ADestroyedNumberIsHandedOutAgain) {
  for (int32_t expected = 2; expected <= 10; ++expected) EXPECT_EQ(Create(), expected);
  EXPECT_EQ(ZORDestroyHeap(5), 1);
  EXPECT_EQ(Create(), 5);
  EXPECT_EQ(Create(), 11);
}

// Runs without the fixture, so the option is set by the first call of all. The answer 0 is neither
// a usable heap number nor the -1 of a failed creation.
TEST(EngineModes, DirectModeMakesNoHeapAndStartsNoEngine) {
  test::TestArena arena;
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_DIRECT_MODE, 1), 1);
  EXPECT_EQ(ZORCreateHeap(4096, 0), 0);
  EXPECT_EQ(Engine().engine_started, 0);
}

class SmallSegments : public test::EngineFixture {
 protected:
  SmallSegments() : EngineFixture("64M") {}
};

// The root and buffer heaps hold numbers 0 and 1, which leaves 2 to 999.
TEST_F(SmallSegments, NineHundredNinetyEightHeapsFillTheTable) {
  for (int32_t expected = 2; expected <= 999; ++expected) ASSERT_EQ(ZORCreateHeap(100, 0), expected);
  EXPECT_EQ(ZORCreateHeap(100, 0), -1);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_HEAP_TABLE_FULL}}));
}

class LargeSegments : public test::EngineFixture {
 protected:
  LargeSegments() : EngineFixture("256M") {}
};

// Segment descriptors are blocks of the root heap, and here its single segment runs out of room
// before the heap table does. The failure is reported twice: first for the root heap that had no
// room, then under -1 for the creation that needed it.
TEST_F(LargeSegments, TheRootSegmentHoldsDescriptorsForNineHundredFiftyThreeHeaps) {
  for (int32_t expected = 2; expected <= 954; ++expected) ASSERT_EQ(ZORCreateHeap(65000, 0), expected);
  EXPECT_EQ(ZORCreateHeap(65000, 0), -1);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{ROOT_HEAP, ZOR_ERR_MEMORY}, {-1, ZOR_ERR_MEMORY}}));
  EXPECT_EQ(Segments(ROOT_HEAP).size(), 1u) << "the root heap never grows";
  EXPECT_EQ(EntryFirstSegment(Heaps(), 955), 0u);
  // The region of the segment that got no descriptor was given back.
  const uint32_t regions = [] {
    uint32_t n = 0;
    // Regions kept for reuse still have a registry entry, so they are left out of the count.
    for (uint32_t e : Engine().region_registry.entries) n += e != 0 && KeptRegionHolding(e) == 0 ? 1 : 0;
    return n;
  }();
  // Heaps 2 to 954 have one region each, and the root and buffer segments add two.
  EXPECT_EQ(regions, 953u + 2u);
}

// --------------------------------------------------------------- allocation

TEST_F(Engine_, SizeZeroIsRefusedOnlyWhileValidating) {
  const int32_t heap = Create();
  EXPECT_EQ(ZORAlloc(heap, 0), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_INVALID_SIZE}}));
  ZORSetOption(ZOR_OPTION_VALIDATION, 0);
  const uint32_t p = ZORAlloc(heap, 0);
  ASSERT_NE(p, 0u);
  // A payload has at least 6 bytes, and a remainder is split off only if it can hold a 3-byte
  // header and 6 bytes more. Up to 8 spare bytes therefore stay with the block: 6 + 8 = 14.
  EXPECT_GE(PayloadSize(p), 6);
  EXPECT_LE(PayloadSize(p), 14);
}

TEST_F(Engine_, TinyRequestsGetSixBytesAndZeroFillClearsOnlyWhatWasAsked) {
  const int32_t heap = Create(4096, HEAP_ATTR_ZERO_INIT);
  // These two blocks stay in use, so freeing p below does not empty the segment and give it back.
  for (uint32_t size : {1u, 5u}) EXPECT_GE(PayloadSize(ZORAlloc(heap, size)), 6) << size;
  const uint32_t p = ZORAlloc(heap, 20);
  memset(BytesAt(p), 0xAB, 20);
  ASSERT_EQ(ZORFree(heap, p), 1);
  // Taking 12 of the 20 bytes leaves 8, one short of the 9 that a separate block needs.
  const uint32_t q = ZORAlloc(heap, 12);
  ASSERT_EQ(q, p) << "the freed block is the best fit, and too small to split";
  EXPECT_EQ(PayloadSize(q), 20);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(BytesAt(q)[i], 0) << i;
  for (uint32_t i = 12; i < 20; ++i) EXPECT_EQ(BytesAt(q)[i], 0xAB) << i;
}

TEST_F(Engine_, ARequestAboveTheSegmentSizeIsRefusedEvenWithRoomElsewhere) {
  const int32_t heap = Create(1000);  // segments of 1024 bytes
  // The limit is the 1000 asked for at creation, not the 1024 it was rounded up to.
  EXPECT_EQ(ZORAlloc(heap, 1001), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_INVALID_SIZE}}));
  EXPECT_NE(ZORAlloc(heap, 1000), 0u);
}

TEST_F(Engine_, RequestsThatFitNoFreshSegmentAddOneAndFail) {
  const int32_t heap = Create(4096, HEAP_ATTR_GROW);
  // These sizes pass the heap's limit of 4096, but a fresh segment offers just 4096 - 1 - 3 =
  // 4092. The segment added in vain stays in the chain, so each failure makes the chain longer by
  // one.
  for (uint32_t size : {4093u, 4094u, 4095u, 4096u}) {
    const size_t before = Segments(heap).size();
    EXPECT_EQ(ZORAlloc(heap, size), 0u) << size;
    EXPECT_EQ(Segments(heap).size(), before + 1) << size;
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_OUT_OF_SPACE}})) << size;
  }
  EXPECT_NE(ZORAlloc(heap, 4092), 0u);
}

TEST_F(Engine_, BestFitWithinASegment) {
  const int32_t heap = Create(4096, 0);
  const uint32_t a = ZORAlloc(heap, 100);
  ZORAlloc(heap, 10);
  const uint32_t b = ZORAlloc(heap, 200);
  ZORAlloc(heap, 10);
  // The lock byte and five headers take 16 bytes, which leaves 4080; the first four blocks use 320
  // of them and this one the other 3760.
  ZORAlloc(heap, 4096 - 4 - 3 * 4 - 320);  // the rest, so only a and b are free
  ZORFree(heap, a);
  ZORFree(heap, b);
  // Of the two free blocks only b can hold 150. It is split, and 200 - 150 - 3 = 47 bytes stay
  // free behind it.
  EXPECT_EQ(ZORAlloc(heap, 150), b);
  ZORFree(heap, b);
  EXPECT_EQ(ZORAlloc(heap, 100), a);
  // Even with its split-off rest merged back, b's room is 150 + 3 + 47 = 200 bytes, one too few.
  EXPECT_EQ(ZORAlloc(heap, 201), 0u) << "nothing in the segment fits";
}

TEST_F(Engine_, TheNewestSegmentServesFirst) {
  const int32_t heap = Create(1024, HEAP_ATTR_GROW);
  const uint32_t old_segment = FirstSegment(heap);
  // A 900-byte block leaves 1020 - 900 - 3 = 117 bytes: enough for the 10 asked for below, but not
  // for another 900.
  ASSERT_NE(ZORAlloc(heap, 900), 0u);
  ASSERT_NE(ZORAlloc(heap, 900), 0u);  // a second segment
  const uint32_t newest = FirstSegment(heap);
  ASSERT_NE(newest, old_segment);
  const uint32_t p = ZORAlloc(heap, 10);  // both have room
  // A new segment goes to the front of the chain and is tried first, so the older one is passed
  // over although it has the same room.
  EXPECT_GE(p, DescBase(newest));
  EXPECT_LE(p, DescBase(newest) + 1024);
}

TEST_F(Engine_, WhatAHeapWithoutGrowthReportsWhenFull) {
  struct Case {
    uint32_t attributes;
    int32_t code;
  };
  for (const Case& c : {Case{0, ZOR_ERR_OUT_OF_SPACE}, Case{HEAP_ATTR_EXTEND, ZOR_ERR_EXPAND_HEAP}}) {
    const int32_t heap = Create(1024, c.attributes);
    // This leaves 1020 - 1000 - 3 = 17 bytes, too few for the 100 that follow.
    ASSERT_NE(ZORAlloc(heap, 1000), 0u);
    EXPECT_EQ(ZORAlloc(heap, 100), 0u);
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, c.code}})) << c.attributes;
    EXPECT_EQ(Segments(heap).size(), 1u) << "never a second segment";
  }
}

TEST_F(Engine_, AHeapWithoutSegmentsGetsOneOnItsNextRequest) {
  const int32_t heap = Create(4096, 0);
  const uint32_t p = ZORAlloc(heap, 10);
  ASSERT_EQ(ZORFree(heap, p), 1);
  // RootBase() as the first segment stands for a heap that exists but has no segment; the entry of
  // a destroyed heap reads 0 instead.
  EXPECT_EQ(FirstSegment(heap), RootBase()) << "the only segment was given back";
  EXPECT_NE(ZORAlloc(heap, 10), 0u) << "no HEAP_ATTR_GROW needed";
  EXPECT_EQ(Segments(heap).size(), 1u);
}

// With validation on, a refused number up to 32000 is reported first under itself and then under
// -1, while one above 32000 gets the second report alone. The first code tells the cases apart: 7
// lies within the table but names no heap, so it gets ZOR_ERR_INVALID_FREE. The last error is the
// code of the second report.
TEST_F(Engine_, HeapNumbersAreRoutedAndRefusedByClass) {
  Create();
  struct Case {
    int32_t heap;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {32001, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {INT32_MAX, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {32000, {{32000, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {1000, {{1000, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {-5, {{-5, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {0, {{0, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {1, {{1, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {7, {{7, ZOR_ERR_INVALID_FREE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZORAlloc(c.heap, 10), 0u) << c.heap;
    EXPECT_EQ(TakeReports(), c.reports) << c.heap;
    EXPECT_EQ(LastError().last_error, ZOR_ERR_BAD_HEAP_HANDLE);
  }
  // Turning validation off drops the first report, not the refusal.
  ZORSetOption(ZOR_OPTION_VALIDATION, 0);
  for (int32_t heap : {-5, 1000, 7}) {
    EXPECT_EQ(ZORAlloc(heap, 10), 0u) << "no chain that does not exist is walked";
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_BAD_HEAP_HANDLE}}));
  }
  EXPECT_NE(ZORAlloc(BUFFER_HEAP, 10), 0u) << "without validation the system heaps serve";
}

TEST_F(Engine_, ASuccessfulAllocationRestartsTheSegmentWalk) {
  const int32_t heap = Create();
  SetEntryWalkCursor(Heaps(), heap, 1234);
  // The request is above the heap's 4096 bytes and is refused, so the planted cursor value must
  // survive it.
  EXPECT_EQ(ZORAlloc(heap, 100000), 0u);
  EXPECT_EQ(EntryWalkCursor(Heaps(), heap), 1234u) << "a failure leaves it";
  EXPECT_NE(ZORAlloc(heap, 10), 0u);
  EXPECT_EQ(EntryWalkCursor(Heaps(), heap), 0u);
}

// The 1000 bytes fit at once and count nothing. Both requests for 500 find just 17 bytes free and
// count one compaction each, although there is nothing to merge. The engine's total and the heap's
// own record must agree.
TEST_F(Engine_, EveryRequestThatReachesCoalescingCountsOneCompaction) {
  const int32_t heap = Create(1024, 0);
  ZORSetOption(ZOR_OPTION_STATISTICS, 1);
  ZORAlloc(heap, 1000);
  EXPECT_EQ(Engine().statistics.stat_compaction_count, 0u);
  ZORAlloc(heap, 500);
  ZORAlloc(heap, 500);
  EXPECT_EQ(Engine().statistics.stat_compaction_count, 2u);
  EXPECT_EQ(StatsWord(EntryStats(Heaps(), heap), kStatsCompactionCount), 2u);
}

TEST_F(Engine_, CoalescingLetsARequestThroughThatFreedNeighboursMake) {
  const int32_t heap = Create(1024, 0);
  const uint32_t a = ZORAlloc(heap, 400);
  const uint32_t b = ZORAlloc(heap, 400);
  // Behind a and b 1020 - 806 = 214 bytes remain. Asking for 211 leaves 3, too few to split off,
  // so the block takes them all and the segment is full.
  ZORAlloc(heap, 1020 - 806 - 3);
  ZORFree(heap, a);
  ZORFree(heap, b);
  // Merged, the two offer 400 + 3 + 400 = 803 bytes; 700 are taken and 803 - 700 - 3 = 100 are
  // split off.
  EXPECT_EQ(ZORAlloc(heap, 700), a) << "a and b merged";
  ZORSetOption(ZOR_OPTION_COMPACTION, 0);
  ZORFree(heap, a);
  // The freed 700 and the 100 next to it would make exactly 803 with the header between them, but
  // they stay apart.
  EXPECT_EQ(ZORAlloc(heap, 803), 0u) << "without compaction nothing merges";
}

// ------------------------------------------------------------------ freeing

TEST_F(Engine_, FreeRefusalsByClass) {
  const int32_t heap = Create(4096, 0);
  const uint32_t p = ZORAlloc(heap, 100);
  // Keeps the segment in place once p is freed, so the second free of p still finds its segment.
  ZORAlloc(heap, 100);
  const uint32_t base = DescBase(FirstSegment(heap));
  struct Case {
    const char* what;
    int32_t heap;
    uint32_t address;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"null", heap, 0, {{-1, ZOR_ERR_NULL_POINTER}}},
      {"in no segment of the heap", heap, 0x10000, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {"in no segment of any heap", -1, 0xFFFFFFF0u, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {"another heap's number", BUFFER_HEAP, p, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {"above 32000", 32001, p, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      // Addresses in the segment where no block the engine handed out begins:
      // invalid pointers, whatever their bytes look like.
      {"the segment's first byte", heap, base, {{heap, ZOR_ERR_INVALID_POINTER}}},
      {"the lock byte's payload", heap, base + 3, {{heap, ZOR_ERR_INVALID_POINTER}}},
      {"inside a payload", heap, p + 10, {{heap, ZOR_ERR_INVALID_POINTER}}},
      {"one past the segment", heap, base + 4096, {{heap, ZOR_ERR_INVALID_POINTER}}},
  };
  for (const Case& c : cases) {
    // Comparing the whole segment with this copy catches a write anywhere in it, headers and free
    // blocks included.
    const std::vector<uint8_t> before(BytesAt(base), BytesAt(base) + 4096);
    EXPECT_EQ(ZORFree(c.heap, c.address), 0) << c.what;
    EXPECT_EQ(TakeReports(), c.reports) << c.what;
    EXPECT_EQ(memcmp(before.data(), BytesAt(base), 4096), 0) << c.what << ": nothing is written";
  }
  EXPECT_EQ(ZORFree(heap, p), 1);
  EXPECT_EQ(ZORFree(heap, p), 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_INVALID_POINTER}})) << "freed twice";
}

TEST_F(Engine_, ADamagedBlockOrNeighbourIsNotFreed) {
  const int32_t heap = Create(4096, 0);
  const uint32_t p = ZORAlloc(heap, 100);
  const uint32_t q = ZORAlloc(heap, 100);
  // p itself is intact, but freeing it also checks the block behind it. The offending node is then
  // q, although the caller passed p.
  SetBlockTag(BlockOfPayload(q), 0x44);
  EXPECT_EQ(ZORFree(heap, p), 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_NEXT_OVERWRITTEN}}));
  EXPECT_EQ(Engine().offending_node, q);
  EXPECT_EQ(ZORFree(heap, q), 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
  EXPECT_EQ(Engine().offending_node, q);
  SetBlockTag(BlockOfPayload(q), 0x00);
  // q's header is at 1 + 3 + 100 = 104, so 4000 bytes would end at 104 + 3 + 4000 = 4107, beyond
  // 4096.
  SetBlockSize(BlockOfPayload(q), 4000);  // would run past the segment's end
  EXPECT_EQ(ZORFree(heap, q), 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
  SetBlockSize(BlockOfPayload(q), 3);  // too small to hold a free block's fields
  EXPECT_EQ(ZORFree(heap, q), 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
  // With its tag and size restored q can be freed again, and the structure check after the test
  // finds whole blocks.
  SetBlockSize(BlockOfPayload(q), 100);
  EXPECT_EQ(ZORFree(heap, q), 1);
}

TEST_F(Engine_, FreeBeforeTheEngineStartsReportsElevenAndPutsTheDefaultsInPlace) {
  EXPECT_EQ(ZORFree(2, 0x20001000), 0);
  // Setting options in SetUp does not start the engine. ZORGetLastError shows no error before the
  // start, so the recorded code has to be read from the engine state.
  EXPECT_EQ(LastError().last_error, 0) << "the engine has not started: nothing answered";
  EXPECT_EQ(Engine().last_error, ZOR_ERR_ENGINE_NOT_STARTED);
}

TEST_F(Engine_, FreeWithAnyHeapFindsTheHeapAndRestartsItsWalk) {
  const int32_t heap = Create();
  const uint32_t p = ZORAlloc(heap, 10);
  // Without this second block the free would empty the segment and give it back.
  ZORAlloc(heap, 10);
  SetEntryWalkCursor(Heaps(), heap, 99);
  EXPECT_EQ(ZORFree(-1, p), 1);
  EXPECT_EQ(EntryWalkCursor(Heaps(), heap), 0u);
}

TEST_F(Engine_, AnEmptiedSegmentGoesBackUnlessKeptOrLocked) {
  struct Case {
    const char* what;
    uint32_t attributes;
    uint8_t lock;
    bool kept;
  };
  for (const Case& c : {Case{"plain", 0, 0, false}, Case{"keep last", HEAP_ATTR_KEEP_LAST, 0, true},
                        Case{"locked", 0, 1, true}}) {
    const int32_t heap = Create(4096, c.attributes);
    const uint32_t d = FirstSegment(heap);
    // The lock count is the segment's first byte; while it is not 0, the segment stays even when
    // its last block is freed.
    SetLockCountAt(DescBase(d), c.lock);
    const uint32_t p = ZORAlloc(heap, 10);
    ASSERT_EQ(ZORFree(heap, p), 1);
    EXPECT_EQ(FirstSegment(heap), c.kept ? d : RootBase()) << c.what;
    // The caller's free remains the last operation, whether or not the segment went back with it.
    EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_FREE));
  }
}

TEST_F(Engine_, EmptyingASegmentInTheMiddleOrAtEitherEndRelinksTheChain) {
  const int32_t heap = Create(1024, HEAP_ATTR_GROW);
  std::vector<uint32_t> blocks;
  // A 1000-byte block leaves 17 bytes in its segment, so each request adds a segment at the front
  // of the chain. The order is thereby reversed: blocks[0] lies in chain[2].
  for (int i = 0; i < 3; ++i) blocks.push_back(ZORAlloc(heap, 1000));  // C, B, A: one segment each
  const std::vector<uint32_t> chain = Segments(heap);                   // A, B, C
  ASSERT_EQ(chain.size(), 3u);
  ZORFree(heap, blocks[1]);  // B
  EXPECT_EQ(Segments(heap), (std::vector<uint32_t>{chain[0], chain[2]}));
  ZORFree(heap, blocks[2]);  // A, the first
  EXPECT_EQ(Segments(heap), (std::vector<uint32_t>{chain[2]}));
  // C has no room left, so a new segment goes in front of it and C's removal is that of a last
  // segment with one before it.
  const uint32_t again = ZORAlloc(heap, 1000);  // a new first segment
  ZORFree(heap, blocks[0]);  // C, now the last
  EXPECT_EQ(Segments(heap).size(), 1u);
  EXPECT_EQ(DescNext(FirstSegment(heap)), 0);
  ZORFree(heap, again);
}

TEST_F(Engine_, NeighboursFreedOneAfterTheOtherStayTwoBlocks) {
  const int32_t heap = Create(4096, 0);
  const uint32_t a = ZORAlloc(heap, 50);
  const uint32_t b = ZORAlloc(heap, 50);
  ZORAlloc(heap, 50);
  ZORFree(heap, a);
  ZORFree(heap, b);
  EXPECT_EQ(BlockSize(BlockOfPayload(a)), 50);
  EXPECT_EQ(BlockSize(BlockOfPayload(b)), 50);
  // Freeing merges nothing, so a, b and the unused rest of the segment count as three.
  EXPECT_EQ(CheckSegment(FirstSegment(heap)).free_blocks, 3u);
}

TEST_F(Engine_, TheAddressOnePastASegmentBelongsToIt) {
  const int32_t heap = Create(4096, 0);
  const uint32_t d = FirstSegment(heap);
  int32_t found = -1;
  EXPECT_EQ(SegmentOfPointer(&found, DescBase(d) + 4096), d);
  EXPECT_EQ(found, heap);
  // Put back to -1 so that the second lookup starts just as the first did.
  found = -1;
  EXPECT_NE(SegmentOfPointer(&found, DescBase(d) + 4097), d);
}

// ------------------------------------------------------------- reallocation

TEST_F(Engine_, ReallocationMovesTheBlockAndCopiesWhatFits) {
  const int32_t three = Create();
  const int32_t four = Create();
  ZORAlloc(three, 10);  // keeps the segment when the others go
  const uint32_t p = ZORAlloc(three, 40);
  for (uint32_t i = 0; i < 40; ++i) BytesAt(p)[i] = static_cast<uint8_t>(i);
  const uint32_t grown = ZORReAlloc(-1, p, 100);
  ASSERT_NE(grown, 0u);
  EXPECT_NE(grown, p);
  // A successful move ends with the free of the old block, and that is the operation left on
  // record.
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_FREE));
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(BytesAt(grown)[i], i);
  int32_t owner = -1;
  SegmentOfPointer(&owner, grown);
  EXPECT_EQ(owner, three);
  EXPECT_FALSE(BlockIsUsed(BlockOfPayload(p))) << "the old block was freed";

  // The smaller size cuts the copy short: 10 of the 100 bytes are carried over.
  const uint32_t moved = ZORReAlloc(four, grown, 10);
  owner = -1;
  SegmentOfPointer(&owner, moved);
  EXPECT_EQ(owner, four) << "an explicit heap moves the block";
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(BytesAt(moved)[i], i);
  EXPECT_FALSE(BlockIsUsed(BlockOfPayload(grown)));

  const uint32_t tiny = ZORAlloc(three, 1);
  // One byte was asked for, but the payload has at least 6, and the copy goes by the payload, not
  // by the request.
  memset(BytesAt(tiny), 7, PayloadSize(tiny));
  const uint32_t bigger = ZORReAlloc(-1, tiny, 10);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(BytesAt(bigger)[i], 7) << "the whole old payload is copied";
}

TEST_F(Engine_, AFailedReallocationLeavesTheOldBlock) {
  const int32_t heap = Create(1024, 0);
  const uint32_t p = ZORAlloc(heap, 600);
  memset(BytesAt(p), 0x3C, 600);
  // With 600 bytes in use 1020 - 600 - 3 = 417 are free, so 700 cannot be served.
  EXPECT_EQ(ZORReAlloc(heap, p, 700), 0u);
  // The allocation step failed, so the old block's free was never reached.
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_ALLOC));
  EXPECT_TRUE(BlockIsUsed(BlockOfPayload(p)));
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(BytesAt(p)[i], 0x3C);
  TakeReports();
  EXPECT_EQ(ZORReAlloc(heap, 0, 10), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_INVALID_POINTER}})) << "null is 3, not 14";
  // An unused target number is refused with the same two reports that ZORAlloc gives for it.
  EXPECT_EQ(ZORReAlloc(7, p, 10), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{7, ZOR_ERR_INVALID_FREE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}));
  EXPECT_EQ(ZORReAlloc(32001, p, 10), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_BAD_HEAP_HANDLE}}));
}

TEST_F(Engine_, AFreedBlockIsNotReallocatedIntoItself) {
  const int32_t heap = Create(4096, 0);
  const uint32_t p = ZORAlloc(heap, 30);
  ZORAlloc(heap, 30);
  ZORFree(heap, p);
  TakeReports();
  // p's room is the best fit for the new block: taking it and then freeing
  // p would hand the caller a free block.
  EXPECT_EQ(ZORReAlloc(-1, p, 20), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_INVALID_POINTER}}));
  EXPECT_FALSE(BlockIsUsed(BlockOfPayload(p)));
  // The one block in use is the second of 30 bytes.
  EXPECT_EQ(DescUsedBlocks(FirstSegment(heap)), 1) << "nothing was taken";
}

TEST_F(Engine_, ReallocationOfNoBlockStartTakesAndCopiesNothing) {
  const int32_t heap = Create(4096, 0);
  const uint32_t d = FirstSegment(heap);
  const uint32_t used_before = DescUsedBlocks(d);
  // Byte 0 lies in the segment, so a segment is found for it, but no block's payload starts there.
  // The pointer is judged before a new block is taken.
  EXPECT_EQ(ZORReAlloc(heap, DescBase(d), 50), 0u);  // the segment's byte 0
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_INVALID_POINTER}}));
  EXPECT_EQ(DescUsedBlocks(d), used_before) << "nothing was taken";
}

// -------------------------------------------------------------- destruction

TEST_F(Engine_, DestructionRefusals) {
  // Heap 2 is the only one created, so 3 is a number within the table with no heap behind it.
  Create();
  struct Case {
    int32_t heap;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {0, {{0, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {1, {{1, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {3, {{3, ZOR_ERR_INVALID_FREE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {1000, {{1000, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {32001, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZORDestroyHeap(c.heap), 0) << c.heap;
    EXPECT_EQ(TakeReports(), c.reports) << c.heap;
  }
}

TEST_F(Engine_, DestroyingAHeapGivesEverySegmentBackWhateverItHolds) {
  const int32_t heap = Create(1024, HEAP_ATTR_GROW);
  for (int i = 0; i < 3; ++i) ZORAlloc(heap, 1000);
  // A lock count keeps an emptied segment from going back after a free, but it does not hold up a
  // destruction.
  SetLockCountAt(DescBase(FirstSegment(heap)), 5);
  const uint32_t root_used = DescUsedBlocks(FirstSegment(ROOT_HEAP));
  EXPECT_EQ(ZORDestroyHeap(heap), 1);
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_FREE));
  EXPECT_EQ(FirstSegment(heap), 0u);
  // Each of the three segments had one descriptor block in the root heap.
  EXPECT_EQ(DescUsedBlocks(FirstSegment(ROOT_HEAP)), root_used - 3) << "the descriptors were freed";
  int regions = 0;
  for (uint32_t e : Engine().region_registry.entries) regions += e != 0 && KeptRegionHolding(e) == 0 ? 1 : 0;
  EXPECT_EQ(regions, 2) << "only the root and buffer regions remain (or are kept for reuse)";
}

// ------------------------------------------------------------ other processes

TEST_F(Engine_, AnotherProgramReadsTheBlocksButCannotFreeThem) {
  const int32_t heap = Create();
  std::vector<uint32_t> blocks;
  for (const char* text : {"first block", "second, in the same segment", "third"}) {
    const uint32_t p = ZORAlloc(heap, 64);
    strcpy(reinterpret_cast<char*>(BytesAt(p)), text);
    blocks.push_back(p);
    // The reader is a separate process that gets the block's address as a plain number, so the
    // address must lead to the same bytes there.
    test::PeerProcess reader({ZOR_PEER_PATH, "expect", std::to_string(p), text});
    EXPECT_EQ(reader.Wait(), 0) << text;
  }
  test::PeerProcess freer({ZOR_PEER_PATH, "engine-free", std::to_string(blocks[0])});
  // The line holds the result 0 and the error 11. Engine state belongs to one process, even though
  // the blocks' memory can be read from both.
  EXPECT_EQ(freer.ReadLine(), "0 11") << "its engine has not started: no heaps of its own";
  EXPECT_EQ(freer.Wait(), 0);
  EXPECT_TRUE(BlockIsUsed(BlockOfPayload(blocks[0])));
  EXPECT_STREQ(reinterpret_cast<char*>(BytesAt(blocks[0])), "first block");
}

// Runs without the fixture, whose SetUp sets an option and would put the defaults in place before
// the first call.
TEST(EngineFirstCalls, DestroyBeforeAnyHeap) {
  test::TestArena arena;
  EXPECT_EQ(ZORDestroyHeap(2), 0);
  EXPECT_EQ(Engine().last_error, ZOR_ERR_ENGINE_NOT_STARTED) << "the very first call: validation still reads 0";
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);  // the defaults, validation on among them
  EXPECT_EQ(ZORDestroyHeap(2), 0);
  EXPECT_EQ(Engine().last_error, 0) << "with validation on nothing is reported";
}

}  // namespace
}  // namespace zavozi95
