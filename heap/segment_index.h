// This process's own record of its segments: where each one lies, how large
// it is, how many free slots its descriptor has, its region and alias, and
// its heap, as this process laid them out.
// Descriptors live in shared memory, where any process of the user can write;
// the record is what the engine checks them against before it follows a base
// or a chain link, and what finds the segment that holds an address (a lookup
// instead of walks along every chain). No two segments overlap and the free
// page after every region keeps even a segment's inclusive end out of any
// other, so at most one segment holds an address: the index answers what the
// walks would.
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_record.h"

namespace zavozi95 {

// What the index knows of a segment is its record.
using KnownSegment = SegmentRecord;

// Enters the segment that `descriptor` describes as one of the heap's, right
// after this process wrote the descriptor (and opened its record, or opens
// it now from the descriptor just written).
void IndexSegment(uint32_t descriptor, int32_t heap);
void UnindexSegment(uint32_t descriptor);
void ClearSegmentIndex();

// Puts the segment's selectors into this process's descriptor table, once
// for the segment's life, so that its far pointers can be used through a
// segment register. False when they cannot be: the host program holds the
// entry of one of them in its own descriptor table (tried again next time).
bool InstallSelectorsOf(uint32_t descriptor);


// The index itself, read inline on every lookup; made by the first
// IndexSegment and never destroyed, like the rest of the process's engine
// state (a forked child starts with its own). The table by page (4 KB) names
// the segment on each page; each segment's record is its SegmentRecord.
struct SegmentIndex {
  uint32_t* pages;  // one descriptor a page, 0: no segment of this process
  uint32_t counts[kHeapCount];
  uint32_t root_base;
};

inline const SegmentIndex* SegmentIndexIfMade() { return Caches().segment_index; }

// The table by page: one entry per 4 KB page of the 32-bit flat addresses.
inline constexpr uint32_t kIndexPageShift = 12;

// The descriptor of the segment that holds `address` (base to base + S,
// both ends included), and its heap; 0 when no indexed segment does.
// Every free asks, so it is inline.
inline uint32_t IndexedSegmentOf(uint32_t address, int32_t* heap) {
  const SegmentIndex* index = SegmentIndexIfMade();
  if (index == nullptr) return 0;
  const uint32_t d = index->pages[address >> kIndexPageShift];
  if (d == 0) return 0;
  const KnownSegment* known = RecordOf(d);
  if (known == nullptr || address < known->base || address > known->base + known->bytes) return 0;
  *heap = known->heap;
  return d;
}

// What this process knows of the segment `descriptor` describes; null when
// it made no such segment.
inline const KnownSegment* KnownSegmentOf(uint32_t descriptor) { return RecordOf(descriptor); }

// Whether `descriptor` describes a segment this process made for `heap` and
// its base, size and slot count still read what they were made with, and
// (with the record's checks on) its used_blocks what the engine counted.
inline bool DescriptorIsIntact(uint32_t descriptor, int32_t heap) {
  const KnownSegment* known = KnownSegmentOf(descriptor);
  return known != nullptr && known->heap == heap && DescBase(descriptor) == known->base &&
         UnitsToBytes(DescSizeUnits(descriptor)) == known->bytes && DescSlotCount(descriptor) == known->slot_count &&
         (!RecordChecking() || DescUsedBlocks(descriptor) == known->used_blocks);
}

// The root segment's byte 0, as the engine start laid it out; 0 before.
inline uint32_t IndexedRootBase() {
  const SegmentIndex* index = SegmentIndexIfMade();
  return index == nullptr ? 0 : index->root_base;
}

// How many segments the heap has: no walk along its chain visits more.
inline uint32_t IndexedSegmentCount(int32_t heap) {
  const SegmentIndex* index = SegmentIndexIfMade();
  return index == nullptr || heap < 0 || heap >= kHeapCount ? 0 : index->counts[heap];
}

// One segment of the heap, in no particular order; 0 when it has none.
uint32_t AnyIndexedSegmentOf(int32_t heap);

}  // namespace zavozi95
