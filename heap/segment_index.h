// This process's index of its segments by address, so that finding the
// segment that holds an address costs a lookup instead of walks along every
// chain. No two segments overlap and the free page after every region keeps
// even a segment's inclusive end out of any other, so at most one segment
// holds an address: the index answers what the walks would.
#pragma once

#include <cstdint>

namespace zavozi95 {

void IndexSegment(uint32_t descriptor, int32_t heap);
void UnindexSegment(uint32_t descriptor);
void ClearSegmentIndex();

// The descriptor of the segment that holds `address` (base to base + S,
// both ends included), and its heap; 0 when no indexed segment does.
uint32_t IndexedSegmentOf(uint32_t address, int32_t* heap);

}  // namespace zavozi95
