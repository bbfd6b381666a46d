// How far into a segment the engine has reached: the farthest byte it wrote
// (a block header and the free-block fields after it) or handed out to a
// caller, counted from the segment's byte 0. Blocks are carved from the
// front of the free block that ends the segment, so every byte past the
// reach is as the region came: zero. When the segment's region is kept for
// reuse, only the bytes up to the reach need zeroing again.
//
// Only this process's own knowledge goes in: the addresses of blocks it
// handed out and the sizes it asked for, never a size read back from the
// segment, and the region layer bounds the mark by the region it knows.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_record.h"

namespace zavozi95 {

// A reach that covers the whole segment, whatever its size.
inline constexpr uint32_t kWholeSegmentReach = 0xFFFF;

// A segment just laid out: its lock count and the header and fields of its
// one free block.
// (The mark lives in the segment's record.)
inline void StartSegmentReach(uint32_t descriptor) {
  if (SegmentRecord* r = RecordOf(descriptor)) r->reach = static_cast<uint16_t>(kFirstBlockOffset + kSmallestRemainder);
}

// `end`: one past the last byte written or handed out, from byte 0.
inline void ExtendSegmentReach(SegmentRecord& r, uint32_t end) {
  r.reach = static_cast<uint16_t>(std::max<uint32_t>(r.reach, std::min(end, kWholeSegmentReach)));
}
inline void ExtendSegmentReach(uint32_t descriptor, uint32_t end) {
  if (SegmentRecord* r = RecordOf(descriptor)) ExtendSegmentReach(*r, end);
}

// A segment this process has no record of may have been written anywhere.
inline uint32_t SegmentReach(uint32_t descriptor) {
  const SegmentRecord* r = RecordOf(descriptor);
  return r == nullptr ? kWholeSegmentReach : r->reach;
}

}  // namespace zavozi95
