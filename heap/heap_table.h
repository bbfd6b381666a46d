// The heap table: heap numbers, the engine start, heap creation and new
// segments.
#pragma once

#include "zavozi95.h"

#include <cstdint>

#include "frame/engine_state.h"
#include "heap/format.h"

namespace zavozi95 {

// Heap numbers above this go to the allocation channels.
inline constexpr int32_t kLargestEngineHeapNumber = 32000;

inline constexpr uint16_t kPageAttributes = 2;
inline constexpr uint16_t kPageAttributesFlagged = 0x2002;
inline constexpr uint16_t kRootAttributes = 0xA003;
inline constexpr uint16_t kBufferAttributes = 0x0013;
inline constexpr uint32_t kStoredAttributeBits = 0x7FFF;

// Whether a live heap's entry is within 0..999 and holds a heap.
inline bool HeapIsLive(int32_t heap) {
  return heap >= 0 && heap < kHeapCount && EntryFirstSegment(Engine().heap_table, heap) != 0;
}

// 0 after reporting 4 (out of range) or 7 (free entry) against the number.
int32_t RefuseHeapHandle(int32_t heap, int32_t minimum);

// 1 when `heap` is a live heap number of at least `minimum`; otherwise 0
// after reporting 4 (out of range) or 7 (free entry) against the number.
// Every allocation asks: the sound path inline, the report out of line.
inline int32_t CheckHeapHandle(int32_t heap, int32_t minimum) {
  if (heap >= minimum && HeapIsLive(heap)) [[likely]] return 1;
  return RefuseHeapHandle(heap, minimum);
}

// The heap's stored attribute bits; none for a number outside the table.
inline bool HeapHasAttribute(int32_t heap, uint16_t bit) {
  return heap >= 0 && heap < kHeapCount && (EntryAttributes(Engine().heap_table, heap) & bit) != 0;
}
inline int32_t HeapMayExtend(int32_t heap) { return HeapHasAttribute(heap, HEAP_ATTR_EXTEND) ? 1 : 0; }
inline int32_t HeapMayGrow(int32_t heap) { return HeapHasAttribute(heap, HEAP_ATTR_GROW) ? 1 : 0; }
inline int32_t HeapKeepsLast(int32_t heap) { return HeapHasAttribute(heap, HEAP_ATTR_KEEP_LAST) ? 1 : 0; }
inline int32_t HeapIsVirtual(int32_t heap) { return HeapHasAttribute(heap, HEAP_ATTR_VIRTUAL) ? 1 : 0; }

// A new, unlinked segment of RoundToUnit(size) bytes with its descriptor in
// the root heap; 0 when no region or no descriptor can be had.
uint32_t NewSegment(uint32_t size, uint16_t page_attributes);

// Builds the root and buffer heaps; 1 on success. A failure leaves nothing
// behind: the regions taken are given back and both entries are free.
int32_t StartEngine();

// The number of a new heap, or -1 after a report.
int32_t NewHeap(uint32_t size, uint32_t attributes);

// A numbered heap, made once the export has put the defaults in place and
// found the engine out of direct mode; -1 on failure (reported).
int32_t CreateNumberedHeap(uint32_t segment_size, uint32_t attributes);

}  // namespace zavozi95
