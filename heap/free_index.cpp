#include "heap/free_index.h"

#include <algorithm>

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "heap/format.h"
#include "heap/segment_reach.h"

namespace zavozi95 {

namespace {

// A node is named by its offset from the segment's byte 0; offset 0 is none.
uint32_t NodeAt(uint32_t base, uint16_t offset) { return offset == 0 ? 0 : base + offset; }
uint16_t OffsetOf(uint32_t base, uint32_t node) { return node == 0 ? 0 : static_cast<uint16_t>(node - base); }

}  // namespace

bool ReportDamagedLink(uint32_t holder) { return ReportDamagedNode(-1, holder); }


namespace {

// A linked node whose tag is checked as well: a bad tag is reported for the
// node itself, before anything else about it.
inline bool LinkedNodeIsSound(uint32_t d, uint32_t holder, uint32_t node, SizeRange sizes) {
  const uint32_t base = DescBase(d);
  const uint32_t end = SegmentEnd(d);
  if (node >= base + kFirstBlockOffset && node < end && !NodeTagIsSound(node)) return false;
  return LinkIsSound(d, holder, node, sizes);
}

}  // namespace

void InsertFree(uint32_t b, uint32_t d) {
  // Every check below comes before the first write into the segment or the
  // descriptor, so the descriptor's base and size and the validation option
  // are read once.
  const LinkBounds segment = LinkBoundsOf(d);
  const uint32_t base = segment.base;
  const bool validating = Engine().opt_validation != 0;
  const uint16_t n = BlockSize(b);
  if (FreeBound(d) < n) SetFreeBound(d, n);
  const uint16_t at = OffsetOf(base, b);
  // The block is free from here on, whether or not the structure reaches it.
  if (segment.record != nullptr && segment.record->descriptor != 0) RecordFreeBlock(*segment.record, at);
  const uint32_t slots = DescSlotCount(d);
  const uint32_t i = FindSlot(n, d);

  if (i == 0 && SlotSize(d, 0) == 0) {
    SetSlot(d, 0, n, at);
    SetBlockTag(b, MakeTag(BLOCK_FREE_HEAD));
    return;
  }

  // q: the last head of size at most n; p: the first head larger than n.
  const uint32_t h = NodeAt(base, SlotOffset(d, i));
  if (!LinkIsSound(segment, d, h, Exactly(SlotSize(d, i)))) return;
  uint32_t q = h;
  uint32_t p = h;
  if (BlockSize(h) < n) {
    while (p != 0 && BlockSize(p) <= n) {
      if (!NodeTagIsSound(validating, p)) return;
      q = p;
      p = NodeAt(base, NextLarger(p));
      if (p != 0 && !LinkIsSound(segment, PayloadOf(q), p, LargerThan(BlockSize(q)))) return;
    }
  } else if (BlockSize(h) > n) {
    while (q != 0 && BlockSize(q) > n) {
      if (!NodeTagIsSound(validating, q)) return;
      p = q;
      q = NodeAt(base, Back(q));
      if (q != 0 && !LinkIsSound(segment, PayloadOf(p), q, SmallerThan(BlockSize(p)))) return;
    }
  }

  if (q != 0 && BlockSize(q) == n) {
    // The newest follower goes first in the chain. The follower the head
    // names is checked before anything is linked: B must never join a chain
    // that leads into a used block.
    const uint32_t r = NodeAt(base, NextSame(q));
    if (r != 0 && !LinkIsSound(segment, PayloadOf(q), r, Exactly(n))) return;
    SetNextSame(b, NextSame(q));
    SetBack(b, OffsetOf(base, q));
    SetNextSame(q, at);
    if (r != 0) {
      if (!NodeTagIsSound(validating, r)) return;
      SetBack(r, at);
    }
    return;
  }

  if (q == 0) {
    // A new smallest head: it always takes slot 0, pushing the others up
    // while there is room; with a full array the old slot 0 is overwritten
    // and its head stays in the list without a slot.
    SetBlockTag(b, MakeTag(BLOCK_FREE_HEAD));
    SetNextLarger(b, OffsetOf(base, p));
    SetBack(p, at);
    if (SlotSize(d, slots - 1) == 0 && slots >= 2) MoveSlotsUp(d, 0, slots - 1);
    SetSlot(d, 0, n, at);
    return;
  }

  // Between two heads; a slot only while the array has room.
  SetBlockTag(b, MakeTag(BLOCK_FREE_HEAD));
  SetNextLarger(b, NextLarger(q));
  SetNextLarger(q, at);
  SetBack(b, OffsetOf(base, q));
  if (p != 0) SetBack(p, at);
  if (SlotSize(d, slots - 1) == 0) {
    const uint32_t j = i + (SlotSize(d, i) < n ? 1 : 0);
    if (j + 1 < slots) MoveSlotsUp(d, j, slots - 1 - j);
    SetSlot(d, j, n, at);
  }
}

uint32_t SplitBlock(uint32_t b, uint32_t n) {
  SetBlockTag(b, MakeTag(BLOCK_USED));
  const uint32_t r = BlockSize(b) - n;
  if (r < kSmallestRemainder) return 0;
  const uint32_t remainder = InitFreeBlock(r, b + 2 + n);
  SetBlockSize(b, static_cast<uint16_t>(n));
  return remainder;
}

uint32_t TakeFree(uint32_t d, uint32_t slot, uint16_t offset, uint32_t n) {
  // Every link is checked before the first write; the validation option is
  // the process's own and no write here changes it.
  const LinkBounds segment = LinkBoundsOf(d);
  const uint32_t base = segment.base;
  const bool validating = Engine().opt_validation != 0;
  const uint32_t head = base + offset;
  // The search checked the head as a link (inside the segment, free, at
  // least n bytes) and nothing was written since: only its tag is left.
  if (!NodeTagIsSound(validating, head)) return 0;
  const uint16_t size = BlockSize(head);
  uint32_t taken;
  bool tighten = false;
  uint16_t tighter_bound = 0;
  if (NextSame(head) != 0) {
    const uint32_t first = NodeAt(base, NextSame(head));
    if (first == head) return ReportDamagedLink(PayloadOf(head));
    if (!LinkedNodeIsSound(d, PayloadOf(head), first, Exactly(size))) return 0;
    // The follower after the first is checked before the head is relinked
    // to it, so that the chain never comes to lead into a used block.
    const uint32_t after = NodeAt(base, NextSame(first));
    if (after != 0 && !LinkIsSound(segment, PayloadOf(first), after, Exactly(size))) return 0;
    SetNextSame(head, NextSame(first));
    if (after != 0) {
      if (!NodeTagIsSound(validating, after)) return 0;
      SetBack(after, offset);
    }
    taken = first;
  } else {
    taken = head;
    // Both neighbours are checked before either is relinked: a relink to one
    // side only would leave the other naming this block once it is in use.
    const uint32_t larger = NodeAt(base, NextLarger(head));
    const uint32_t smaller = NodeAt(base, Back(head));
    if (larger != 0 && !LinkIsSound(segment, PayloadOf(head), larger, LargerThan(size))) return 0;
    if (smaller != 0 && !LinkIsSound(segment, PayloadOf(head), smaller, SmallerThan(size))) return 0;
    // The largest head leaving the list: every head left is at most the
    // size of the one before it, so the bound can come down to that (or to
    // the remainder's size, below).
    if (Switches().free_bound && larger == 0) {
      tighter_bound = smaller == 0 ? 0 : BlockSize(smaller);
      tighten = true;
    }
    if (SlotOffset(d, slot) == offset) {
      const uint32_t slots = DescSlotCount(d);
      if (slot + 1 < slots) MoveSlotsDown(d, slot + 1, slots - 1 - slot);
      SetSlot(d, slots - 1, 0, 0);
    }
    if (larger != 0) {
      if (!NodeTagIsSound(validating, larger)) return 0;
      SetBack(larger, Back(head));
    }
    if (smaller != 0) {
      if (!NodeTagIsSound(validating, smaller)) return 0;
      SetNextLarger(smaller, NextLarger(head));
    }
  }
  const uint32_t remainder = SplitBlock(taken, n);
  // The remainder's marks go in as a split of the taken block, which the
  // checks above found where the record holds it.
  if (remainder != 0 && segment.record != nullptr && segment.record->descriptor != 0) {
    RecordSplit(*segment.record, taken - base, remainder - base);
  }
  if (remainder != 0) InsertFree(remainder, d);
  SegmentRecord* record = segment.record != nullptr ? segment.record : RecordOf(d);
  if (record != nullptr && record->descriptor == 0) record = nullptr;
  // The caller may write all of its block, and the remainder's header and
  // fields follow it; a block taken whole may end anywhere.
  if (record != nullptr) {
    ExtendSegmentReach(*record, remainder != 0 ? remainder - base + kSmallestRemainder : kWholeSegmentReach);
  }
  if (tighten) {
    if (remainder != 0) tighter_bound = std::max(tighter_bound, BlockSize(remainder));
    if (tighter_bound < FreeBound(d)) SetFreeBound(d, tighter_bound);
  }
  // The count is the record's: the descriptor's word is only told it.
  if (segment.record != nullptr && record != nullptr) {
    RecordUsedBlock(*record, taken - base);
    SetDescUsedBlocks(d, static_cast<uint16_t>(++record->used_blocks));
  } else {
    SetDescUsedBlocks(d, static_cast<uint16_t>(DescUsedBlocks(d) + 1));
  }
  return PayloadOf(taken);
}

}  // namespace zavozi95
