// ZORQuery: event counters and figures of the live structure of the heaps.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

inline constexpr uint32_t kHistogramEntries = 221;
inline constexpr uint32_t kSizeCountBytes = 8;  // size (u32), count (u32)
inline constexpr uint32_t kPerHeapCodeBit = 0x4000;

// A sorted histogram of the sizes of one heap's allocated (or free) blocks:
// the first 221 distinct sizes met in walk order. Fills `table` (the caller's
// array) or, when it is null, a working array taken from the buffer heap.
// Answers the number of entries; 0 after a damaged block, and 0 when no
// working array can be had.
uint32_t SizeHistogram(int32_t heap, bool allocated, uint8_t* table);

// The payload of the free block that ends the heap's newest segment; 0 when
// that block is used or the heap has no segment.
uint32_t TrailingFreeSize(int32_t heap);

// The services behind the exports of the same name (exports/): each runs
// inside the prologue the export opened.
int32_t ServeQuery(int32_t heap, uint32_t code, void* out);

}  // namespace zavozi95
