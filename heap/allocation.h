// Allocation inside the heap engine: the best-fit search over a heap's
// segments and its escalation when nothing fits.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

// The payload address of a new block of at least `size` bytes (raised to
// 6), or 0 after a report. `minimum` is the smallest heap number accepted.
uint32_t AllocateInHeap(int32_t heap, uint32_t size, int32_t minimum);

// Never enlarges a segment here: the page provider cannot grow a region.
int32_t ExtendSegment(int32_t heap);
int32_t GrowRegion(uint32_t descriptor, uint32_t bytes);

// A block of a numbered heap, zero-filled when the heap asks for it; 0 on
// failure (reported). Called by ZORAlloc for every heap number up to
// kLargestEngineHeapNumber outside direct mode.
ZORFlat AllocateInNumberedHeap(int32_t heap, uint32_t size);

}  // namespace zavozi95
