#include "heap/allocation.h"

#include <cstring>

#include "frame/statistics.h"
#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/options.h"
#include "frame/speed_switches.h"
#include "heap/boundary_record.h"
#include "heap/chain_tree.h"
#include "heap/coalesce.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/heap_table.h"
#include "heap/segment_chain.h"
#include "heap/segment_index.h"

namespace zavozi95 {

namespace {

// What one search pass over the heap's segments came to.
struct Search {
  bool decided;      // a block was chosen or a damaged node was met
  uint32_t payload;  // the block's payload; 0 after damage
};

// Best fit inside one segment: the smallest head of at least `size` bytes.
// Answers the head's address, 0 when the segment has none, or fails the
// search when a damaged head is met on the walk back.
bool ChooseHead(uint32_t d, uint32_t size, uint32_t* slot, uint32_t* head) {
  // The choice only reads: the descriptor's bounds and the validation
  // option are read once for the whole walk.
  const LinkBounds segment = LinkBoundsOf(d);
  const uint32_t base = segment.base;
  const bool validating = Engine().opt_validation != 0;
  *slot = FindSlot(size, d);
  const uint32_t s = SlotSize(d, *slot);
  const uint16_t o = SlotOffset(d, *slot);
  *head = 0;
  // An empty structure names no head; every head a slot names is checked
  // before its size or links are read, and so is every head a link leads to.
  if (o == 0 && s == 0) return true;
  if (!LinkIsSound(segment, d, base + o, Exactly(s))) return false;
  if (s == size) {
    *head = base + o;
  } else if (s < size) {
    // No slot is large enough: the slotless larger heads are reached forward.
    for (uint32_t h = base + o; h != 0;) {
      if (BlockSize(h) >= size) {
        *head = h;
        break;
      }
      const uint16_t larger = NextLarger(h);
      if (larger != 0 && !LinkIsSound(segment, PayloadOf(h), base + larger, LargerThan(BlockSize(h)))) return false;
      h = larger == 0 ? 0 : base + larger;
    }
  } else {
    // Smaller heads without a slot may still fit: walk back while they do.
    uint32_t h = base + o;
    while (Back(h) != 0) {
      if (!NodeTagIsSound(validating, h)) return false;
      const uint32_t g = base + Back(h);
      if (!LinkIsSound(segment, PayloadOf(h), g, SmallerThan(BlockSize(h)))) return false;
      if (BlockSize(g) < size) break;
      h = g;
    }
    *head = h;
  }
  return true;
}

struct SearchStep {
  int32_t heap;
  uint32_t size;
  Search result;
};

// One segment of the search; false when the search is decided.
bool SearchSegment(uint32_t d, void* context) {
  SearchStep& step = *static_cast<SearchStep*>(context);
  const uint32_t size = step.size;
  if (DescSettled(d) == 1 && DescLargestFree(d) < size) return true;
  uint32_t slot = 0, head = 0;
  if (!ChooseHead(d, size, &slot, &head)) {
    step.result = Search{true, 0};
    return false;
  }
  if (head == 0) {
    SetFreeBound(d, static_cast<uint16_t>(size - 1));  // below the bound, so it fits 16 bits
    return true;
  }
  step.result = Search{true, TakeFree(d, slot, static_cast<uint16_t>(head - DescBase(d)), size)};
  return false;
}

Search SearchHeap(int32_t heap, uint32_t size) {
  SearchStep step{heap, size, Search{false, 0}};
  // Every segment's slot and heads are read as the walk reads them, also
  // where the free bound (and the chain tree over the bounds) says that no
  // reachable head is large enough: damage there is met where the walk
  // meets it, and the request is never served elsewhere instead.
  // The head each segment's search reads first is asked for one segment
  // ahead, so that its load overlaps the search of the segment before it
  // (a prefetch never faults, whatever a damaged descriptor names).
  const uint32_t root_base = RootBase();
  const ChainWalk walk = ForEachSegment(heap, [&](uint32_t d) {
    const uint32_t next = NextDescriptor(d, root_base);
    if (!EndsChain(next, root_base) && DescriptorIsIntact(next, heap)) {
      PrefetchByte(DescBase(next) + SlotOffset(next, FindSlot(size, next)));
    }
    return SearchSegment(d, &step);
  });
  if (walk == ChainWalk::kDamaged) return Search{true, 0};
  return step.result;
}

bool HeapHasSegment(int32_t heap) { return EntryFirstSegment(Heaps(), heap) != RootBase(); }

// Puts a new segment at the front of the heap's chain; false after a report.
bool AddSegment(int32_t heap) {
  HeapTable& t = Heaps();
  const uint32_t d = NewSegment(EntrySegmentSize(t, heap), EntryPageAttributes(t, heap));
  if (d == 0) {
    ReportError(-1, ZOR_ERR_MEMORY);
    return false;
  }
  const uint32_t root_base = RootBase();
  SetDescNext(d, static_cast<uint16_t>(EntryFirstSegment(t, heap) - root_base));
  SetEntryFirstSegment(t, heap, d);
  IndexSegment(d, heap);
  ChainTreeLink(heap, d);
  RecordSegmentAdded(heap);
  return true;
}

}  // namespace

int32_t GrowRegion(uint32_t /*descriptor*/, uint32_t /*bytes*/) { return 0; }

int32_t ExtendSegment(int32_t heap) {
  const uint32_t grow = RoundToUnit(EntrySegmentSize(Heaps(), heap));
  ForEachSegment(heap, [&](uint32_t d) {
    const uint32_t total = UnitsToBytes(DescSizeUnits(d)) + grow;
    if (total < 65536) GrowRegion(d, total);
    return true;
  });
  return 0;
}

uint32_t AllocateInHeap(int32_t heap, uint32_t size, int32_t minimum) {
  EngineState& e = Engine();
  if (e.opt_validation) {
    if (!CheckHeapHandle(heap, minimum)) {
      ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
      return 0;
    }
    if (size == 0 || size > EntrySegmentSize(Heaps(), heap)) {
      ReportError(-1, ZOR_ERR_INVALID_SIZE);
      return 0;
    }
  } else if (!HeapIsLive(heap)) {
    // Without validation nothing is tested, but a chain that does not exist
    // is never walked.
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  if (size < kSmallestPayload) size = kSmallestPayload;

  int stage = 1;
  while (stage <= 5) {
    e.last_error = 0;
    const Search found = SearchHeap(heap, size);
    if (found.decided) return found.payload;
    if (!HeapHasSegment(heap)) stage = 3;

    if (stage == 1) {
      stage = 2;  // the first stage's hook does nothing here
    }
    if (stage == 2) {
      stage = 3;
      if (e.opt_compaction) {
        RecordCompaction(heap);
        if (CoalesceHeap(heap)) continue;
      }
    }
    // The root heap holds every descriptor in its one segment: a second root
    // segment would need a descriptor from the root heap itself. Past its
    // coalescing stage it fails, silently; its caller reports the lack of
    // room (a new segment's descriptor: error 2 against the root heap).
    if (heap == ROOT_HEAP) return 0;
    if (stage == 3) {
      stage = 4;
      if (HeapMayExtend(heap)) {
        e.last_error = ZOR_ERR_EXPAND_HEAP;
        ExtendSegment(heap);
      }
    }
    if (stage == 4) {
      stage = 5;
      if (HeapHasSegment(heap) && !HeapMayGrow(heap)) break;
      if (!AddSegment(heap)) return 0;
      continue;
    }
    ++stage;  // the pass after an added segment found nothing either
  }
  // A failure with no code of its own (no way to grow, or nothing found even
  // in a new segment) is told as running out of space.
  ReportError(-1, e.last_error != 0 ? e.last_error : ZOR_ERR_OUT_OF_SPACE);
  return 0;
}

}  // namespace zavozi95

namespace zavozi95 {

ZORFlat AllocateInNumberedHeap(int32_t heap, uint32_t size) {
  const uint32_t p = AllocateInHeap(heap, size, ZOR_FIRST_USER_HEAP);
  if (p == 0) return 0;
  if ((EntryAttributes(Heaps(), heap) & HEAP_ATTR_ZERO_INIT) != 0) memset(BytesAt(p), 0, size);
  if (StatisticsCounting()) RecordBlockAllocated(heap);
  SetEntryWalkCursor(Heaps(), heap, 0);
  return p;
}

}  // namespace zavozi95
