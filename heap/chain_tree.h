// This process's index over each heap's chain of segments, in chain order:
// a tree of the maximum, over ranges of the chain, of each segment's upper
// bound of the largest free block its index reaches (FreeBound). A search
// asks it for the next segment in chain order whose bound is large enough
// and so passes over, in logarithmic time, exactly the segments that the
// walk along the chain would skip by their bound without reading them.
//
// Chain order is the reverse of the order in which segments joined the heap
// (a new segment goes to the front of its chain), so a segment gets the next
// position of its heap when it is linked and keeps it until it leaves.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Below this many segments in a heap, walking its chain is quicker.
inline constexpr uint32_t kSegmentsWorthATree = 8;

// The segment has just become the first of the heap's chain.
void ChainTreeLink(int32_t heap, uint32_t descriptor);
// The segment has left its chain (released with its heap or when emptied).
void ChainTreeUnlink(uint32_t descriptor);
// Forgets every heap's segments (a failed engine start).
void ChainTreeClear();
// The segment's bound changed; nothing for a segment of no chain.
void ChainTreeSetBound(uint32_t descriptor, uint16_t bound);

// Calls visit(d) for each segment of the heap whose bound is at least
// `size`, in chain order, until a visit answers false. Answers false when
// the tree does not serve the heap (no segment known, or so few that the
// walk is quicker): the caller walks the chain itself.
bool ChainTreeVisitAtLeast(int32_t heap, uint32_t size, bool (*visit)(uint32_t descriptor, void* context),
                           void* context);

}  // namespace zavozi95
