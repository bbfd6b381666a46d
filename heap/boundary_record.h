// This process's record of where each segment's block headers were when the
// coalescing pass last walked it (after its merges): their offsets from the
// segment's byte 0, in address order. The pass reads a segment's headers one
// after the other, each size leading to the next header, so every header is
// a load that waits for the one before it; the record names the headers in
// advance, so that their loads can be issued ahead of the walk.
//
// The record only ever predicts. The walk still reads every header and goes
// from each one to the address its size gives: a recorded offset is taken
// only where it equals that address, and is otherwise passed over. A stale
// record (a block split since, a segment written by another process) costs
// time, never a different result, and nothing is written through it.
#pragma once

#include <cstdint>

#include "heap/format.h"

namespace zavozi95 {

struct RecordedBoundaries {
  const uint16_t* offsets;  // null when the segment has no record
  uint32_t count;
};

// The record of the segment that `descriptor` describes at `base`; none when
// the record was made for another segment or was dropped.
RecordedBoundaries BoundariesOf(uint32_t descriptor, uint32_t base);

// Keeps `count` header offsets as the segment's record, in place of the one before.
void RecordBoundaries(uint32_t descriptor, uint32_t base, const uint16_t* offsets, uint32_t count);

// Drops the record: a walk other than the one that records went over the
// segment. (The record lives in the segment's record, heap/segment_record.h,
// and goes with it.)
void ForgetBoundaries(uint32_t descriptor);

// Asks the processor to bring the cache line of `address` in, ahead of a read;
// never faults, whatever the address.
inline void PrefetchByte(uint32_t address) { __builtin_prefetch(BytesAt(address), 0, 3); }

// Makes the compiler forget what it knows of `value`, so that a value taken
// from the record stays the record's, even where it was just compared equal to
// the one read from a header: the walk then need not wait for that read.
inline uint32_t Opaque(uint32_t value) {
  asm("" : "+r"(value));
  return value;
}

}  // namespace zavozi95
