// Giving blocks back: freeing, reallocation, heap destruction, and the
// search from an address to the segment that holds it.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

// The descriptor of the segment that holds `address` (base to base + S, both
// ends included), or 0. With *heap == -1 every heap is searched in number
// order and *heap is set to the one found.
uint32_t SegmentOfPointer(int32_t* heap, uint32_t address);

// Gives a whole heap back: every segment with its region and descriptor, and
// its statistics record. 1, or 0 after a report.
int32_t ReleaseHeap(int32_t heap, int32_t minimum);

// What ZORFree, ZORReAlloc and ZORDestroyHeap do for a numbered heap
// outside direct mode. The reallocation takes the new block and frees the
// old one through the exports themselves.
int32_t FreeInNumberedHeap(int32_t heap, ZORFlat address);
ZORFlat ReallocateInNumberedHeap(int32_t heap, ZORFlat address, uint32_t size);
int32_t DestroyNumberedHeap(int32_t heap);

}  // namespace zavozi95
