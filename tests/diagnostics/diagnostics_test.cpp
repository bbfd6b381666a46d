// Statistics and ZORQuery, the segment services, and the conversions between
// flat addresses and far pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/engine_state.h"
#include "heap/engine_fixture.h"
#include "heap/format.h"
#include "pagelode/arena_layout.h"
#include "pagelode/selectors.h"
#include "support/peer_process.h"

// Histogram entries compare and print by their two fields.
inline bool operator==(const ZORSizeCount& a, const ZORSizeCount& b) { return a.size == b.size && a.count == b.count; }
// GoogleTest finds this through the type's own namespace, so a failed vector comparison shows
// entries such as {40, 1} instead of raw bytes.
inline void PrintTo(const ZORSizeCount& e, std::ostream* os) { *os << "{" << e.size << ", " << e.count << "}"; }

namespace zavozi95 {
namespace {

using test::Report;

// Both helpers fill their buffers with a marker before calling ZORQuery. A test can then tell an
// answer of zero from a query that wrote nothing.
class Diagnostics : public test::EngineFixture {
 protected:
  // Returns what the query wrote, or 0xDEADBEEF when it wrote nothing. The call's own return value
  // goes to result if one is given. There is room for a single 32-bit answer, so codes that fill a
  // table or a struct must not come through here.
  static uint32_t Query(int32_t heap, uint32_t code, int32_t* result = nullptr) {
    uint32_t answer = 0xDEADBEEF;
    const int32_t r = ZORQuery(heap, code, &answer);
    if (result != nullptr) *result = r;
    return answer;
  }
  static std::vector<ZORSizeCount> Histogram(int32_t heap, uint32_t code, size_t entries) {
    // The buffer has the full ZOR_HISTOGRAM_ENTRIES whatever the test asks for, because the query
    // is not told how many entries the caller wants. The cut to the requested length comes
    // afterwards.
    std::vector<ZORSizeCount> table(ZOR_HISTOGRAM_ENTRIES, ZORSizeCount{0xEEEE, 0xEEEE});
    ZORQuery(heap, code, table.data());
    table.resize(entries);
    return table;
  }
};


// ---------------------------------------------------------------- ZORQuery

TEST_F(Diagnostics, WithoutStatisticsCountsReadZeroAndTheStructureStillAnswers) {
  const int32_t heap = Create(4096, 0);
  ZORAlloc(heap, 100);
  ZORAlloc(heap, 100);
  int32_t result = -1;
  // Codes below 16384 are asked for the whole process with heap -1, and those from 16384 up are
  // asked of this heap. Each reads zero while the call itself also returns 0, as statistics are
  // off.
  for (uint32_t code : {5u, 7u, 18u, 34u, 50u, 52u, 81u, 16385u, 16433u, 16465u}) {
    EXPECT_EQ(Query(code >= 16384 ? heap : -1, code, &result), 0u) << code;
    EXPECT_EQ(result, 0) << code;
  }
  // The block and segment figures are right although no event was counted, so they do not depend
  // on the statistics option.
  EXPECT_EQ(Query(-1, ZOR_QUERY_ALLOCATED_BLOCKS, &result), 2u);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Query(-1, ZOR_QUERY_SEGMENTS), 1u);
  EXPECT_EQ(Query(-1, ZOR_QUERY_SEGMENT_BYTES), 4096u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_ALLOCATED_BLOCKS), 2u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_SEGMENTS), 1u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_SEGMENT_BYTES), 4096u);
}

TEST_F(Diagnostics, EventsAreCountedWhileStatisticsAreOn) {
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_STATISTICS, 1), 1);
  // The heap is small enough that one 1000-byte block nearly fills a 1024-byte segment. The second
  // allocation therefore has to compact first and then add a segment, which gives the counts of 1
  // compaction and 2 segment adds below.
  const int32_t heap = Create(1024, HEAP_ATTR_GROW);
  int32_t result = 0;
  EXPECT_EQ(Query(-1, ZOR_QUERY_CREATE_COUNT, &result), 1u);
  EXPECT_EQ(result, 1) << "ZORQuery answers whether statistics are on";
  EXPECT_EQ(Query(-1, ZOR_QUERY_SEGMENT_ADD_COUNT), 1u) << "the first segment counts";
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_SEGMENTS), 1u);
  const uint32_t a = ZORAlloc(heap, 1000);
  const uint32_t b = ZORAlloc(heap, 1000);  // a second segment, after a compaction
  EXPECT_EQ(Query(-1, ZOR_QUERY_ALLOC_COUNT), 2u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_ALLOC_COUNT), 2u);
  EXPECT_EQ(Query(-1, ZOR_QUERY_SEGMENT_ADD_COUNT), 2u);
  EXPECT_EQ(Query(-1, ZOR_QUERY_COMPACTION_COUNT), 1u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_COMPACTION_COUNT), 1u);
  ZORFree(heap, b);  // empties the second segment: released
  EXPECT_EQ(Query(-1, ZOR_QUERY_FREE_COUNT), 1u) << "the descriptor's free is the root heap's, not counted here";
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_FREE_COUNT), 1u);
  EXPECT_EQ(Query(-1, ZOR_QUERY_SEGMENT_RELEASE_COUNT), 1u);
  // The free of a happens while counting is off, so the count stays at the 1 left by b. Switching
  // back on then clears it, and the later destroy is counted from zero.
  ZORSetOption(ZOR_OPTION_STATISTICS, 0);
  ZORFree(heap, a);
  EXPECT_EQ(Query(-1, ZOR_QUERY_FREE_COUNT), 1u) << "frozen while off";
  ZORSetOption(ZOR_OPTION_STATISTICS, 1);
  EXPECT_EQ(Query(-1, ZOR_QUERY_FREE_COUNT), 0u) << "turning statistics on resets the counters";
  ZORDestroyHeap(heap);
  EXPECT_EQ(Query(-1, ZOR_QUERY_DESTROY_COUNT), 1u);
  // These codes read zero even with statistics on and after events of several kinds have happened.
  // The heap codes are checked on a new heap because the first one is gone by then.
  for (uint32_t code : {4u, 6u, 17u, 33u, 49u, 51u, 82u}) EXPECT_EQ(Query(-1, code), 0u) << "stamp " << code;
  const int32_t other = Create();
  ZORAlloc(other, 10);
  for (uint32_t code : {16386u, 16401u, 16434u, 16466u}) EXPECT_EQ(Query(other, code), 0u) << "stamp " << code;
  EXPECT_EQ(Query(-1, ZOR_QUERY_SEGMENTS), Query(-1, ZOR_QUERY_SEGMENTS_AGAIN));
}

TEST_F(Diagnostics, AFreshHeapsFiguresAndHistograms) {
  const int32_t heap = Create(4096, 0);
  // A new heap is one free block. Of the 4096 bytes, one is the lock byte and three are the
  // block's header, which leaves the 4092 expected in the free histogram.
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_ALLOCATED_BLOCKS), 0u);
  EXPECT_EQ(Histogram(heap, ZOR_QUERY_HEAP_FREE_HISTOGRAM, 2),
            (std::vector<ZORSizeCount>{{4092, 1}, {0xEEEE, 0xEEEE}}))
      << "entries past the answer keep what the caller put there";
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_FREE_SIZES), 1u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_BYTES_LESS_TRAILING), 4u) << "the lock byte and one header";
  // The totals fill a struct, so this calls ZORQuery directly: Query has space for one 32-bit
  // value.
  ZORHeapTotals totals{};
  ZORQuery(heap, ZOR_QUERY_HEAP_TOTALS, &totals);
  EXPECT_EQ(totals.allocated_blocks, 0u);
  EXPECT_EQ(totals.segments, 1u);
  EXPECT_EQ(totals.segment_bytes, 4096u);

  // The sizes are allocated out of order to show that the histogram is sorted by size and merges
  // equal ones: 100, 40, 100, 100 becomes {40, 1}, {100, 3}, which is two distinct sizes.
  for (uint32_t size : {100u, 40u, 100u, 100u}) ZORAlloc(heap, size);
  EXPECT_EQ(Histogram(heap, ZOR_QUERY_HEAP_USED_HISTOGRAM, 2), (std::vector<ZORSizeCount>{{40, 1}, {100, 3}}));
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_USED_SIZES), 2u);
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_FREE)) << "the working array was freed";
  EXPECT_EQ(LastError().last_error, 0);
}

TEST_F(Diagnostics, AHeapWithoutSegmentsAnswersZeroes) {
  const int32_t heap = Create(4096, 0);
  // Freeing the heap's one block releases its segment as well, so the heap stays valid but has no
  // segments for the queries below to look at.
  ZORFree(heap, ZORAlloc(heap, 10));
  for (uint32_t code : {16387u, 16449u, 16529u, 16513u, 16547u, 16548u}) {
    int32_t result = -1;
    EXPECT_EQ(Query(heap, code, &result), 0u) << code;
  }
  EXPECT_TRUE(TakeReports().empty()) << "a live, empty heap passes the test";
}

TEST_F(Diagnostics, TheHistogramKeepsTheFirst221DistinctSizes) {
  const int32_t heap = Create(65000, HEAP_ATTR_GROW);
  // The sizes run from 10 to 239, which is 230 distinct ones. With room for 221, the table ends at
  // 230, and the nine sizes from 231 to 239 are left out without an error.
  for (uint32_t size = 10; size < 10 + 230; ++size) ASSERT_NE(ZORAlloc(heap, size), 0u);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_USED_SIZES), 221u);
  const std::vector<ZORSizeCount> table = Histogram(heap, ZOR_QUERY_HEAP_USED_HISTOGRAM, 221);
  for (uint32_t i = 0; i < 221; ++i) EXPECT_EQ(table[i].size, 10 + i) << i;
}

TEST_F(Diagnostics, ADamagedBlockStopsTheHistogram) {
  const int32_t heap = Create(4096, 0);
  ZORAlloc(heap, 30);
  const uint32_t p = ZORAlloc(heap, 50);
  // The damage is put in the second block, so the walk meets one good block before it. That is why
  // the histogram further down still holds {30, 1} while the count of sizes answers 0.
  SetBlockTag(BlockOfPayload(p), 0x03);
  EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_USED_SIZES), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
  // The recorded node is the payload address, the same value ZORAlloc returned, and not the
  // address of the block's header.
  EXPECT_EQ(Engine().offending_node, p);
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_FREE));
  EXPECT_EQ(LastError().last_error, 0) << "the working array's free came after the report";
  EXPECT_EQ(Histogram(heap, ZOR_QUERY_HEAP_USED_HISTOGRAM, 2), (std::vector<ZORSizeCount>{{30, 1}, {0xEEEE, 0xEEEE}}));
  // The histogram query above ran into the damaged block again. The tag is cleared and the new
  // report is dropped, so the test leaves neither behind.
  SetBlockTag(BlockOfPayload(p), 0x00);
  TakeReports();
}

TEST_F(Diagnostics, HeapNumbersAndCodesThatAreNotAnswered) {
  Create();
  // A process-wide code ignores the heap argument, so even a number that names no heap gets the
  // normal answer.
  for (int32_t heap : {-1, 0, 1000}) EXPECT_EQ(Query(heap, ZOR_QUERY_SEGMENTS), 1u) << heap;
  // Heap codes are refused for numbers 0 and 1, which are the root and buffer heaps, as well as
  // for numbers with no heap behind them. The report carries heap -1, not the number that was
  // passed.
  for (int32_t heap : {0, 1, 1000, -1, 3}) {
    EXPECT_EQ(Query(heap, ZOR_QUERY_HEAP_SEGMENTS), 0xDEADBEEFu) << heap << ": nothing written";
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_BAD_HEAP_HANDLE}})) << heap;
  }
  int32_t result = -1;
  // An unknown code is passed over quietly: nothing is written and nothing is reported. The return
  // value still only tells whether statistics are on, so it cannot be used to detect a bad code.
  EXPECT_EQ(Query(-1, 8, &result), 0xDEADBEEFu);
  EXPECT_EQ(Query(2, 16388, &result), 0xDEADBEEFu);
  EXPECT_EQ(result, 0) << "statistics are off";
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(Diagnostics, DirectModeRefusesEveryQuery) {
  ZORSetOption(ZOR_OPTION_DIRECT_MODE, 1);
  // The codes cover both process-wide and heap queries. Code 18 is answered in the normal mode, so
  // here it is the mode that refuses it.
  for (uint32_t code : {3u, 18u, 16387u}) {
    EXPECT_EQ(Query(2, code), 0xDEADBEEFu);
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_DEBUG_ONLY}}));
  }
}

// -------------------------------------------------------- segment services

TEST_F(Diagnostics, TheWalkGoesNewestFirstAndStaysAtItsEnd) {
  // Two 1000-byte blocks cannot share a 1024-byte segment, so the chain gets exactly two segments
  // for the walk to visit.
  const int32_t heap = Create(1024, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
  ZORAlloc(heap, 1000);
  ZORAlloc(heap, 1000);
  const std::vector<uint32_t> chain = Segments(heap);
  ASSERT_EQ(chain.size(), 2u);
  // A segment handle has the heap number in its upper half and the low 16 bits of the descriptor's
  // address in its lower half. Heap 2 with a descriptor at 0x00051234 gives 0x00021234.
  auto handle = [&](uint32_t d) { return (static_cast<uint32_t>(heap) << 16) | (d & 0xFFFF); };
  // The second argument steers the walk: 1 starts again at the newest segment, while 0 moves on
  // from the last one returned. Once the end is reached, further calls keep answering 0 until a
  // restart.
  EXPECT_EQ(ZORNextSegment(heap, 1), handle(chain[0]));
  EXPECT_EQ(ZORNextSegment(heap, 0), handle(chain[1]));
  EXPECT_EQ(ZORNextSegment(heap, 0), 0u);
  EXPECT_EQ(ZORNextSegment(heap, 2), 0u) << "only 1 restarts";
  EXPECT_EQ(ZORNextSegment(heap, 1), handle(chain[0]));
  // Ten bytes fit in the space that a 1000-byte block leaves in its segment. No segment is added,
  // so chain[0] is still the newest when the walk starts over.
  ZORAlloc(heap, 10);
  EXPECT_EQ(ZORNextSegment(heap, 0), handle(chain[0])) << "an allocation restarts the walk";
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_NEXT_SEGMENT));
}

TEST_F(Diagnostics, TheWalkOfAnEmptyOrMissingHeapEndsAtOnce) {
  const int32_t heap = Create(4096, HEAP_ATTR_VIRTUAL);
  ZORFree(heap, ZORAlloc(heap, 10));
  // An emptied heap is a normal end of the walk and gives no report. The two reports expected
  // below both come from heap 7, which does not exist: one names the heap, the other carries -1.
  EXPECT_EQ(ZORNextSegment(heap, 0), 0u);
  EXPECT_EQ(ZORNextSegment(7, 0), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{7, ZOR_ERR_INVALID_FREE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}));

  // A walk cursor left behind by a destroyed heap is not followed.
  const int32_t gone = Create(1024, HEAP_ATTR_VIRTUAL | HEAP_ATTR_GROW);
  ZORAlloc(gone, 1000);
  ZORAlloc(gone, 1000);
  // This leaves the walk standing on a segment of the heap that is destroyed next.
  ASSERT_NE(ZORNextSegment(gone, 1), 0u);
  ZORDestroyHeap(gone);
  // With validation on, the heap number would be refused before the old cursor was looked at.
  // Switching it off lets the call get that far, and it must end with 0 and no report. The table
  // bound is still checked, as the call with 70000 shows.
  ZORSetOption(ZOR_OPTION_VALIDATION, 0);
  EXPECT_EQ(ZORNextSegment(gone, 0), 0u);
  EXPECT_EQ(ZORNextSegment(70000, 0), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_BAD_HEAP_HANDLE}})) << "outside the table";
}

TEST_F(Diagnostics, LocksSaturateAndInfoDescribesTheSegment) {
  const int32_t heap = Create(250 * 256, HEAP_ATTR_VIRTUAL);
  const uint32_t handle = ZORNextSegment(heap, 1);
  const uint32_t d = FirstSegment(heap);
  // The count stops at 255 and does not wrap: a wrapping byte would show 300 - 256 = 44. The 45
  // extra locks are lost, so 255 unlocks bring it to zero and one more leaves it there.
  for (int i = 0; i < 300; ++i) ZORLockSegment(handle);
  EXPECT_EQ(ZORGetSegmentLock(handle), 255);
  for (int i = 0; i < 255; ++i) ZORUnlockSegment(handle);
  EXPECT_EQ(ZORUnlockSegment(handle), 0);
  ZORLockSegment(handle);
  ZORSegmentInfo info;  // packed: fields past offset 24 are read by value, never bound to a reference
  // The fill pattern makes a field that the call leaves out show up as 0xAA bytes instead of a
  // believable zero.
  memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(ZORGetSegmentInfo(handle, &info), 1);
  EXPECT_EQ(info.handle, handle);
  // The limit is the last valid offset, not the size: 250 * 256 is 64000, so 63999 is expected.
  EXPECT_EQ(info.limit, 250u * 256 - 1);
  // The first block starts one byte after the base because the segment's lock byte comes first.
  EXPECT_EQ(info.first_block, DescBase(d) + 1);
  EXPECT_EQ(info.descriptor_size, PayloadSize(d));
  EXPECT_EQ(info.descriptor, d);
  EXPECT_EQ(info.used_blocks, 0u);
  EXPECT_EQ(info.lock_count, 1);
  EXPECT_EQ(uint32_t{info.heap_attributes}, static_cast<uint32_t>(HEAP_ATTR_VIRTUAL));
  EXPECT_EQ(uint32_t{info.handle_copy}, handle);
  EXPECT_EQ(uint32_t{info.descriptor_copy}, d);
  ZORUnlockSegment(handle);
}

TEST_F(Diagnostics, ResetDiscardsEveryBlockAndKeepsTheLock) {
  const int32_t heap = Create(4096, HEAP_ATTR_VIRTUAL);
  for (int i = 0; i < 5; ++i) ZORAlloc(heap, 100);
  const uint32_t handle = ZORNextSegment(heap, 1);
  // The lock is taken before the reset, which shows both that a locked segment can be reset and
  // that its count survives.
  ZORLockSegment(handle);
  EXPECT_EQ(ZORResetSegment(handle), 1);
  ZORSegmentInfo info{};
  ZORGetSegmentInfo(handle, &info);
  EXPECT_EQ(info.used_blocks, 0u);
  EXPECT_EQ(info.lock_count, 1);
  const SegmentCheck c = CheckSegment(FirstSegment(heap));
  // The five blocks are merged into one free block that covers the segment again, 4096 less the
  // lock byte and a three-byte header.
  EXPECT_EQ(c.free_blocks, 1u);
  EXPECT_EQ(BlockSize(DescBase(FirstSegment(heap)) + 1), 4096 - 4);
  ZORUnlockSegment(handle);
}

TEST_F(Diagnostics, SegmentServicesRefuseWhatTheyCannotServeAndWriteNothing) {
  const int32_t plain = Create(4096, 0);
  const int32_t virtual_heap = Create(4096, HEAP_ATTR_VIRTUAL);
  // This handle is well formed and names a real segment. Only the missing HEAP_ATTR_VIRTUAL makes
  // the services refuse it.
  const uint32_t plain_handle = (static_cast<uint32_t>(plain) << 16) | (FirstSegment(plain) & 0xFFFF);
  const uint32_t no_segment = (static_cast<uint32_t>(virtual_heap) << 16) | 0x1234;
  // Each case lists the reports that one call makes, in order. Some refusals make two: first one
  // for the heap number, then the general bad-handle report.
  struct Case {
    const char* what;
    uint32_t handle;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"not a virtual heap", plain_handle, {{-1, ZOR_ERR_NOT_VIRTUAL}}},
      {"names no segment", no_segment, {{-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {"the root heap", 0x00000004u, {{0, ZOR_ERR_BAD_HEAP_HANDLE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
      {"a free entry", 0x00090004u, {{9, ZOR_ERR_INVALID_FREE}, {-1, ZOR_ERR_BAD_HEAP_HANDLE}}},
  };
  for (const Case& c : cases) {
    ZORSegmentInfo info;
    memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(ZORGetSegmentInfo(c.handle, &info), 0) << c.what;
    EXPECT_EQ(info.handle, 0xAAAAAAAAu) << c.what << ": nothing written";
    EXPECT_EQ(ZORLockSegment(c.handle), -1) << c.what;
    EXPECT_EQ(ZORUnlockSegment(c.handle), -1) << c.what;
    EXPECT_EQ(ZORGetSegmentLock(c.handle), -1) << c.what;
    EXPECT_EQ(ZORResetSegment(c.handle), 0) << c.what;
    const std::vector<Report> reports = TakeReports();
    // All five calls of a case must report the same thing, so the collected list is compared in
    // slices of the case's length. For the root heap that is ten reports, taken as five pairs.
    for (size_t i = 0; i < reports.size(); i += c.reports.size()) {
      EXPECT_EQ(std::vector<Report>(reports.begin() + i, reports.begin() + i + c.reports.size()), c.reports) << c.what;
    }
  }
  // The refused lock and unlock calls did not touch the plain heap's segment.
  EXPECT_EQ(SegmentLockCount(FirstSegment(plain)), 0);
  // The virtual-heap rule belongs to validation and goes away with it. The heap index is checked
  // against the table either way, which the handle with index 0xFFFF shows.
  ZORSetOption(ZOR_OPTION_VALIDATION, 0);
  EXPECT_EQ(ZORLockSegment(plain_handle), 1) << "without validation any heap is served";
  EXPECT_EQ(ZORUnlockSegment(plain_handle), 0);
  EXPECT_EQ(ZORGetSegmentLock(0xFFFF0000u), -1) << "a heap index outside the table";
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_BAD_HEAP_HANDLE}}));
}

// -------------------------------------------------------------- far pointers

TEST_F(Diagnostics, FlatAndFarConvertBothWaysOverTheWholeSegment) {
  const int32_t heap = Create(4096, 0);
  const uint32_t d = FirstSegment(heap);
  const uint32_t base = DescBase(d);
  const uint32_t far_base = DescFarBase(d);
  ASSERT_NE(far_base, 0u);
  // The low half of a far base is zero, so adding an offset of up to 65535 cannot change the
  // selector in the upper half. The conversions below rely on this plain addition.
  ASSERT_EQ(far_base & 0xFFFF, 0u);
  // Offset 4096 is one past the last byte and still converts, as an end pointer would. The first
  // refused offset is 4097, tested below. Heap -1 searches for the segment by address, and naming
  // the heap gives the same result.
  for (uint32_t offset : {0u, 4u, 300u, 4096u}) {
    EXPECT_EQ(ZORFlatToFar(-1, base + offset), far_base + offset) << offset;
    EXPECT_EQ(ZORFlatToFar(heap, base + offset), far_base + offset) << offset;
    EXPECT_EQ(ZORFarToFlat(-1, far_base + offset), base + offset) << offset;
  }
  EXPECT_EQ(LastError().last_operation, static_cast<uint32_t>(ZOR_OP_FREE));
  EXPECT_TRUE(TakeReports().empty());
  // The conversions run while this array is being initialized. Braced initializers are evaluated
  // from left to right, so the reports queue up in the order of the entries and can be matched by
  // index.
  const struct {
    const char* what;
    uint32_t result;
    Report report;
  } failures[] = {
      {"flat 0", ZORFlatToFar(-1, 0), {-1, ZOR_ERR_NULL_POINTER}},
      {"flat past the segment", ZORFlatToFar(heap, base + 4097), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
      {"flat, heap above 32000", ZORFlatToFar(32001, base), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
      {"flat, another heap", ZORFlatToFar(BUFFER_HEAP, base), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
      {"flat, no such heap", ZORFlatToFar(5000, base), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
      {"far 0", ZORFarToFlat(-1, 0), {-1, ZOR_ERR_NULL_POINTER}},
      {"far with selector 0", ZORFarToFlat(-1, 0x1234), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
      {"far of no segment", ZORFarToFlat(-1, 0xFFF70000u), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
      {"far, heap above 32000", ZORFarToFlat(40000, far_base), {-1, ZOR_ERR_BAD_HEAP_HANDLE}},
  };
  const std::vector<Report> reports = TakeReports();
  // Exactly one report per failed conversion is required before the loop, which indexes both lists
  // with i.
  ASSERT_EQ(reports.size(), std::size(failures));
  for (size_t i = 0; i < std::size(failures); ++i) {
    EXPECT_EQ(failures[i].result, 0u) << failures[i].what;
    EXPECT_EQ(reports[i], failures[i].report) << failures[i].what;
  }
}

// Room for more one-page regions than there are selectors.
class DiagnosticsWithoutSelectors : public test::EngineFixture {
 protected:
  DiagnosticsWithoutSelectors() : EngineFixture("128M") {}
};

TEST_F(DiagnosticsWithoutSelectors, ASegmentMadeWhenNoSelectorWasLeftHasNoFarForm) {
  // Page blocks take one selector each until none is left: a page block's
  // region begins with its far base, 0 when it got no selector.
  bool exhausted = false;
  // The loop may run once more than there are selector entries, so the last block must go without
  // one even if all the others were free at the start.
  for (uint32_t i = 0; i <= pagelode::kSelectorEntries && !exhausted; ++i) {
    const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 1);
    // Running out of selectors does not fail the allocation. The block is usable by its flat
    // address, and only the far base stored in front of it is 0.
    ASSERT_NE(block, 0u) << i;
    exhausted = LoadU32(BytesAt(block - 4)) == 0;
  }
  ASSERT_TRUE(exhausted);
  const int32_t heap = Create(4096);
  const uint32_t p = ZORAlloc(heap, 10);
  ASSERT_NE(p, 0u);
  // Reports from the setup are dropped, so that the check at the end sees the two conversions
  // alone.
  TakeReports();
  // The address is valid and its segment is found, but there is no selector to build a far pointer
  // from. The error is therefore ZOR_ERR_MEMORY and not a bad handle.
  EXPECT_EQ(ZORFlatToFar(heap, p), 0u);
  EXPECT_EQ(ZORFlatToFar(-1, p), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_MEMORY}, {-1, ZOR_ERR_MEMORY}}));
}

TEST_F(Diagnostics, AFarPointerReadsTheBlockThroughASegmentRegisterHereAndElsewhere) {
  if (!pagelode::DescriptorsUsable()) {
    GTEST_SKIP() << "this kernel does not let a process change its local descriptor table";
  }
  const int32_t heap = Create(65000, 0);
  // The large first block pushes the second beyond offset 30000. A conversion that lost the offset
  // would then read the wrong bytes, where a block near the base could hide the mistake.
  ZORAlloc(heap, 30000);
  const uint32_t p = ZORAlloc(heap, 64);
  strcpy(reinterpret_cast<char*>(BytesAt(p)), "through a selector");
  const uint32_t far = ZORFlatToFar(heap, p);
  ASSERT_GT(far & 0xFFFF, 30000u);
  for (uint32_t i = 0; i < strlen("through a selector"); ++i) {
    uint8_t byte = 0;
    // The upper half of the far pointer is loaded as the selector and the lower half is the
    // offset. Each byte is compared with the one at the flat address, so both routes must reach
    // the same memory.
    ASSERT_TRUE(pagelode::ReadThroughSelector(static_cast<uint16_t>(far >> 16), static_cast<uint16_t>((far & 0xFFFF) + i), &byte));
    EXPECT_EQ(byte, BytesAt(p)[i]);
  }
  // The peer gets the far pointer as a decimal number and the expected text. Descriptor tables
  // belong to a process, so its success depends on the peer setting up its own entries.
  test::PeerProcess reader({ZOR_PEER_PATH, "expect-far", std::to_string(far), "through a selector"});
  EXPECT_EQ(reader.Wait(), 0) << "a second process installs the live selectors and reads the same bytes";
}

}  // namespace
}  // namespace zavozi95
