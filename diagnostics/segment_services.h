// Segment walking, description, locking and reset, and the conversions
// between flat addresses and far pointers.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

// The descriptor of the heap's segment whose address has the handle's low
// 16 bits as its own; 0 when the chain has none.
uint32_t FindSegment(int32_t heap, uint32_t handle);

// The descriptor of the first segment whose far base is `key` (a selector in
// the high 16 bits), in the heap, or in heaps 0..999 with *heap == -1 (then
// *heap is set to the heap found). A key of 0 names no segment: a segment
// without an alias has no far pointer.
uint32_t SegmentOfFar(int32_t* heap, uint32_t key);

// Turns the whole segment back into one free block; always 1.
int32_t EmptySegment(uint32_t descriptor);

// The services behind the exports of the same name (exports/): each runs
// inside the prologue the export opened.
ZORSegmentHandle ServeNextSegment(int32_t heap, int32_t restart);
int32_t ServeGetSegmentInfo(ZORSegmentHandle handle, ZORSegmentInfo* out);
int32_t ServeLockSegment(ZORSegmentHandle handle);
int32_t ServeUnlockSegment(ZORSegmentHandle handle);
int32_t ServeGetSegmentLock(ZORSegmentHandle handle);
int32_t ServeResetSegment(ZORSegmentHandle handle);
ZORFar ServeFlatToFar(int32_t heap, ZORFlat address);
ZORFlat ServeFarToFlat(int32_t heap, ZORFar far_pointer);

}  // namespace zavozi95
