#include "diagnostics/segment_services.h"

#include <cstring>

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/heap_table.h"
#include "heap/release.h"
#include "heap/segment_chain.h"
#include "heap/segment_index.h"
#include "heap/segment_record.h"
#include "platform/byte_order.h"

namespace zavozi95 {

namespace {

constexpr int32_t kLockFailed = -1;
constexpr uint8_t kLargestLockCount = 255;

uint32_t HandleOf(int32_t heap, uint32_t descriptor) {
  return ((static_cast<uint32_t>(heap) & 0xFFFF) << 16) | (descriptor & 0xFFFF);
}

int32_t HeapOfHandle(uint32_t handle) { return static_cast<int32_t>(handle >> 16); }

// The heap checks every segment service starts with. With validation off a
// number outside the table still names no heap: the table is never read
// outside its 1000 entries.
bool HeapAcceptedForServices(int32_t heap) {
  if (Engine().opt_validation) {
    if (!CheckHeapHandle(heap, ZOR_FIRST_USER_HEAP)) {
      ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
      return false;
    }
    if (!HeapIsVirtual(heap)) {
      ReportError(-1, ZOR_ERR_NOT_VIRTUAL);
      return false;
    }
  } else if (heap < 0 || heap >= kHeapCount) {
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return false;
  }
  return true;
}

// The common entry of the services that take a handle: the descriptor it
// names, or 0 after a report.
uint32_t SegmentOfHandle(uint32_t handle, uint32_t operation) {
  BeginOperation(operation);
  const int32_t heap = HeapOfHandle(handle);
  if (!HeapAcceptedForServices(heap)) return 0;
  const uint32_t d = FindSegment(heap, handle);
  if (d == 0) ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
  return d;
}

// The common steps of both conversions: a heap number above 32000 is
// refused, and a value that names no segment is error 14 when it is 0,
// else 4. Answers the segment `find` found, or 0.
template <typename Find>
uint32_t ConversionSegment(int32_t heap, uint32_t value, Find find) {
  BeginOperation(ZOR_OP_FREE);
  if (heap > kLargestEngineHeapNumber) {
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  int32_t found = heap;
  const uint32_t d = find(&found);
  if (d == 0) ReportError(-1, value == 0 ? ZOR_ERR_NULL_POINTER : ZOR_ERR_BAD_HEAP_HANDLE);
  return d;
}

// The far base is this process's record of the segment's alias, not the
// descriptor's copy, which another process could have rewritten.
uint32_t FarOfChain(int32_t heap, uint32_t key) {
  uint32_t found = 0;
  ForEachSegment(heap, [&](uint32_t d) {
    if (KnownSegmentOf(d)->far_base != key) return true;
    found = d;
    return false;
  });
  return found;
}

}  // namespace

uint32_t FindSegment(int32_t heap, uint32_t handle) {
  if (!HeapIsLive(heap)) return 0;
  uint32_t found = 0;
  ForEachSegment(heap, [&](uint32_t d) {
    if ((d & 0xFFFF) != (handle & 0xFFFF)) return true;
    found = d;
    return false;
  });
  return found;
}

uint32_t SegmentOfFar(int32_t* heap, uint32_t key) {
  if (!Engine().engine_started || key == 0) return 0;
  if (*heap == -1) {
    for (int32_t i = 0; i < kHeapCount; ++i) {
      if (EntryFirstSegment(Heaps(), i) == 0) continue;
      *heap = i;
      if (const uint32_t d = FarOfChain(i, key); d != 0) return d;
    }
    return 0;
  }
  return HeapIsLive(*heap) ? FarOfChain(*heap, key) : 0;
}

int32_t EmptySegment(uint32_t d) {
  const uint32_t bytes = UnitsToBytes(DescSizeUnits(d));
  const uint32_t block = InitFreeBlock(bytes - 1, DescBase(d));
  // The record holds no block until the insertion enters the one free block.
  if (SegmentRecord* record = RecordOf(d)) ClearBlockMap(*record);
  SetDescUsedBlocks(d, 0);
  SetDescSettled(d, 0);
  for (uint32_t i = 0; i < DescSlotCount(d); ++i) SetSlot(d, i, 0, 0);
  SetFreeBound(d, 0);
  InsertFree(block, d);
  return 1;
}

}  // namespace zavozi95

namespace zavozi95 {

ZORSegmentHandle ServeNextSegment(int32_t heap, int32_t restart) {
  BeginOperation(ZOR_OP_NEXT_SEGMENT);
  if (!HeapAcceptedForServices(heap)) return 0;
  HeapTable& t = Heaps();
  // A table entry that holds no heap ends the walk: a cursor a destroyed
  // heap left behind names a descriptor that is gone.
  if (EntryFirstSegment(t, heap) == 0) return 0;
  if (restart == 1) SetEntryWalkCursor(t, heap, 0);
  const uint32_t root_base = RootBase();
  const uint32_t cursor = EntryWalkCursor(t, heap);
  if (cursor == 0) {
    const uint32_t first = EntryFirstSegment(t, heap);
    if (EndsChain(first, root_base) || !DescriptorIsSound(heap, first)) return 0;
    SetEntryWalkCursor(t, heap, first);
    Engine().segment_walk_steps[heap] = 1;
    return HandleOf(heap, first);
  }
  const uint32_t next = NextDescriptor(cursor, root_base);
  if (EndsChain(next, root_base)) return 0;
  // A chain that leads back into itself would hand out its segments for
  // ever: a walk that has gone past as many segments as the heap has, like a
  // link to what is no segment of the heap, is damage.
  uint16_t& steps = Engine().segment_walk_steps[heap];
  if (next == cursor || steps >= IndexedSegmentCount(heap)) {
    ReportDamagedDescriptor(heap, next);
    return 0;
  }
  if (!DescriptorIsSound(heap, next)) return 0;
  ++steps;
  SetEntryWalkCursor(t, heap, next);
  return HandleOf(heap, next);
}

int32_t ServeGetSegmentInfo(ZORSegmentHandle handle, ZORSegmentInfo* out) {
  const uint32_t d = SegmentOfHandle(handle, ZOR_OP_GET_SEGMENT_INFO);
  if (d == 0) return 0;
  if (out == nullptr) {
    ReportError(-1, ZOR_ERR_NULL_POINTER);
    return 0;
  }
  uint8_t record[sizeof(ZORSegmentInfo)];
  StoreU32(record + 0, handle);
  StoreU32(record + 4, UnitsToBytes(DescSizeUnits(d)) - 1u);
  StoreU32(record + 8, DescBase(d) + kFirstBlockOffset);
  StoreU32(record + 12, PayloadSize(d));
  StoreU32(record + 16, d);
  StoreU32(record + 20, DescUsedBlocks(d));
  record[24] = SegmentLockCount(d);
  StoreU32(record + 25, EntryAttributes(Heaps(), HeapOfHandle(handle)));
  StoreU32(record + 29, handle);
  StoreU32(record + 33, d);
  static_assert(sizeof record == 37, "the record is 37 packed bytes");
  memcpy(out, record, sizeof record);
  return 1;
}

int32_t ServeLockSegment(ZORSegmentHandle handle) {
  const uint32_t d = SegmentOfHandle(handle, ZOR_OP_LOCK_SEGMENT);
  if (d == 0) return kLockFailed;
  const uint8_t count = SegmentLockCount(d);
  if (count < kLargestLockCount) SetLockCountAt(DescBase(d), static_cast<uint8_t>(count + 1));
  NoteLockCount(d);
  return SegmentLockCount(d);
}

int32_t ServeUnlockSegment(ZORSegmentHandle handle) {
  const uint32_t d = SegmentOfHandle(handle, ZOR_OP_UNLOCK_SEGMENT);
  if (d == 0) return kLockFailed;
  const uint8_t count = SegmentLockCount(d);
  if (count > 0) SetLockCountAt(DescBase(d), static_cast<uint8_t>(count - 1));
  NoteLockCount(d);
  return SegmentLockCount(d);
}

int32_t ServeGetSegmentLock(ZORSegmentHandle handle) {
  const uint32_t d = SegmentOfHandle(handle, ZOR_OP_GET_SEGMENT_LOCK);
  return d == 0 ? kLockFailed : SegmentLockCount(d);
}

int32_t ServeResetSegment(ZORSegmentHandle handle) {
  const uint32_t d = SegmentOfHandle(handle, ZOR_OP_RESET_SEGMENT);
  return d == 0 ? 0 : EmptySegment(d);
}

ZORFar ServeFlatToFar(int32_t heap, ZORFlat address) {
  int32_t owner = heap;
  const uint32_t d = ConversionSegment(heap, address, [&](int32_t* found) {
    const uint32_t segment = SegmentOfPointer(found, address);
    owner = *found;
    return segment;
  });
  if (d == 0) return 0;
  // A conversion checks the descriptor as a free does.
  if (!DescriptorIsSound(owner, d)) return 0;
  const KnownSegment* known = KnownSegmentOf(d);
  // A segment made when no selector was left has no far form: an offset
  // alone is no far pointer.
  if (known->far_base == 0) {
    ReportError(-1, ZOR_ERR_MEMORY);
    return 0;
  }
  // A far pointer handed out may be loaded into a segment register; one
  // whose descriptor-table entry the host program holds for itself would
  // load the host's segment, and is not handed out.
  if (!InstallSelectorsOf(d)) {
    ReportError(-1, ZOR_ERR_MEMORY);
    return 0;
  }
  return known->far_base + (address - known->base);
}

ZORFlat ServeFarToFlat(int32_t heap, ZORFar far_pointer) {
  const uint32_t d =
      ConversionSegment(heap, far_pointer, [&](int32_t* found) { return SegmentOfFar(found, far_pointer & 0xFFFF0000u); });
  return d == 0 ? 0 : KnownSegmentOf(d)->base + (far_pointer & 0xFFFF);
}

}  // namespace zavozi95
