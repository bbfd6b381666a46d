/*
 * Brings heaps into being: two system heaps at engine start, then user heaps on request. The root
 * heap comes first because the descriptors of later segments are allocated in it; the buffer heap
 * follows and supplies the statistics records of user heaps. A new segment is built unlinked, and
 * the caller then enters it in the heap table, the segment index and the chain tree. All of this
 * shares one heap table, in which a first segment of 0 marks a free entry.
 */
#include "heap/heap_table.h"

#include <initializer_list>

#include "frame/statistics.h"
#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/options.h"
#include "heap/allocation.h"
#include "heap/chain_tree.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/release.h"
#include "heap/segment_chain.h"
#include "heap/segment_index.h"
#include "heap/segment_reach.h"
#include "heap/segment_record.h"
#include "pages/region_registry.h"

namespace zavozi95 {

namespace {

// Writes a fresh descriptor for a segment of `bytes` at `base` and puts the
// segment's one free block into it.
void LaySegment(uint32_t d, uint32_t bytes, uint32_t region, uint32_t base, uint32_t far_base, uint8_t slots,
                uint16_t used_blocks) {
  OpenSegmentRecord(d, SegmentShape{base, bytes, region, far_base, slots, used_blocks});
  SetDescSettled(d, 0);
  SetDescLargestFree(d, 0);
  SetDescSizeUnits(d, static_cast<uint8_t>(bytes / kUnitBytes));
  SetDescUsedBlocks(d, used_blocks);
  SetDescRegion(d, region);
  SetDescBase(d, base);
  SetDescFarBase(d, far_base);
  SetDescNext(d, 0);
  SetDescSlotCount(d, slots);
  for (uint32_t i = 0; i < slots; ++i) SetSlot(d, i, 0, 0);
  SetFreeBound(d, 0);
}

// Leaves the page attributes and the walk cursor alone; NewHeap writes both before it puts a
// segment into an entry.
void ClearEntry(int32_t heap) {
  HeapTable& t = Heaps();
  SetEntrySegmentSize(t, heap, 0);
  SetEntryFirstSegment(t, heap, 0);
  SetEntryStats(t, heap, 0);
  SetEntryAttributes(t, heap, 0);
}

// Lays out the root segment by hand: its own descriptor at offset 4, its
// statistics record at offset 56, one free block from offset 100 on.
bool StartRootHeap() {
  HeapTable& t = Heaps();
  SetEntryPageAttributes(t, ROOT_HEAP, kPageAttributesFlagged);
  const uint32_t bytes = RoundToUnit(kRootSegmentRequest);
  uint32_t region = 0, base = 0, far_base = 0;
  if (!AllocateRegion(bytes, &region, &base, kPageAttributesFlagged, &far_base)) return false;
  SetLockCountAt(base, 0);
  // The lock count sits at the segment's base, so the one free block covers a byte less than the
  // segment.
  const uint32_t whole = InitFreeBlock(bytes - 1, base);
  // AllocateInHeap needs a root heap to take from, so these two blocks are cut by hand. Each split
  // keeps the front part in place and returns the rest: first the descriptor, then the record, and
  // the tail stays free.
  const uint32_t after_descriptor = SplitBlock(whole, kRootDescriptorSize);
  const uint32_t free_block = SplitBlock(after_descriptor, kHeapStatsBytes);
  const uint32_t descriptor = PayloadOf(whole);
  const uint32_t record = PayloadOf(after_descriptor);
  // The 2 counts the descriptor and the record as used. A count that starts too low would reach 0
  // while they are still needed, and 0 is what makes a free consider giving the segment back.
  LaySegment(descriptor, bytes, region, base, far_base, kRootSlotCount, 2);
  // The root segment's two blocks in use, laid by hand: its own descriptor
  // and the root heap's record.
  if (RecordChecking()) {
    SegmentRecord& record = *RecordOf(descriptor);
    RecordUsedBlock(record, kRootDescriptorBlock);
    RecordUsedBlock(record, kRootStatsBlock);
  }
  ExtendSegmentReach(descriptor, kRootFreeBlock + kSmallestRemainder);
  InsertFree(free_block, descriptor);
  SetEntrySegmentSize(t, ROOT_HEAP, static_cast<uint16_t>(kRootSegmentRequest));
  SetEntryFirstSegment(t, ROOT_HEAP, descriptor);
  IndexSegment(descriptor, ROOT_HEAP);
  ChainTreeLink(ROOT_HEAP, descriptor);
  SetEntryAttributes(t, ROOT_HEAP, kRootAttributes);
  SetEntryStats(t, ROOT_HEAP, record);
  ClearStatsRecord(record);
  return true;
}

// Gives back what a failed start took, so that nothing half made remains.
void UndoStart() {
  HeapTable& t = Heaps();
  // The buffer heap must go first: its descriptor lies in the root segment and is read here to
  // find its region.
  for (int32_t heap : {BUFFER_HEAP, ROOT_HEAP}) {
    const uint32_t d = EntryFirstSegment(t, heap);
    if (d != 0) ReleaseRegion(DescRegion(d), DescFarBase(d));
    ClearEntry(heap);
  }
  ClearSegmentIndex();
  ChainTreeClear();
}

}  // namespace

// The slow path of CheckHeapHandle, repeating its tests to choose the report. The range comes
// first, so that the table is read only at a valid index; a live number still gets 1.
int32_t RefuseHeapHandle(int32_t heap, int32_t minimum) {
  if (heap < minimum || heap >= kHeapCount) {
    ReportError(heap, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  if (EntryFirstSegment(Heaps(), heap) == 0) {
    ReportError(heap, ZOR_ERR_INVALID_FREE);
    return 0;
  }
  return 1;
}

uint32_t NewSegment(uint32_t size, uint16_t page_attributes) {
  // 65536 does not fit the 16 bits a segment size is kept in: it becomes 0,
  // which the page provider refuses.
  const uint32_t bytes = RoundToUnit(size) & 0xFFFF;
  uint32_t region = 0, base = 0, far_base = 0;
  if (!AllocateSegmentRegion(bytes, &region, &base, page_attributes, &far_base)) return 0;
  SetLockCountAt(base, 0);
  // The descriptor's size depends on the segment's, since it holds one slot for each size class
  // counted here.
  const uint32_t slots = SlotCountFor(bytes);
  const uint32_t d = AllocateInHeap(ROOT_HEAP, DescriptorRequestBytes(slots), ROOT_HEAP);
  if (d == 0) {
    // A region without a descriptor could never be found again: give it back.
    ReleaseRegion(region, far_base);
    ReportError(ROOT_HEAP, ZOR_ERR_MEMORY);
    return 0;
  }
  LaySegment(d, bytes, region, base, far_base, static_cast<uint8_t>(slots), 0);
  InsertFree(InitFreeBlock(bytes - 1, base), d);
  StartSegmentReach(d);
  return d;
}

int32_t StartEngine() {
  HeapTable& t = Heaps();
  for (int32_t heap = 0; heap < kHeapCount; ++heap) ClearEntry(heap);

  if (!StartRootHeap()) return 0;
  RecordSystemHeapCreated(ROOT_HEAP);
  ResetCounters();

  SetEntryPageAttributes(t, BUFFER_HEAP, kPageAttributesFlagged);
  const uint32_t buffer = NewSegment(kRootSegmentRequest, kPageAttributesFlagged);
  if (buffer == 0) {
    // The buffer heap's entry is still free at this point, so only the root region is given back.
    UndoStart();
    return 0;
  }
  SetEntryFirstSegment(t, BUFFER_HEAP, buffer);
  IndexSegment(buffer, BUFFER_HEAP);
  ChainTreeLink(BUFFER_HEAP, buffer);
  SetEntrySegmentSize(t, BUFFER_HEAP, static_cast<uint16_t>(kRootSegmentRequest));
  SetEntryAttributes(t, BUFFER_HEAP, kBufferAttributes);
  const uint32_t record = AllocateInHeap(ROOT_HEAP, kHeapStatsBytes, ROOT_HEAP);
  if (record == 0) {
    // Both heaps are in the table by now, so both regions go back.
    UndoStart();
    return 0;
  }
  SetEntryStats(t, BUFFER_HEAP, record);
  ClearStatsRecord(record);
  RecordSystemHeapCreated(BUFFER_HEAP);
  return 1;
}

int32_t NewHeap(uint32_t size, uint32_t attributes) {
  EngineState& e = Engine();
  if (!e.engine_started) {
    BeginOperation(ZOR_OP_MODE);
    if (!StartEngine()) {
      ReportError(-1, ZOR_ERR_ENGINE_START);
      return -1;
    }
    e.engine_started = 1;
  }
  // Tested after the start, so even a refused size of 0 leaves the engine running.
  if (size == 0) {
    ReportError(-1, ZOR_ERR_INVALID_SIZE);
    return -1;
  }
  // Drops bit 15, which the root heap's own attributes carry: 0x8013 is stored as 0x0013.
  attributes &= kStoredAttributeBits;
  HeapTable& t = Heaps();
  int32_t heap = ZOR_FIRST_USER_HEAP;
  while (heap <= ZOR_LAST_USER_HEAP && EntryFirstSegment(t, heap) != 0) ++heap;
  if (heap > ZOR_LAST_USER_HEAP) {
    ReportError(-1, ZOR_ERR_HEAP_TABLE_FULL);
    return -1;
  }
  SetEntryAttributes(t, heap, static_cast<uint16_t>(attributes));
  const uint16_t page_attributes = (attributes & HEAP_ATTR_PAGE_FLAG) != 0 ? kPageAttributesFlagged : kPageAttributes;
  SetEntryPageAttributes(t, heap, page_attributes);
  SetEntryWalkCursor(t, heap, 0);
  // The entry counts as free until its first segment is set, so a failure here needs no undoing.
  const uint32_t first = NewSegment(size, page_attributes);
  if (first == 0) {
    ReportError(-1, ZOR_ERR_MEMORY);
    return -1;
  }
  SetEntryFirstSegment(t, heap, first);
  IndexSegment(first, heap);
  ChainTreeLink(heap, first);
  SetEntrySegmentSize(t, heap, static_cast<uint16_t>(size));
  const uint32_t record = AllocateInHeap(BUFFER_HEAP, kHeapStatsBytes, BUFFER_HEAP);
  // Stored before the test, so that on failure ReleaseHeap reads 0 and frees no record. It can
  // find the segment because the entry and the index were filled above.
  SetEntryStats(t, heap, record);
  if (record == 0) {
    ReleaseHeap(heap, ZOR_FIRST_USER_HEAP);
    ReportError(-1, ZOR_ERR_MEMORY);
    return -1;
  }
  ClearStatsRecord(record);
  return heap;
}

}  // namespace zavozi95

namespace zavozi95 {

// NewHeap does not count the heap itself; only a successful creation is recorded here.
int32_t CreateNumberedHeap(uint32_t segment_size, uint32_t attributes) {
  const int32_t heap = NewHeap(segment_size, attributes);
  if (heap != -1) RecordHeapCreated(heap);
  return heap;
}

}  // namespace zavozi95
