// This process's index over each heap's chain of segments, in chain order,
// of each segment's upper bound of the largest free block its index reaches
// (FreeBound). A search asks it for the next segment in chain order whose
// bound is large enough and so passes over exactly the segments that the
// walk along the chain would skip by their bound without reading them.
//
// The bounds lie in one flat array by position, in blocks of 32 positions,
// beside one word per block that is at least the largest bound in the block.
// Setting a bound is two stores (the block's word is only ever raised by
// it); a search skips a block by its word and scans the bounds of a block
// it enters, and a block it leaves without finding one gets its word made
// exact again, so that a word raised by frees comes down as the search
// learns the segments have less.
//
// Chain order is the reverse of the order in which segments joined the heap
// (a new segment goes to the front of its chain), so a segment gets the next
// position of its heap when it is linked and keeps it until it leaves.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_record.h"
#include "platform/lane_scan.h"

namespace zavozi95 {

// Below this many segments in a heap, walking its chain is quicker.
inline constexpr uint32_t kSegmentsWorthATree = 8;

inline constexpr uint32_t kChainBlockShift = 5;
inline constexpr uint32_t kChainBlock = 1u << kChainBlockShift;
inline constexpr uint32_t kNoChainPosition = kNotInAChain;

struct HeapTree {
  std::vector<uint32_t> descriptors;  // by position; 0 where a segment left
  std::vector<uint16_t> bounds;       // by position; 0 where a segment left
  std::vector<uint16_t> block_max;    // by block: at least every bound in it
  uint32_t capacity = 0;              // a multiple of the block
  uint32_t used = 0;                  // positions handed out
  uint32_t live = 0;                  // segments linked now
};

// Each segment's position is kept in its record (chain_position), with the
// heap whose tree holds it.
struct ChainTrees {
  HeapTree heaps[kHeapCount];
};

// The segment has just become the first of the heap's chain.
void ChainTreeLink(int32_t heap, uint32_t descriptor);
// The segment has left its chain (released with its heap or when emptied).
void ChainTreeUnlink(uint32_t descriptor);
// Forgets every heap's segments (a failed engine start).
void ChainTreeClear();

// The segment's bound changed; nothing for a segment of no chain.
inline void ChainTreeSetBound(const SegmentRecord& segment, uint16_t bound) {
  ChainTrees* all = Caches().chain_trees;
  const uint32_t position = segment.chain_position;
  if (all == nullptr || position == kNoChainPosition) return;
  HeapTree& t = all->heaps[segment.heap];
  t.bounds[position] = bound;
  uint16_t& block = t.block_max[position >> kChainBlockShift];
  if (block < bound) block = bound;
}

// The heap's index, or null when it does not serve the heap (no segment
// known, or so few that the walk is quicker): the caller walks the chain.
HeapTree* ChainTreeFor(int32_t heap);

// The position a search starts from: before every segment of the chain.
inline uint32_t ChainTreeStart(const HeapTree& t) { return t.used; }

// Makes the block's word the largest bound in it.
void ChainTreeSettleBlock(HeapTree& t, uint32_t block);

// The next segment in chain order after the cursor whose bound is at least
// `size` (the cursor moves to it), or 0 when there is none. Bounds may
// change between calls, as visits lower or raise them.
inline uint32_t ChainTreeNextAtLeast(HeapTree& t, uint32_t size, uint32_t* cursor) {
  uint32_t limit = *cursor;
  while (limit != 0) {
    const uint32_t block = (limit - 1) >> kChainBlockShift;
    const uint32_t first = block << kChainBlockShift;
    if (t.block_max[block] >= size) {
      static_assert(kChainBlock == 32, "a block is scanned as 32 lanes");
      // The capacity is whole blocks: all 32 bounds of the block are there.
      const uint32_t p = LastAtLeastAmong32(t.bounds.data() + first, limit - first, size);
      if (p != kNoLane) {
        *cursor = first + p;
        return t.descriptors[first + p];
      }
      ChainTreeSettleBlock(t, block);
    }
    limit = first;
  }
  *cursor = 0;
  return 0;
}

}  // namespace zavozi95
