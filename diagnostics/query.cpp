/*
 * Answers the statistics queries about the process and about a single user heap. ServeQuery sends
 * a code to one of two tables by its per-heap bit, and the answer goes out as 32-bit words through
 * the caller's pointer. Event counts and stamps are read from records kept elsewhere, while
 * blocks, segments, bytes and histograms are worked out anew by walking the segment chains at each
 * query. Combined per-heap answers go back through ZORQuery by way of OwnCall, so they pass the
 * checks again for each part.
 */
#include "diagnostics/query.h"

#include <cstring>

#include "frame/engine_state.h"
#include "frame/entry_gate.h"
#include "frame/error_report.h"
#include "frame/options.h"
#include "heap/allocation.h"
#include "heap/format.h"
#include "heap/node_check.h"
#include "heap/segment_chain.h"
#include "platform/byte_order.h"

namespace zavozi95 {

namespace {

struct Structure {
  uint32_t allocated_blocks = 0;
  uint32_t segments = 0;
  uint32_t size_units = 0;  // summed, multiplied by 256 once at the end
};

// Adds to what `s` already holds, so one Structure can sum several heaps. The outcome of the chain
// walk is dropped: a walk that stops early leaves the sums of the segments visited so far.
void AddStructure(int32_t heap, Structure* s) {
  ForEachSegment(heap, [&](uint32_t d) {
    s->allocated_blocks += DescUsedBlocks(d);
    s->segments += 1;
    s->size_units += DescSizeUnits(d);
    return true;
  });
}

Structure UserHeapsStructure() {
  Structure s;
  for (int32_t heap = ZOR_FIRST_USER_HEAP; heap <= ZOR_LAST_USER_HEAP; ++heap) AddStructure(heap, &s);
  return s;
}

Structure HeapStructure(int32_t heap) {
  Structure s;
  AddStructure(heap, &s);
  return s;
}

// With units of 256 bytes, 3 segments of 256 units each sum to 768 units and answer 196608 bytes.
uint32_t SegmentBytes(const Structure& s) { return s.size_units * kUnitBytes; }

// Walks a segment's blocks as the figures see them: from offset 1 while the
// header lies below the segment's end. A visit that answers false stops it.
template <typename Visit>
bool ForEachBlock(uint32_t d, Visit visit) {
  const uint32_t end = SegmentEnd(d);
  // The visit runs before BlockAfter reads the block's header for the next step, so a visit that
  // rejects a damaged tag also keeps the walk from following it.
  for (uint32_t b = DescBase(d) + kFirstBlockOffset; b < end; b = BlockAfter(b)) {
    if (!visit(b)) return false;
  }
  return true;
}

// With validation on, a damaged tag stops a figure's walk with error 5.
bool TagSound(int32_t heap, uint32_t block) { return !Engine().opt_validation || CheckNodeTag(heap, block); }

void Put(void* out, uint32_t value) { StoreU32(out, value); }

// The range is tested first, so a number outside the user heaps is never used as an index into the
// heap table.
bool HeapIsQueryable(int32_t heap) {
  return heap >= ZOR_FIRST_USER_HEAP && heap <= ZOR_LAST_USER_HEAP && EntryFirstSegment(Heaps(), heap) != 0;
}

// A heap without a statistics record answers 0, the same as a count of zero.
uint32_t HeapStatsWord(int32_t heap, uint32_t word) {
  const uint32_t record = EntryStats(Heaps(), heap);
  return record != 0 ? StatsWord(record, word) : 0;
}

// Answers a code into `out`; false for a code in neither table.
bool AnswerGlobal(uint32_t code, void* out) {
  const ProcessStatistics& s = Engine().statistics;
  switch (code) {
    case ZOR_QUERY_ALLOCATED_BLOCKS: Put(out, UserHeapsStructure().allocated_blocks); return true;
    case ZOR_QUERY_ALLOC_STAMP: Put(out, s.stat_alloc_stamp); return true;
    case ZOR_QUERY_ALLOC_COUNT: Put(out, s.stat_alloc_count); return true;
    case ZOR_QUERY_SEGMENT_ADD_STAMP: Put(out, s.stat_segment_add_stamp); return true;
    case ZOR_QUERY_SEGMENT_ADD_COUNT: Put(out, s.stat_segment_add_count); return true;
    case ZOR_QUERY_CREATE_STAMP: Put(out, s.stat_create_stamp); return true;
    case ZOR_QUERY_CREATE_COUNT: Put(out, s.stat_create_count); return true;
    case ZOR_QUERY_DESTROY_STAMP: Put(out, s.stat_destroy_stamp); return true;
    case ZOR_QUERY_DESTROY_COUNT: Put(out, s.stat_destroy_count); return true;
    case ZOR_QUERY_FREE_STAMP: Put(out, s.stat_free_stamp); return true;
    case ZOR_QUERY_FREE_COUNT: Put(out, s.stat_free_count); return true;
    case ZOR_QUERY_SEGMENT_RELEASE_STAMP: Put(out, s.stat_segment_release_stamp); return true;
    case ZOR_QUERY_SEGMENT_RELEASE_COUNT: Put(out, s.stat_segment_release_count); return true;
    case ZOR_QUERY_SEGMENTS:
    case ZOR_QUERY_SEGMENTS_AGAIN: Put(out, UserHeapsStructure().segments); return true;
    case ZOR_QUERY_COMPACTION_COUNT: Put(out, s.stat_compaction_count); return true;
    case ZOR_QUERY_COMPACTION_STAMP: Put(out, s.stat_compaction_stamp); return true;
    case ZOR_QUERY_SEGMENT_BYTES: Put(out, SegmentBytes(UserHeapsStructure())); return true;
    default: return false;
  }
}

void AnswerPerHeap(int32_t heap, uint32_t code, void* out) {
  auto* bytes = static_cast<uint8_t*>(out);
  switch (code) {
    case ZOR_QUERY_HEAP_ALLOC_COUNT: Put(out, HeapStatsWord(heap, kStatsAllocCount)); break;
    case ZOR_QUERY_HEAP_ALLOC_STAMP: Put(out, HeapStatsWord(heap, kStatsAllocStamp)); break;
    case ZOR_QUERY_HEAP_ALLOCATED_BLOCKS: Put(out, HeapStructure(heap).allocated_blocks); break;
    case ZOR_QUERY_HEAP_CREATE_STAMP: Put(out, HeapStatsWord(heap, kStatsCreateStamp)); break;
    case ZOR_QUERY_HEAP_FREE_COUNT: Put(out, HeapStatsWord(heap, kStatsFreeCount)); break;
    case ZOR_QUERY_HEAP_FREE_STAMP: Put(out, HeapStatsWord(heap, kStatsFreeStamp)); break;
    case ZOR_QUERY_HEAP_SEGMENTS: Put(out, HeapStructure(heap).segments); break;
    case ZOR_QUERY_HEAP_COMPACTION_COUNT: Put(out, HeapStatsWord(heap, kStatsCompactionCount)); break;
    case ZOR_QUERY_HEAP_COMPACTION_STAMP: Put(out, HeapStatsWord(heap, kStatsCompactionStamp)); break;
    // `out` must have room for 12 bytes: blocks at 0, segments at 4, segment bytes at 8.
    case ZOR_QUERY_HEAP_TOTALS:
      // Three full queries, each with every step of its own.
      OwnCall([&] { return ZORQuery(heap, ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, bytes); });
      OwnCall([&] { return ZORQuery(heap, ZOR_QUERY_HEAP_SEGMENTS, bytes + 4); });
      OwnCall([&] { return ZORQuery(heap, ZOR_QUERY_HEAP_SEGMENT_BYTES, bytes + 8); });
      break;
    case ZOR_QUERY_HEAP_BYTES_LESS_TRAILING:
      OwnCall([&] { return ZORQuery(heap, ZOR_QUERY_HEAP_SEGMENT_BYTES, out); });
      // The inner query has left the full byte count in `out`, which is read back here and
      // overwritten. With 65536 segment bytes and a trailing free block of 1000, the answer is
      // 64536.
      Put(out, LoadU32(out) - TrailingFreeSize(heap));
      break;
    case ZOR_QUERY_HEAP_SEGMENT_BYTES: Put(out, SegmentBytes(HeapStructure(heap))); break;
    // The number of entries filled is not passed on; the matching sizes query answers it. `out`
    // needs room for up to kHistogramEntries entries.
    case ZOR_QUERY_HEAP_USED_HISTOGRAM: SizeHistogram(heap, true, bytes); break;
    case ZOR_QUERY_HEAP_FREE_HISTOGRAM: SizeHistogram(heap, false, bytes); break;
    case ZOR_QUERY_HEAP_USED_SIZES: Put(out, SizeHistogram(heap, true, nullptr)); break;
    case ZOR_QUERY_HEAP_FREE_SIZES: Put(out, SizeHistogram(heap, false, nullptr)); break;
    default: break;
  }
}

}  // namespace

// Fills `table` with pairs of size and count in ascending order of size and answers how many there
// are. A null table means that the caller wants the number alone, so a working table is borrowed
// from BUFFER_HEAP. A walk cut short answers 0, though a caller's table keeps the entries written
// until then.
uint32_t SizeHistogram(int32_t heap, bool allocated, uint8_t* table) {
  uint32_t working = 0;
  if (table == nullptr) {
    working = AllocateInHeap(BUFFER_HEAP, kHistogramEntries * kSizeCountBytes, BUFFER_HEAP);
    if (working == 0) return 0;  // the allocation has told why
    table = BytesAt(working);
  }
  auto size_at = [&](uint32_t j) { return LoadU32(table + j * kSizeCountBytes); };
  auto count_at = [&](uint32_t j) { return LoadU32(table + j * kSizeCountBytes + 4); };
  auto set = [&](uint32_t j, uint32_t size, uint32_t count) {
    StoreU32(table + j * kSizeCountBytes, size);
    StoreU32(table + j * kSizeCountBytes + 4, count);
  };
  uint32_t n = 0;
  const ChainWalk walk = ForEachSegment(heap, [&](uint32_t d) {
    return ForEachBlock(d, [&](uint32_t b) {
      if (!TagSound(heap, b)) return false;
      if (BlockIsUsed(b) != allocated) return true;
      const uint32_t size = BlockSize(b);
      uint32_t j = 0;
      while (j < n && size_at(j) < size) ++j;
      if (j < n && size_at(j) == size) {
        set(j, size, count_at(j) + 1);
      } else if (n < kHistogramEntries) {
        // Entries move up from the top down, so none is overwritten before it is copied. With
        // sizes 16 and 48 held, a block of 32 gives j = 1: 48 moves to entry 2 and 32 takes entry
        // 1. In a full table a new size is left out, while sizes already held go on counting.
        for (uint32_t k = n; k > j; --k) set(k, size_at(k - 1), count_at(k - 1));
        set(j, size, 1);
        ++n;
      }
      return true;
    });
  });
  if (working != 0) OwnCall([&] { return ZORFree(BUFFER_HEAP, working); });
  return walk == ChainWalk::kEnded ? n : 0;
}

// Looks at the heap's first segment alone and answers the size of its last block if that is free.
// A used last block, a missing or unsound descriptor or a damaged tag gives 0, so a subtraction
// then takes nothing off.
uint32_t TrailingFreeSize(int32_t heap) {
  const uint32_t d = EntryFirstSegment(Heaps(), heap);
  if (EndsChain(d, RootBase()) || !DescriptorIsSound(heap, d)) return 0;
  uint32_t last = DescBase(d) + kFirstBlockOffset;
  const bool sound = ForEachBlock(d, [&](uint32_t b) {
    if (!TagSound(heap, b)) return false;
    last = b;
    return true;
  });
  if (!sound || BlockIsUsed(last)) return 0;
  return BlockSize(last);
}

}  // namespace zavozi95

namespace zavozi95 {

int32_t ServeQuery(int32_t heap, uint32_t code, void* out) {
  EngineState& e = Engine();
  if (!e.engine_started) EnsureDefaults();
  if (e.direct_mode) {
    ReportError(-1, ZOR_ERR_DEBUG_ONLY);
    return 0;
  }
  // The heap is checked before `out`, so a bad heap number is reported even when the record is
  // null.
  if ((code & kPerHeapCodeBit) != 0) {
    if (!HeapIsQueryable(heap)) {
      ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
      return 0;
    }
    // An answer needs somewhere to go; a null record gets none.
    if (out != nullptr) AnswerPerHeap(heap, code, out);
  } else if (out != nullptr) {
    // An unknown code leaves `out` untouched and reports nothing here.
    AnswerGlobal(code, out);
  }
  // This is the statistics option, not a sign of success: with the option at 0, a query that
  // filled `out` returns 0 as well.
  return e.opt_statistics;
}

}  // namespace zavozi95
