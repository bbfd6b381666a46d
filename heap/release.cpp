#include "heap/release.h"

#include "frame/statistics.h"
#include "frame/engine_state.h"
#include "frame/entry_gate.h"
#include "frame/error_report.h"
#include "frame/options.h"
#include "frame/speed_switches.h"
#include "heap/chain_tree.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/node_check.h"
#include "heap/heap_table.h"
#include "heap/segment_chain.h"
#include "heap/segment_index.h"
#include "heap/segment_reach.h"
#include "heap/segment_record.h"
#include "pages/region_registry.h"

namespace zavozi95 {

namespace {

// The checks of a block before it is freed, with validation on. The header
// is read only once it is known to lie inside the segment, and a block whose
// size runs past the segment's end, or is too small for the free-block
// fields, counts as damaged: freeing it would write across the segment's end
// or into the next block.
bool BlockMayBeFreed(int32_t heap, uint32_t d, uint32_t address) {
  const uint32_t base = DescBase(d);
  const uint32_t end = SegmentEnd(d);
  const uint32_t block = BlockOfPayload(address);
  if (address < base + kFirstBlockOffset + kBlockHeaderBytes) return ReportDamagedNode(heap, address);
  if (TagIsBad(BlockTag(block)) || BlockSize(block) < kSmallestPayload || BlockAfter(block) > end) {
    return ReportDamagedNode(heap, address);
  }
  if (!BlockIsUsed(block)) {
    ReportError(heap, ZOR_ERR_INVALID_POINTER);
    return false;
  }
  const uint32_t next = BlockAfter(block);
  if (next < end && TagIsBad(BlockTag(next))) return ReportDamagedNode(heap, PayloadOf(next), ZOR_ERR_NEXT_OVERWRITTEN);
  return true;
}

// Takes an emptied segment out of its heap's chain; false when it stays.
bool UnlinkEmptied(int32_t heap, uint32_t d) {
  HeapTable& t = Heaps();
  const uint32_t first = EntryFirstSegment(t, heap);
  if (d == first) {
    if (DescNext(d) == 0 && HeapKeepsLast(heap)) return false;
    SetEntryFirstSegment(t, heap, RootBase() + DescNext(d));
    return true;
  }
  const uint32_t root_base = RootBase();
  uint32_t before = 0;
  ForEachSegment(heap, [&](uint32_t p) {
    if (NextDescriptor(p, root_base) != d) return true;
    before = p;
    return false;
  });
  if (before == 0) return false;
  SetDescNext(before, DescNext(d));
  return true;
}

// The region and its alias are this process's record of them: the copies in
// the descriptor could name another process's pages.
void ReleaseSegment(uint32_t d) {
  const KnownSegment known = *KnownSegmentOf(d);
  ChainTreeUnlink(d);
  UnindexSegment(d);
  ReleaseSegmentRegion(known.region, known.far_base, known.bytes, known.base - known.region + known.reach);
  OwnCall([&] { return ZORFree(ROOT_HEAP, d); });
}

// What the record says of the block at `address` before it is freed or
// reallocated: the address must begin a block of the segment that the engine
// handed out and that is still in use, and its size field must end it where
// the record's next block begins. An address that begins no block the
// record knows is an invalid pointer, whatever its bytes look like (error 3,
// as for a block that is free already: the record answers exactly the
// question the tag's free bit is asked); a size that differs is damage
// (error 5, the address). False after the report.
// The record's marks around the block of `address` (MarksAround); 0 where
// no block can begin.
inline uint32_t RecordedMarksOf(const KnownSegment& known, uint32_t address) {
  if (address < known.base + kFirstBlockOffset + kBlockHeaderBytes) return 0;
  const uint32_t at = BlockOfPayload(address) - known.base;
  return at < known.bytes ? MarksAround(known, at) : 0;
}

[[gnu::always_inline]] inline bool RecordAllowsRelease(int32_t heap, const KnownSegment& known, uint32_t address, uint32_t marks) {
  if (marks != kUsedStartMarks) [[unlikely]] {
    ReportError(heap, ZOR_ERR_INVALID_POINTER);
    return false;
  }
  const uint32_t block = BlockOfPayload(address);
  const uint32_t at = block - known.base;
  if (!RecordedBlockIs(known, at, kUsedStartMarks, at + kBlockHeaderBytes + BlockSize(block))) [[unlikely]] {
    return ReportDamagedNode(heap, address);
  }
  return true;
}

}  // namespace

namespace {

// Where the segment lies, as this process made it: a descriptor whose base
// was moved is still found where its blocks are, and refused by the caller.
bool SegmentHolds(const KnownSegment& known, uint32_t address) {
  return address >= known.base && address <= known.base + known.bytes;
}

// The walk along the chains: heap by heap in ascending order for -1. It only
// looks for the segment and reports nothing: a chain that leads to what is
// no segment of the heap, or goes on longer than the heap has segments, ends
// its heap's part of the walk.
uint32_t WalkedSegmentOf(int32_t* heap, uint32_t address) {
  const int32_t first = *heap == -1 ? 0 : *heap;
  const int32_t last = *heap == -1 ? kHeapCount - 1 : *heap;
  const uint32_t root_base = RootBase();
  for (int32_t h = first; h <= last; ++h) {
    if (EntryFirstSegment(Heaps(), h) == 0) continue;
    uint32_t found = 0;
    uint32_t left = IndexedSegmentCount(h);
    for (uint32_t d = EntryFirstSegment(Heaps(), h); found == 0 && left > 0 && !EndsChain(d, root_base);
         d = NextDescriptor(d, root_base), --left) {
      const KnownSegment* known = KnownSegmentOf(d);
      if (known == nullptr || known->heap != h) break;
      if (SegmentHolds(*known, address)) found = d;
    }
    if (found != 0) {
      *heap = h;
      return found;
    }
  }
  return 0;
}

}  // namespace

uint32_t SegmentOfPointer(int32_t* heap, uint32_t address) {
  if (!Engine().engine_started) return 0;
  if (*heap != -1 && !HeapIsLive(*heap)) return 0;
  // A segment that the heap's chain no longer reaches (a `next` written
  // over) is still the heap's: this process made it and knows it. The walk
  // and the index give the same answer, the segment itself.
  if (!Switches().segment_index) {
    int32_t walked = *heap;
    if (const uint32_t d = WalkedSegmentOf(&walked, address); d != 0) {
      *heap = walked;
      return d;
    }
  }
  int32_t owner = -1;
  const uint32_t d = IndexedSegmentOf(address, &owner);
  if (d == 0 || (*heap != -1 && owner != *heap)) return 0;
  *heap = owner;
  return d;
}

int32_t ReleaseHeap(int32_t heap, int32_t minimum) {
  if (!CheckHeapHandle(heap, minimum)) {
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  HeapTable& t = Heaps();
  SetEntryAttributes(t, heap, 0);
  const uint32_t root_base = RootBase();
  for (uint32_t d = EntryFirstSegment(t, heap); !EndsChain(d, root_base);) {
    if (!DescriptorIsSound(heap, d)) break;
    const uint32_t next = NextDescriptor(d, root_base);
    ReleaseSegment(d);
    RecordSegmentReleased();
    d = next;
  }
  // A damaged chain leaves segments it no longer reaches: they go back all
  // the same, found by this process's own record.
  while (IndexedSegmentCount(heap) != 0) {
    const uint32_t d = AnyIndexedSegmentOf(heap);
    if (d == 0) break;
    ReleaseSegment(d);
    RecordSegmentReleased();
  }
  if (const uint32_t record = EntryStats(t, heap); record != 0) {
    OwnCall([&] { return ZORFree(BUFFER_HEAP, record); });
  }
  SetEntryStats(t, heap, 0);
  SetEntryFirstSegment(t, heap, 0);
  SetEntrySegmentSize(t, heap, 0);
  RecordHeapDestroyed();
  return 1;
}

}  // namespace zavozi95

namespace zavozi95 {

int32_t FreeInNumberedHeap(int32_t heap, ZORFlat address) {
  EngineState& e = Engine();
  if (!e.engine_started) {
    EnsureDefaults();
    ReportError(-1, ZOR_ERR_ENGINE_NOT_STARTED);
    return 0;
  }
  int32_t h = heap;
  const uint32_t d = SegmentOfPointer(&h, address);
  if (d == 0) {
    ReportError(-1, address == 0 ? ZOR_ERR_NULL_POINTER : ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  // Read before the cursor is written: that write goes to this process's
  // own table, so the lookup just made need not be read again.
  const bool intact = DescriptorIsIntact(d, h);
  SetEntryWalkCursor(Heaps(), h, 0);
  if (!intact) {
    ReportDamagedDescriptor(h, d);
    return 0;
  }
  // An address the record knows as no block start is refused before its
  // bytes are read; the tag's own checks come next, in their order.
  KnownSegment& known = *RecordOf(d);
  const bool checking = RecordChecking();
  const uint32_t block = BlockOfPayload(address);
  // A block the record holds as used with the size its header reads passes
  // both of the record's checks at once; only one that does not is asked
  // each question in turn, for its report. Nothing is written in between.
  const bool held = checking && address >= known.base + kFirstBlockOffset + kBlockHeaderBytes &&
                    block - known.base < known.bytes &&
                    RecordedBlockIs(known, block - known.base, kUsedStartMarks,
                                    block - known.base + kBlockHeaderBytes + BlockSize(block));
  const uint32_t marks = checking && !held ? RecordedMarksOf(known, address) : kUsedStartMarks;
  if (checking && (marks & 3u) != kUsedStartMarks) {
    ReportError(h, ZOR_ERR_INVALID_POINTER);
    return 0;
  }
  if (e.opt_validation && !BlockMayBeFreed(h, d, address)) return 0;
  if (checking && !held && !RecordAllowsRelease(h, known, address, marks)) return 0;

  InsertFree(InitFreeBlock(BlockSize(block) + kBlockHeaderBytes, block - 1), d);
  // The count is the record's, and the emptied segment is the one the record
  // holds no used block of.
  uint32_t used = DescUsedBlocks(d) - 1u;
  if (checking) used = --known.used_blocks;
  SetDescUsedBlocks(d, static_cast<uint16_t>(used));
  SetDescSettled(d, 0);

  // A lock byte that no longer says what the segment services wrote is
  // damage: the segment stays, whichever way the byte was changed, since
  // keeping an empty segment loses nothing and giving back a locked one
  // breaks its holder's promise. The free itself is done.
  bool released = false;
  if (used == 0 && checking && SegmentLockCount(d) != known.lock_count) {
    ReportDamagedDescriptor(h, d);
  } else if (used == 0 && SegmentLockCount(d) == 0 && UnlinkEmptied(h, d)) {
    ReleaseSegment(d);
    released = true;
  }
  if (released) RecordSegmentReleased();
  if (StatisticsCounting()) RecordBlockFreed(h);
  return 1;
}

ZORFlat ReallocateInNumberedHeap(int32_t heap, ZORFlat address, uint32_t size) {
  EngineState& e = Engine();
  int32_t owner = -1;
  int32_t target = heap;
  if (heap != -1 && !CheckHeapHandle(heap, ZOR_FIRST_USER_HEAP)) {
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  // The old block may lie in any heap: an explicit heap moves it there.
  const uint32_t d = SegmentOfPointer(&owner, address);
  if (d == 0) {
    ReportError(-1, ZOR_ERR_INVALID_POINTER);
    return 0;
  }
  if (!DescriptorIsSound(owner, d)) return 0;
  if (RecordChecking()) {
    const KnownSegment& known = *KnownSegmentOf(d);
    if (!RecordAllowsRelease(owner, known, address, RecordedMarksOf(known, address))) return 0;
  }
  if (heap == -1) target = owner;
  // A block that is free already would be the new block's best fit: it
  // would be handed out and then freed again by the free below, and the
  // caller would hold a free block. It is refused before anything is taken.
  const uint32_t seg_base = DescBase(d);
  if (e.opt_validation && address >= seg_base + kFirstBlockOffset + kBlockHeaderBytes) {
    const uint8_t tag = BlockTag(BlockOfPayload(address));
    if (!TagIsBad(tag) && TagIsFree(tag)) {
      ReportError(owner, ZOR_ERR_INVALID_POINTER);
      return 0;
    }
  }
  const uint32_t p = OwnCall([&] { return ZORAlloc(target, size); });
  if (p == 0) return 0;
  // The copy never reads outside the old block's segment, whatever its header
  // says; a damaged old block is then refused by the free below.
  const uint32_t end = SegmentEnd(d);
  uint32_t n = address >= seg_base + kFirstBlockOffset + kBlockHeaderBytes ? PayloadSize(address) : 0;
  if (n > size) n = size;
  if (n > end - address) n = end - address;
  const uint8_t* from = BytesAt(address);
  uint8_t* to = BytesAt(p);
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
  OwnCall([&] { return ZORFree(owner, address); });
  return p;
}

int32_t DestroyNumberedHeap(int32_t heap) {
  EngineState& e = Engine();
  if (e.opt_validation) {
    if (heap > kLargestEngineHeapNumber) {
      ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
      return 0;
    }
    if (!e.engine_started) {
      EnsureDefaults();
      return 0;
    }
  }
  if (e.direct_mode) return 1;
  if (!e.engine_started) {
    ReportError(-1, ZOR_ERR_ENGINE_NOT_STARTED);
    return 0;
  }
  return ReleaseHeap(heap, ZOR_FIRST_USER_HEAP);
}

}  // namespace zavozi95
