// The free-block index of a segment: the size-ordered list of heads, the
// equal-size chain behind each head, and the descriptor's sorted slots as
// entry points into the list.
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/chain_tree.h"
#include "heap/format.h"
#include "heap/node_check.h"
#include "heap/segment_record.h"

namespace zavozi95 {

// The first non-empty slot whose size is at least `size`; the last non-empty
// slot when none is that large; 0 for an empty array. Callers compare the
// slot's size with the wanted one to tell the cases apart.
// Every allocation and every free asks, so it is inline.
inline uint32_t FindSlot(uint32_t size, uint32_t d) {
  if (SlotSize(d, 0) == 0) return 0;
  uint32_t lo = 0;
  uint32_t hi = DescSlotCount(d) - 1u;
  uint32_t mid = (lo + hi) / 2;
  while (mid != lo) {
    if (SlotSize(d, mid) == 0) {
      hi = mid - 1;
    } else if (SlotSize(d, mid) < size) {
      lo = mid;
    } else {
      hi = mid;
    }
    mid = (lo + hi) / 2;
  }
  if (SlotSize(d, lo) >= size) return lo;
  if (SlotSize(d, hi) == 0) return lo;
  return hi;
}

// Puts a block that InitFreeBlock just wrote into the structure. On a bad
// tag met on the way it reports error 5 and returns early.
void InsertFree(uint32_t block, uint32_t descriptor);

// Marks the block used and cuts off what it does not need when that leaves
// a remainder of at least 9 bytes: answers the remainder (not inserted), or 0.
uint32_t SplitBlock(uint32_t block, uint32_t n);

// Takes the chosen head (or its first follower), splits it, inserts the
// remainder and counts the block as used: the payload address, or 0 after a
// bad tag. `slot` is FindSlot's answer for the search that chose the head,
// and the head at `offset` has passed LinkIsSound for at least n bytes with
// nothing written since.
uint32_t TakeFree(uint32_t descriptor, uint32_t slot, uint16_t offset, uint32_t n);

// The upper bound of the largest free block the segment's index reaches:
// raised by every insertion, lowered by a search that found nothing large
// enough, cleared when the index is emptied.
// Kept in the segment's record; a descriptor this process has no record of
// has no bound.
inline uint16_t FreeBound(uint32_t descriptor) {
  const SegmentRecord* r = RecordOf(descriptor);
  return r == nullptr ? 0 : r->free_bound;
}
inline void SetFreeBound(uint32_t descriptor, uint16_t bound) {
  SegmentRecord* r = RecordOf(descriptor);
  if (r == nullptr) return;
  r->free_bound = bound;
  if (Switches().chain_tree) ChainTreeSetBound(*r, bound);
}

// With validation on: false, after reporting error 5 for heap -1 with the
// node's payload as the offending node, when the node's tag is bad.
inline bool NodeTagIsSound(uint32_t node) { return !Engine().opt_validation || CheckNodeTag(-1, node); }

// Sizes a linked node may have: heads grow along next_larger and shrink along
// back, an equal-size chain keeps its size, a slot names a head of its size.
struct SizeRange {
  uint32_t lowest;
  uint32_t highest;
};
inline SizeRange LargerThan(uint32_t size) { return {size + 1, 0xFFFF}; }
inline SizeRange SmallerThan(uint32_t size) { return {0, size - 1}; }
inline SizeRange Exactly(uint32_t size) { return {size, size}; }

// Whether `node`, named by a link or a slot of the segment's free structure,
// can be what the link promises: a block inside the segment (its header and
// whole payload before the end), tagged free, of a size in `sizes`. A link
// that leads elsewhere (outside the segment, onto a used block, onto bytes
// that are no free block of that size) is damage: error 5 for heap -1 with
// `holder` (the payload of the node or descriptor that holds the link) as the
// offending node, and the link is never followed. The strict order of sizes
// along the heads also bounds every walk over them.
// The sound path inline, the report out of line.
bool ReportDamagedLink(uint32_t holder);

// Where a segment's links may lead, as its descriptor reads, and the
// segment's record while its checks are on: a walk that writes nothing until
// its checks are done reads them once.
struct LinkBounds {
  uint32_t base;
  uint32_t end;
  SegmentRecord* record;  // null: the record's checks are off
};
// A descriptor this process has no record of names no block it knows (its
// size is 0): nothing is ever written into this one.
inline SegmentRecord kUnknownSegment{};
inline LinkBounds LinkBoundsOf(uint32_t descriptor) {
  const uint32_t base = DescBase(descriptor);
  SegmentRecord* record = nullptr;
  if (RecordChecking()) {
    record = RecordOf(descriptor);
    if (record == nullptr) record = &kUnknownSegment;
  }
  return {base, base + UnitsToBytes(DescSizeUnits(descriptor)), record};
}
// With the record's checks on, the node must also be a block the engine
// itself left free there, and its size must end it where the record's next
// block begins: bytes that only look like a free block (inside a live block,
// or with a size raised over a neighbour) are damage.
inline bool LinkIsSound(LinkBounds segment, uint32_t holder, uint32_t node, SizeRange sizes) {
  if (node >= segment.base + kFirstBlockOffset && node + kSmallestRemainder <= segment.end &&
      BlockAfter(node) <= segment.end && TagIsFree(BlockTag(node)) && BlockSize(node) >= sizes.lowest &&
      BlockSize(node) <= sizes.highest &&
      (segment.record == nullptr || RecordHoldsFree(*segment.record, node - segment.base, BlockSize(node))))
      [[likely]] {
    return true;
  }
  return ReportDamagedLink(holder);
}
inline bool LinkIsSound(uint32_t descriptor, uint32_t holder, uint32_t node, SizeRange sizes) {
  return LinkIsSound(LinkBoundsOf(descriptor), holder, node, sizes);
}

// NodeTagIsSound with the validation option read once for a walk that
// reports and stops at the first bad tag.
inline bool NodeTagIsSound(bool validating, uint32_t node) { return !validating || CheckNodeTag(-1, node); }

}  // namespace zavozi95
