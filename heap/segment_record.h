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
// set and bit b - 1 is clear. Two words past the segment's last are kept
// clear, so that the marks after any offset inside it can be read without a
// bound check. One more bit per 64 bits of map (16 words at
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
inline constexpr uint32_t kVerifiedBlocks = 128;

// A free block whose marks and end were found as the record holds them,
// with the map's generation at the time.
struct VerifiedFree {
  uint16_t at;
  uint16_t size;
  uint32_t generation;
};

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
  // Counts the changes of the map (never 0 for an open record), and the
  // free blocks last found sound by it: while the map has not changed since,
  // a link that names one of them with the same size is answered by one
  // comparison instead of the map's words (the walks over a segment's heads
  // ask about the same blocks again and again).
  uint32_t generation;
  mutable VerifiedFree verified[kVerifiedBlocks];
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

inline VerifiedFree& VerifiedEntry(const SegmentRecord& r, uint32_t at) {
  return r.verified[(at ^ (at >> 5)) & (kVerifiedBlocks - 1)];
}
// Every change of the map makes what was found of it before stale.
void ForgetVerifiedBlocks(SegmentRecord& r);
inline void MapChanged(SegmentRecord& r) {
  if (++r.generation == 0) ForgetVerifiedBlocks(r);
}

// Sets a mark where no free block found sound holds it (SetMapBit).
inline void SetMapBitInside(SegmentRecord& r, uint32_t at) {
  uint64_t& word = r.map[at >> 6];
  if (word == 0) {
    r.map_summary[at >> 12] |= uint64_t{1} << ((at >> 6) & 63);
    r.map_top |= 1u << (at >> 12);
  }
  word |= uint64_t{1} << (at & 63);
  if (at > r.memo_at + 1 && at < r.memo_next) r.memo_at = r.memo_next = 0;
}
inline void SetMapBit(SegmentRecord& r, uint32_t at) {
  MapChanged(r);
  SetMapBitInside(r, at);
}

inline void ClearMapBit(SegmentRecord& r, uint32_t at) {
  MapChanged(r);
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
// the low three bits: 0b110 where a free block begins, 0b010 a used one. Two
// loads and no branch (the map has words past the segment's last, always 0).
inline uint32_t MarksAround(const SegmentRecord& r, uint32_t at) {
  const uint32_t from = at - 1;
  const uint32_t shift = from & 63;
  const uint64_t* word = r.map + (from >> 6);
  return static_cast<uint32_t>((word[0] >> shift) | ((word[1] << 1) << (63 - shift))) & 7u;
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
  // The memo first: it is dropped by every mark set inside its span, so while
  // it stands it is the answer (at is never 0, the memo's "none").
  if (at == r.memo_at) return r.memo_next;
  const uint32_t from = at + 2;
  if (from >= r.bytes) return r.bytes;
  const uint32_t word = from >> 6;
  const uint64_t bits = r.map[word] & (~uint64_t{0} << (from & 63));
  if (bits != 0) return word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
  // The map has a word past the segment's last, always 0.
  if (r.map[word + 1] != 0) return (word + 1) * 64 + static_cast<uint32_t>(__builtin_ctzll(r.map[word + 1]));
  const uint32_t next = RecordedNextStartFar(r, word + 2);
  r.memo_at = at;
  r.memo_next = next;
  return next;
}

// Whether no word of the map from `from` up to (not including) `to` holds a
// mark, from the summary alone (from < to <= the segment's words).
[[gnu::always_inline]] inline bool MapWordsClear(const SegmentRecord& r, uint32_t from, uint32_t to) {
  const uint32_t last = to - 1;
  const uint32_t from_group = from >> 6;
  const uint32_t last_group = last >> 6;
  const uint64_t from_on = ~uint64_t{0} << (from & 63);
  const uint64_t up_to_last = ~uint64_t{0} >> (63 - (last & 63));
  if (from_group == last_group) return (r.map_summary[from_group] & from_on & up_to_last) == 0;
  if ((r.map_summary[from_group] & from_on) != 0 || (r.map_summary[last_group] & up_to_last) != 0) return false;
  // The groups between: one bit each in the top word.
  const uint32_t between = ((1u << last_group) - 1u) & ~((2u << from_group) - 1u);
  return (r.map_top & between) == 0;
}

// Whether the block that begins at `at` (at >= kFirstBlockOffset, below the
// segment's size) has the marks `marks` (kFreeStartMarks or kUsedStartMarks)
// and ends at `end`, where the record's next block begins (or the segment
// ends): no mark between its own and the end, and a start at the end. The
// words between are asked of the summary, so that a block of any size costs
// the same few loads (the map's two words past the segment's last are 0, as
// the segment's end needs).
[[gnu::always_inline]] inline bool RecordedBlockIs(const SegmentRecord& r, uint32_t at, uint32_t marks, uint32_t end) {
  if (end > r.bytes) return false;
  const uint32_t from = at - 1;
  const uint32_t shift = from & 63;
  const uint32_t from_word = from >> 6;
  const uint32_t end_word = end >> 6;
  const uint64_t up_to_end = ~uint64_t{0} >> (63 - (end & 63));
  const uint64_t end_mark = end < r.bytes ? uint64_t{1} << (end & 63) : 0;
  if (shift < 62) [[likely]] {
    // The block's own three marks lie in the word of at - 1: that word from
    // at - 1 on holds them and, up to the end, nothing else.
    const uint64_t own = uint64_t{marks} << shift;
    const uint64_t from_start = r.map[from_word] & (~uint64_t{0} << shift);
    if (end_word == from_word) return (from_start & up_to_end) == (own | end_mark);
    if (from_start != own || (r.map[end_word] & up_to_end) != end_mark) return false;
    return end_word == from_word + 1 || MapWordsClear(r, from_word + 1, end_word);
  }
  if (MarksAround(r, at) != marks) return false;
  const uint32_t first = at + 2;
  const uint32_t first_word = first >> 6;
  const uint64_t from_first = r.map[first_word] & (~uint64_t{0} << (first & 63));
  if (end_word == first_word) return (from_first & up_to_end) == end_mark;
  if (from_first != 0 || (r.map[end_word] & up_to_end) != end_mark) return false;
  return end_word == first_word + 1 || MapWordsClear(r, first_word + 1, end_word);
}

// Whether a block begins at `at` that the record holds as free (or used) and
// whose size field reads `size`, so that it ends where the next block begins.
[[gnu::always_inline]] inline bool RecordHoldsFree(const SegmentRecord& r, uint32_t at, uint32_t size) {
  VerifiedFree& seen = VerifiedEntry(r, at);
  if (seen.generation == r.generation && seen.at == at && seen.size == size) return true;
  if (!(at >= kFirstBlockOffset && at < r.bytes &&
        RecordedBlockIs(r, at, kFreeStartMarks, at + kBlockHeaderBytes + size))) {
    return false;
  }
  if (Switches().verified_blocks) seen = VerifiedFree{static_cast<uint16_t>(at), static_cast<uint16_t>(size), r.generation};
  return true;
}
inline bool RecordHoldsUsed(const SegmentRecord& r, uint32_t at, uint32_t size) {
  return at >= kFirstBlockOffset && at < r.bytes && RecordedBlockIs(r, at, kUsedStartMarks, at + kBlockHeaderBytes + size);
}

// The engine's own writes, as it makes them.
inline void RecordFreeBlock(SegmentRecord& r, uint32_t at) {
  if ((at & 63) != 63 && MapBit(r, at)) {
    // A used block turning free: only its flag is new, in the word of its
    // start mark (which keeps the summary as it is), past no memo's span and
    // inside no free block found sound before (none holds a mark inside it).
    r.map[at >> 6] |= uint64_t{2} << (at & 63);
    return;
  }
  SetMapBit(r, at);
  SetMapBit(r, at + 1);
}
inline void RecordUsedBlock(SegmentRecord& r, uint32_t at) {
  if ((at & 63) != 63 && MapBit(r, at)) {
    // A free block turning used: only its flag goes, in the word that keeps
    // its start mark (so the summary stays), and a flag is no memo's end.
    // Of the free blocks found sound, only this one no longer is.
    VerifiedFree& seen = VerifiedEntry(r, at);
    if (seen.at == at) seen.generation = 0;
    r.map[at >> 6] &= ~(uint64_t{2} << (at & 63));
    return;
  }
  SetMapBit(r, at);
  ClearMapBit(r, at + 1);
}
// The free block at `at` is being split: a free remainder begins at
// `remainder`, inside it, and the block itself is taken next. Of the free
// blocks found sound, only the split one held the remainder's marks (blocks
// do not overlap), so only its entry goes.
inline void RecordSplit(SegmentRecord& r, uint32_t at, uint32_t remainder) {
  VerifiedFree& seen = VerifiedEntry(r, at);
  if (seen.at == at) seen.generation = 0;
  SetMapBitInside(r, remainder);
  SetMapBitInside(r, remainder + 1);
}
// A free block at `at` has absorbed its free neighbours up to a size of `size`.
void RecordMergedBlock(SegmentRecord& r, uint32_t at, uint32_t size);
// The segment holds no block any more (it is laid out again).
void ClearBlockMap(SegmentRecord& r);

}  // namespace zavozi95
