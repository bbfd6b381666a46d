// This process's record of each of its own segments, the one home of every
// private fact about a segment: where it lies and what it was made with (its
// base, size, slot count, region, alias and heap), where each of its blocks
// begins and whether that block is used or free, how many are used, and the
// private aids of the engine's walks (the free bound, the reach, the headers
// the last coalescing walk left standing, the place in the chain index).
//
// Segments live in shared memory, where any process of the user can write;
// the record holds only what this process itself laid out or handed out.
// Before a shared word of a segment decides a write, a walk, a release or a
// hand-out, it is compared with the record: a difference is damage, reported
// and never followed.
//
// Records are kept by the low 16 bits of a descriptor's address (every
// descriptor lies in the root segment, which is smaller than 64 KB, so the
// key tells each live descriptor from every other one): RecordKey is the one
// place that says so. The table is made on first use and, like the rest of
// the engine state, starts empty in a forked child (ClearEngineState).
//
// The block map: one bit per byte of the segment. A block that begins at
// offset b has bit b set; a free one also has bit b + 1 set. Blocks are at
// least 9 bytes apart, so each mark is a run of one bit (used) or two (free)
// with at least 7 clear bits before the next: b begins a block when bit b is
// set and bit b - 1 is clear. One more bit per 64 bits of map (16 words at
// most) says which words of the map hold a mark, so that the next block after
// a large free block is found in a few steps, and one bit per summary word
// says which of those hold one.
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/format.h"

namespace zavozi95 {

inline constexpr uint32_t kRecordKeys = 65536;
inline constexpr uint32_t kMapSummaryWords = (kLargestSegmentBytes / 64 + 63) / 64;  // 16
inline constexpr uint32_t kNotInAChain = 0xFFFFFFFFu;

inline uint32_t RecordKey(uint32_t descriptor) { return descriptor & 0xFFFF; }

struct SegmentRecord {
  uint32_t descriptor;  // 0: no segment of this process
  uint32_t base;
  uint32_t region;
  uint32_t far_base;
  uint32_t bytes;
  int32_t heap;
  uint32_t selectors_installed;  // 1 once this process's descriptor table holds its selectors
  // How many free slots the descriptor has: how far the slot array reaches,
  // and so how far a move of its slots writes.
  uint32_t slot_count;
  // The used blocks the engine has counted in the segment: what the
  // descriptor's used_blocks must read.
  uint32_t used_blocks;
  // The lock count the segment services last wrote into byte 0: an emptied
  // segment is given back only when the byte still says what they wrote.
  uint32_t lock_count;
  // An upper bound of the largest free block the segment's index reaches.
  uint16_t free_bound;
  // How many bytes from byte 0 the engine may have written or handed out
  // since it laid the segment out (heap/segment_reach.h).
  uint16_t reach;
  // The segment's position in its heap's chain index (heap/chain_tree.h).
  uint32_t chain_position;
  // The block map (bytes / 64 words) and its summary.
  uint64_t* map;
  uint32_t map_words;  // allocated
  uint64_t map_summary[kMapSummaryWords];
  uint32_t map_top;  // one bit per summary word that is not 0
  // The last block found far from the block after it (a large free block,
  // asked about again and again) and where that next block begins; at 0:
  // none. Any mark the engine sets inside that span, or clears at its end,
  // drops it.
  mutable uint32_t memo_at;
  mutable uint32_t memo_next;
  // The headers the last coalescing walk left standing, by offset
  // (heap/boundary_record.h); count 0: none.
  uint16_t* standing;
  uint32_t standing_count;
  uint32_t standing_capacity;
};

struct SegmentRecords {
  SegmentRecord by_key[kRecordKeys];
};

// What a segment is made with, as the engine writes its descriptor.
struct SegmentShape {
  uint32_t base;
  uint32_t bytes;
  uint32_t region;
  uint32_t far_base;
  uint32_t slot_count;
  uint32_t used_blocks;
};

// The record of the segment that `descriptor` describes; null when this
// process made no such segment.
inline SegmentRecord* RecordOf(uint32_t descriptor) {
  SegmentRecords* records = Caches().segment_records;
  if (records == nullptr || descriptor == 0) return nullptr;
  SegmentRecord& r = records->by_key[RecordKey(descriptor)];
  return r.descriptor == descriptor ? &r : nullptr;
}

// Keeps the count the segment services have just written into the lock byte.
inline void NoteLockCount(uint32_t descriptor) {
  if (SegmentRecord* r = RecordOf(descriptor)) r->lock_count = SegmentLockCount(descriptor);
}

// Starts the record of a segment whose descriptor the engine has just
// written, with an empty block map; whatever record held the key before
// goes. The heap is told later (IndexSegment).
SegmentRecord& OpenSegmentRecord(uint32_t descriptor, const SegmentShape& shape);
// The segment is gone: its record is dropped (its buffers are kept for the
// next segment under the key).
void CloseSegmentRecord(uint32_t descriptor);
// Forgets every segment (a failed engine start).
void ClearSegmentRecords();
// Every record, for the rare walk over all of them; null before the first.
SegmentRecords* AllSegmentRecords();

// ------------------------------------------------------------ block map

// Whether the checks against the record run: the switch, read once per use.
inline bool RecordChecking() { return Switches().block_record; }

inline bool MapBit(const SegmentRecord& r, uint32_t at) { return ((r.map[at >> 6] >> (at & 63)) & 1) != 0; }

inline void SetMapBit(SegmentRecord& r, uint32_t at) {
  uint64_t& word = r.map[at >> 6];
  if (word == 0) {
    r.map_summary[at >> 12] |= uint64_t{1} << ((at >> 6) & 63);
    r.map_top |= 1u << (at >> 12);
  }
  word |= uint64_t{1} << (at & 63);
  if (at > r.memo_at + 1 && at < r.memo_next) r.memo_at = r.memo_next = 0;
}

inline void ClearMapBit(SegmentRecord& r, uint32_t at) {
  uint64_t& word = r.map[at >> 6];
  word &= ~(uint64_t{1} << (at & 63));
  if (word == 0) {
    uint64_t& summary = r.map_summary[at >> 12];
    summary &= ~(uint64_t{1} << ((at >> 6) & 63));
    if (summary == 0) r.map_top &= ~(1u << (at >> 12));
  }
  if (at == r.memo_next) r.memo_at = r.memo_next = 0;
}

// The marks at at - 1, at and at + 1 (at >= 1, at < the segment's size), as
// the low three bits: 0b110 where a free block begins, 0b010 a used one.
inline uint32_t MarksAround(const SegmentRecord& r, uint32_t at) {
  const uint32_t from = at - 1;
  const uint64_t low = r.map[from >> 6] >> (from & 63);
  const uint64_t high = (from & 63) > 61 ? r.map[(from >> 6) + 1] << (64 - (from & 63)) : 0;
  return static_cast<uint32_t>(low | high) & 7u;
}
inline constexpr uint32_t kFreeStartMarks = 6;
inline constexpr uint32_t kUsedStartMarks = 2;

// Whether a block of the segment begins at `at` (an offset from byte 0).
inline bool RecordedStart(const SegmentRecord& r, uint32_t at) {
  return at >= kFirstBlockOffset && at < r.bytes && (MarksAround(r, at) & 3u) == kUsedStartMarks;
}
inline bool RecordedFree(const SegmentRecord& r, uint32_t at) {
  return at >= kFirstBlockOffset && at < r.bytes && MarksAround(r, at) == kFreeStartMarks;
}
inline bool RecordedUsed(const SegmentRecord& r, uint32_t at) {
  return at >= kFirstBlockOffset && at < r.bytes && MarksAround(r, at) == kUsedStartMarks;
}

// Where the block after the one that begins at `at` begins: the first mark
// past the block's own (its start and free flag); the segment's size when
// it is the last block.
uint32_t RecordedNextStartFar(const SegmentRecord& r, uint32_t word);
inline uint32_t RecordedNextStart(const SegmentRecord& r, uint32_t at) {
  const uint32_t from = at + 2;
  if (from >= r.bytes) return r.bytes;
  const uint32_t word = from >> 6;
  const uint64_t bits = r.map[word] & (~uint64_t{0} << (from & 63));
  if (bits != 0) return word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
  // The map has a word past the segment's last, always 0.
  if (r.map[word + 1] != 0) return (word + 1) * 64 + static_cast<uint32_t>(__builtin_ctzll(r.map[word + 1]));
  if (at == r.memo_at) return r.memo_next;
  const uint32_t next = RecordedNextStartFar(r, word + 2);
  r.memo_at = at;
  r.memo_next = next;
  return next;
}

// Whether a block begins at `at` that the record holds as free (or used) and
// whose size field reads `size`, so that it ends where the next block begins.
inline bool RecordHoldsFree(const SegmentRecord& r, uint32_t at, uint32_t size) {
  return RecordedFree(r, at) && RecordedNextStart(r, at) == at + kBlockHeaderBytes + size;
}
inline bool RecordHoldsUsed(const SegmentRecord& r, uint32_t at, uint32_t size) {
  return RecordedUsed(r, at) && RecordedNextStart(r, at) == at + kBlockHeaderBytes + size;
}

// The engine's own writes, as it makes them.
inline void RecordFreeBlock(SegmentRecord& r, uint32_t at) {
  if ((at & 63) != 63 && MapBit(r, at)) {
    // A used block turning free: only its flag is new, in the word of its
    // start mark (which keeps the summary as it is), past no memo's span.
    r.map[at >> 6] |= uint64_t{2} << (at & 63);
    return;
  }
  SetMapBit(r, at);
  SetMapBit(r, at + 1);
}
inline void RecordUsedBlock(SegmentRecord& r, uint32_t at) {
  SetMapBit(r, at);
  ClearMapBit(r, at + 1);
}
// A free block at `at` has absorbed its free neighbours up to a size of `size`.
void RecordMergedBlock(SegmentRecord& r, uint32_t at, uint32_t size);
// The segment holds no block any more (it is laid out again).
void ClearBlockMap(SegmentRecord& r);

}  // namespace zavozi95
