#include "heap/coalesce.h"

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/speed_switches.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/segment_chain.h"

namespace zavozi95 {

namespace {

// The offending node during a walk is the header being visited; a last block
// that runs past the end is reported by its payload.
bool ReportOverrun(int32_t heap) {
  EngineState& e = Engine();
  e.offending_node += kBlockHeaderBytes;
  ReportError(heap, ZOR_ERR_NODE_OVERWRITTEN);
  return false;
}

bool ValidateSegment(int32_t heap, uint32_t base, uint32_t end) {
  EngineState& e = Engine();
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    if (TagIsBad(BlockTag(p))) {
      e.offending_node = PayloadOf(p);
      ReportError(heap, ZOR_ERR_NODE_OVERWRITTEN);
      return false;
    }
    e.offending_node = p;
    p = BlockAfter(p);
  }
  return p > end ? ReportOverrun(heap) : true;
}

// Puts a free block into the index again, as a fresh free block.
void Reinsert(uint32_t d, uint32_t p) {
  InitFreeBlock(BlockSize(p) + kBlockHeaderBytes, p - 1);
  InsertFree(p, d);
  if (BlockSize(p) > DescLargestFree(d)) SetDescLargestFree(d, BlockSize(p));
}

enum class Merge { kNothing, kRebuilt, kDamaged };

// Grows every free block over the free blocks that follow it and, once
// something merged, rebuilds the index in the same walk: on the first merge
// the index is emptied and the free blocks already passed go back into it;
// from there every free block goes back as soon as its run is merged. The
// blocks, the order of insertion (ascending address) and largest_free come
// out as a merge scan followed by a rebuild walk would leave them. Without a
// merge, only largest_free is raised and the index is untouched.
Merge MergeAndRebuild(int32_t heap, uint32_t d, uint32_t base, uint32_t end) {
  EngineState& e = Engine();
  bool rebuilding = false;
  auto start_rebuild = [&](uint32_t upto) {
    rebuilding = true;
    for (uint32_t i = 0; i < DescSlotCount(d); ++i) SetSlot(d, i, 0, 0);
    SetDescLargestFree(d, 0);
    SetFreeBound(d, 0);
    for (uint32_t p = base + kFirstBlockOffset; p < upto; p = BlockAfter(p)) {
      if (!BlockIsUsed(p)) Reinsert(d, p);
      e.offending_node = p;
    }
  };
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    if (!BlockIsUsed(p)) {
      if (!rebuilding && BlockSize(p) > DescLargestFree(d)) SetDescLargestFree(d, BlockSize(p));
      for (uint32_t q = BlockAfter(p); q < end && !BlockIsUsed(q); q = BlockAfter(p)) {
        if (!rebuilding) start_rebuild(p);
        SetBlockSize(p, static_cast<uint16_t>(BlockSize(p) + BlockSize(q) + kBlockHeaderBytes));
      }
      if (rebuilding) Reinsert(d, p);
    }
    if (rebuilding) e.offending_node = p;
    p = BlockAfter(p);
  }
  if (!rebuilding) return Merge::kNothing;
  if (p > end) {
    ReportOverrun(heap);
    return Merge::kDamaged;
  }
  return Merge::kRebuilt;
}

// The straightforward pass: a merge scan, then, when something merged, a
// walk that empties the index and puts every free block back into it.
Merge MergeThenRebuild(int32_t heap, uint32_t d, uint32_t base, uint32_t end) {
  EngineState& e = Engine();
  bool merged = false;
  for (uint32_t p = base + kFirstBlockOffset; p < end;) {
    while (p < end && BlockIsUsed(p)) p = BlockAfter(p);
    if (p >= end) break;
    if (BlockSize(p) > DescLargestFree(d)) SetDescLargestFree(d, BlockSize(p));
    for (uint32_t q = BlockAfter(p); q < end && !BlockIsUsed(q); q = BlockAfter(p)) {
      SetBlockSize(p, static_cast<uint16_t>(BlockSize(p) + BlockSize(q) + kBlockHeaderBytes));
      merged = true;
    }
    p = BlockAfter(p);
  }
  if (!merged) return Merge::kNothing;
  for (uint32_t i = 0; i < DescSlotCount(d); ++i) SetSlot(d, i, 0, 0);
  SetDescLargestFree(d, 0);
  SetFreeBound(d, 0);
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    if (!BlockIsUsed(p)) Reinsert(d, p);
    e.offending_node = p;
    p = BlockAfter(p);
  }
  if (p > end) {
    ReportOverrun(heap);
    return Merge::kDamaged;
  }
  return Merge::kRebuilt;
}

// How many unsettled segments ReadAhead reads side by side.
constexpr uint32_t kReadAhead = 16;

volatile uint32_t g_read_sink;

// Reads the block headers of the next unsettled segments of the chain, from
// `d` on, side by side: one header of each segment in turn, so that the
// misses of several segments are in flight at once instead of one after the
// other along one segment's chain of headers. It only reads (within each
// segment and the header that may straddle its end), decides nothing and
// leaves the state as it was: the pass that follows walks each segment as
// before and finds its headers in the cache. Answers how many it read.
uint32_t ReadAhead(uint32_t d, uint32_t root_base) {
  uint32_t at[kReadAhead];
  uint32_t end[kReadAhead];
  uint32_t n = 0;
  for (uint32_t s = d; n < kReadAhead && !EndsChain(s, root_base); s = NextDescriptor(s, root_base)) {
    if (DescSettled(s) == 1) continue;
    at[n] = DescBase(s) + kFirstBlockOffset;
    end[n] = DescBase(s) + UnitsToBytes(DescSizeUnits(s));
    ++n;
  }
  uint32_t sink = 0;
  for (bool any = true; any;) {
    any = false;
    for (uint32_t k = 0; k < n; ++k) {
      if (at[k] >= end[k]) continue;
      sink += BlockTag(at[k]);
      at[k] = BlockAfter(at[k]);
      any = true;
    }
  }
  g_read_sink = sink;
  return n;
}

}  // namespace

int32_t CoalesceHeap(int32_t heap) {
  int32_t result = 0;
  uint32_t read_ahead = 0;  // unsettled segments ahead whose headers were just read
  const uint32_t root_base = RootBase();
  const bool finished = ForEachSegment(heap, [&](uint32_t d) {
    if (DescSettled(d) == 1) return true;
    if (Switches().side_by_side_reads) {
      if (read_ahead == 0) read_ahead = ReadAhead(d, root_base);
      --read_ahead;
    }
    const uint32_t base = DescBase(d);
    const uint32_t end = base + UnitsToBytes(DescSizeUnits(d));
    if (Engine().opt_validation && !ValidateSegment(heap, base, end)) return false;
    const Merge merged = Switches().one_walk_coalesce ? MergeAndRebuild(heap, d, base, end)
                                                      : MergeThenRebuild(heap, d, base, end);
    if (merged == Merge::kDamaged) return false;
    if (merged == Merge::kRebuilt) result = 1;
    SetDescSettled(d, 1);
    return true;
  });
  return finished ? result : 0;
}

}  // namespace zavozi95
