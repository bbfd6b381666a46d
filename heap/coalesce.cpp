#include "heap/coalesce.h"

#include "frame/engine_state.h"
#include "frame/error_report.h"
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

// Grows every free block over the free blocks that follow it. Answers
// whether anything merged; raises largest_free on the way.
bool MergeNeighbours(uint32_t d, uint32_t base, uint32_t end) {
  bool merged = false;
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    while (p < end && BlockIsUsed(p)) p = BlockAfter(p);
    if (p >= end) break;
    if (BlockSize(p) > DescLargestFree(d)) SetDescLargestFree(d, BlockSize(p));
    for (uint32_t q = BlockAfter(p); q < end && !BlockIsUsed(q); q = BlockAfter(p)) {
      SetBlockSize(p, static_cast<uint16_t>(BlockSize(p) + BlockSize(q) + kBlockHeaderBytes));
      merged = true;
    }
    p = BlockAfter(p);
  }
  return merged;
}

// Empties the index and inserts every free block again, in address order.
bool RebuildIndex(int32_t heap, uint32_t d, uint32_t base, uint32_t end) {
  EngineState& e = Engine();
  for (uint32_t i = 0; i < DescSlotCount(d); ++i) SetSlot(d, i, 0, 0);
  SetDescLargestFree(d, 0);
  FreeBound(d) = 0;
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    if (!BlockIsUsed(p)) {
      InitFreeBlock(BlockSize(p) + kBlockHeaderBytes, p - 1);
      InsertFree(p, d);
      if (BlockSize(p) > DescLargestFree(d)) SetDescLargestFree(d, BlockSize(p));
    }
    e.offending_node = p;
    p = BlockAfter(p);
  }
  return p > end ? ReportOverrun(heap) : true;
}

}  // namespace

int32_t CoalesceHeap(int32_t heap) {
  int32_t result = 0;
  const bool finished = ForEachSegment(heap, [&](uint32_t d) {
    if (DescSettled(d) == 1) return true;
    const uint32_t base = DescBase(d);
    const uint32_t end = base + UnitsToBytes(DescSizeUnits(d));
    if (Engine().opt_validation && !ValidateSegment(heap, base, end)) return false;
    if (MergeNeighbours(d, base, end)) {
      result = 1;
      if (!RebuildIndex(heap, d, base, end)) return false;
    }
    SetDescSettled(d, 1);
    return true;
  });
  return finished ? result : 0;
}

}  // namespace zavozi95
