// This process's own record of its segments: where each one lies, how large
// it is, its region and alias, and its heap, as this process laid them out.
// Descriptors live in shared memory, where any process of the user can write;
// the record is what the engine checks them against before it follows a base
// or a chain link, and what finds the segment that holds an address (a lookup
// instead of walks along every chain). No two segments overlap and the free
// page after every region keeps even a segment's inclusive end out of any
// other, so at most one segment holds an address: the index answers what the
// walks would.
#pragma once

#include <cstdint>

namespace zavozi95 {

struct KnownSegment {
  uint32_t descriptor;  // 0: no segment of this process
  uint32_t base;
  uint32_t region;
  uint32_t far_base;
  uint32_t bytes;
  int32_t heap;
};

// Records the segment that `descriptor` describes, right after this process
// wrote the descriptor.
void IndexSegment(uint32_t descriptor, int32_t heap);
void UnindexSegment(uint32_t descriptor);
void ClearSegmentIndex();

// The descriptor of the segment that holds `address` (base to base + S,
// both ends included), and its heap; 0 when no indexed segment does.
uint32_t IndexedSegmentOf(uint32_t address, int32_t* heap);

// What this process knows of the segment `descriptor` describes; null when
// it made no such segment.
const KnownSegment* KnownSegmentOf(uint32_t descriptor);

// Whether `descriptor` describes a segment this process made for `heap` and
// its base and size still read what they were made with.
bool DescriptorIsIntact(uint32_t descriptor, int32_t heap);

// The root segment's byte 0, as the engine start laid it out; 0 before.
uint32_t IndexedRootBase();

// How many segments the heap has: no walk along its chain visits more.
uint32_t IndexedSegmentCount(int32_t heap);

// One segment of the heap, in no particular order; 0 when it has none.
uint32_t AnyIndexedSegmentOf(int32_t heap);

}  // namespace zavozi95
