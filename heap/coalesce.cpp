#include "heap/coalesce.h"

#include <algorithm>

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/speed_switches.h"
#include "heap/boundary_record.h"
#include "heap/format.h"
#include "heap/free_index.h"
#include "heap/node_check.h"
#include "heap/segment_chain.h"
#include "heap/segment_record.h"

namespace zavozi95 {

namespace {

// The offending node during a walk is the header being visited; a last block
// that runs past the end is reported by its payload.
bool ReportOverrun(int32_t heap) { return ReportDamagedNode(heap, Engine().offending_node + kBlockHeaderBytes); }

bool ValidateSegment(int32_t heap, uint32_t base, uint32_t end) {
  EngineState& e = Engine();
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    if (!CheckNodeTag(heap, p)) return false;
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

// With the record's checks on: whether every block of the segment is where
// this process left it, in the state it left it (the free bit of each tag)
// and of the size that ends it where the next recorded block begins. The
// headers are read at the offsets the record names, not where the sizes lead,
// so the loads do not wait for each other. The first difference in address
// order is reported as the validation walk reports a bad tag or an overrun:
// error 5 for the heap, the block's payload; a bad tag found first is that
// walk's own report.
bool SegmentAgreesWithRecord(int32_t heap, uint32_t d, uint32_t base) {
  if (!RecordChecking()) return true;
  const SegmentRecord* r = RecordOf(d);
  if (r == nullptr) return ReportDamagedNode(heap, d);
  const bool validating = Engine().opt_validation != 0;
  for (uint32_t at = kFirstBlockOffset; at < r->bytes;) {
    const uint32_t p = base + at;
    const uint32_t next = RecordedNextStart(*r, at);
    const uint8_t tag = BlockTag(p);
    if ((validating && TagIsBad(tag)) || TagIsFree(tag) != MapBit(*r, at + 1) ||
        at + kBlockHeaderBytes + BlockSize(p) != next) {
      return ReportDamagedNode(heap, PayloadOf(p));
    }
    at = next;
  }
  return true;
}

// The merged blocks go into the record: what they absorbed begins no block.
void RecordMerge(uint32_t d, uint32_t block, uint32_t base) {
  if (!RecordChecking()) return;
  if (SegmentRecord* r = RecordOf(d)) RecordMergedBlock(*r, block - base, BlockSize(block));
}

enum class Merge { kNothing, kRebuilt, kDamaged };

// The straightforward pass: a merge scan, then, when something merged, a
// walk that empties the index and puts every free block back into it.
Merge MergeThenRebuild(int32_t heap, uint32_t d, uint32_t base, uint32_t end) {
  EngineState& e = Engine();
  bool merged = false;
  for (uint32_t p = base + kFirstBlockOffset; p < end;) {
    while (p < end && BlockIsUsed(p)) p = BlockAfter(p);
    if (p >= end) break;
    if (BlockSize(p) > DescLargestFree(d)) SetDescLargestFree(d, BlockSize(p));
    bool grew = false;
    for (uint32_t q = BlockAfter(p); q < end && !BlockIsUsed(q); q = BlockAfter(p)) {
      SetBlockSize(p, static_cast<uint16_t>(BlockSize(p) + BlockSize(q) + kBlockHeaderBytes));
      merged = grew = true;
    }
    if (grew) RecordMerge(d, p, base);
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

// What the read-only walk of a segment found: each free block after the
// merges (its offset, its merged size, the size it had before), in address
// order, and whether any two free blocks were neighbours.
struct FreeRuns {
  static constexpr uint32_t kMost = 65280 / (kBlockHeaderBytes + kSmallestPayload) + 1;
  uint16_t offset[kMost];
  uint16_t size[kMost];
  uint16_t first_size[kMost];
  uint32_t count;
  uint32_t last_block;         // the header of the segment's last block
  uint32_t last_merged_block;  // the same once the merges are made
  bool merged;
};

// The headers a walk leaves standing once its merges are made (every used
// block and the first block of each free run), the segment's next record.
// Each step of a walk goes at least one header further, so no segment has more.
struct StandingHeaders {
  static constexpr uint32_t kMost = 65536 / kBlockHeaderBytes + 1;
  uint16_t offset[kMost];
  uint32_t count;
};

struct Scratch {
  FreeRuns runs;
  StandingHeaders standing;
  uint64_t has_head[65536 / 64];  // all clear between passes
  uint32_t order[FreeRuns::kMost];
  uint32_t by_low_byte[FreeRuns::kMost];
};

Scratch& IndexScratch() {
  static Scratch* scratch = new Scratch{};
  return *scratch;
}

// Whether a tag fails the check, by table: the same answer as TagIsBad.
struct BadTags {
  bool bad[256];
};
BadTags MakeBadTags() {
  BadTags t{};
  for (uint32_t tag = 0; tag < 256; ++tag) t.bad[tag] = TagIsBad(static_cast<uint8_t>(tag));
  return t;
}
const BadTags kBadTags = MakeBadTags();

// How many recorded headers ahead of the one being read the walk asks for.
constexpr uint32_t kPrefetchDistance = 40;

// The walk of one segment, reading only: validates every tag (with
// validation on) and computes the merged free blocks. False when anything is
// out of the ordinary (a bad tag, a block running past the end, a free block
// too small for the free-block fields): then nothing has been written and
// the segment goes to the straightforward walks, which report it as ever.
//
// `Predicted`: the walk also takes the segment's record of headers, asks for
// the recorded headers ahead of it and notes the headers left standing for
// the next record. It still reads every header it visits and goes from each
// to where the size read there leads; the record's next offset is taken only
// where it equals that address (the compiler is kept from seeing the two as
// one value, so the next read need not wait for the size), and where it does
// not, the walk goes on from the size and finds its place in the record again.
template <bool Predicted>
bool ReadSegment(uint32_t d, uint32_t base, uint32_t end, bool validate, FreeRuns& runs) {
  runs.count = 0;
  runs.merged = false;
  runs.last_block = 0;
  runs.last_merged_block = 0;
  StandingHeaders& standing = IndexScratch().standing;
  standing.count = 0;
  const RecordedBoundaries record = Predicted ? BoundariesOf(d, base) : RecordedBoundaries{nullptr, 0};
  uint32_t r = 0;  // the record's entry at or before the header being read
  bool in_run = false;
  uint32_t p = base + kFirstBlockOffset;
  while (p < end) {
    if (Predicted && r + kPrefetchDistance < record.count) PrefetchByte(base + record.offsets[r + kPrefetchDistance]);
    const uint8_t tag = BlockTag(p);
    if (validate && (Predicted ? kBadTags.bad[tag] : TagIsBad(tag))) return false;
    const uint16_t size = BlockSize(p);
    if ((tag & 1) == 0) {
      in_run = false;
      if (Predicted) standing.offset[standing.count++] = static_cast<uint16_t>(p - base);
    } else if (in_run) {
      const uint32_t grown = runs.size[runs.count - 1] + size + kBlockHeaderBytes;
      if (grown > 0xFFFF) return false;
      runs.size[runs.count - 1] = static_cast<uint16_t>(grown);
      runs.merged = true;
    } else {
      if (size < kSmallestPayload) return false;
      runs.offset[runs.count] = static_cast<uint16_t>(p - base);
      runs.size[runs.count] = size;
      runs.first_size[runs.count] = size;
      ++runs.count;
      in_run = true;
      if (Predicted) standing.offset[standing.count++] = static_cast<uint16_t>(p - base);
    }
    runs.last_block = p;
    runs.last_merged_block = in_run ? base + runs.offset[runs.count - 1] : p;
    const uint32_t next = p + kBlockHeaderBytes + size;
    if (Predicted && r + 1 < record.count) {
      const uint32_t predicted = Opaque(base + record.offsets[r + 1]);
      if (predicted == next) {
        ++r;
        p = predicted;
        continue;
      }
      while (r + 1 < record.count && base + record.offsets[r + 1] <= next) ++r;
    }
    p = next;
  }
  return p == end;
}

// The free blocks' positions in order of size, and of position within a size:
// a counting sort by the low half of the size's bits and then, keeping that
// order, by the high half (halves of the largest size's width, at most a
// byte each). Every (size, position) key is different, so this is the one
// order a comparison sort of the keys gives.
void OrderBySize(const FreeRuns& runs, uint16_t largest, uint32_t* order) {
  uint32_t* by_low = IndexScratch().by_low_byte;
  uint32_t width = 1;
  while (width < 16 && (largest >> width) != 0) ++width;
  const uint32_t shift = (width + 1) / 2;
  const uint32_t buckets = 1u << shift;
  const uint32_t mask = buckets - 1;
  uint32_t low[257];
  uint32_t high[257];
  for (uint32_t b = 0; b <= buckets; ++b) low[b] = high[b] = 0;
  const uint32_t n = runs.count;
  for (uint32_t k = 0; k < n; ++k) {
    ++low[(runs.size[k] & mask) + 1];
    ++high[(runs.size[k] >> shift) + 1];
  }
  for (uint32_t b = 1; b <= buckets; ++b) {
    low[b] += low[b - 1];
    high[b] += high[b - 1];
  }
  for (uint32_t k = 0; k < n; ++k) by_low[low[runs.size[k] & mask]++] = k;
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t k = by_low[t];
    order[high[runs.size[k] >> shift]++] = k;
  }
}

// Lays out the free-block index of the merged free blocks directly, as
// inserting them one by one in address order into an emptied index would
// leave it: the first block of each size heads its class, the heads are
// linked by ascending size, the later blocks of a size follow their head
// newest (highest address) first, and the slots come out of the same steps
// of the slot array that each insertion takes (played on a private copy).
void LayIndex(uint32_t d, const FreeRuns& runs, uint16_t largest) {
  const uint32_t base = DescBase(d);
  const uint32_t slots = DescSlotCount(d);
  uint16_t slot_size[kLargestSlotCount] = {};
  uint16_t slot_offset[kLargestSlotCount] = {};
  uint64_t* has_head = IndexScratch().has_head;  // by size: a head of that size exists so far
  uint32_t smallest_head = 0x10000;
  const bool lean = Switches().lean_layout;
  auto find_slot = [&](uint32_t n) {
    if (slot_size[0] == 0) return 0u;
    uint32_t lo = 0, hi = slots - 1, mid = (lo + hi) / 2;
    while (mid != lo) {
      if (slot_size[mid] == 0) {
        hi = mid - 1;
      } else if (slot_size[mid] < n) {
        lo = mid;
      } else {
        hi = mid;
      }
      mid = (lo + hi) / 2;
    }
    if (slot_size[lo] >= n) return lo;
    if (slot_size[hi] == 0) return lo;
    return hi;
  };
  for (uint32_t k = 0; k < runs.count; ++k) {
    const uint16_t n = runs.size[k];
    const uint16_t at = runs.offset[k];
    if ((has_head[n >> 6] >> (n & 63) & 1) != 0) continue;  // a follower: no slot changes
    // Only a head that can take a slot needs the search; off, it runs for every head.
    uint32_t i = lean ? 0 : find_slot(n);
    if (smallest_head == 0x10000) {
      slot_size[0] = n;
      slot_offset[0] = at;
    } else if (n < smallest_head) {
      if (slot_size[slots - 1] == 0) {
        for (uint32_t s = slots - 1; s >= 1; --s) {
          slot_size[s] = slot_size[s - 1];
          slot_offset[s] = slot_offset[s - 1];
        }
      }
      slot_size[0] = n;
      slot_offset[0] = at;
    } else if (slot_size[slots - 1] == 0) {
      if (lean) i = find_slot(n);
      const uint32_t j = i + (slot_size[i] < n ? 1 : 0);
      for (uint32_t s = slots - 1; s >= j + 1; --s) {
        slot_size[s] = slot_size[s - 1];
        slot_offset[s] = slot_offset[s - 1];
      }
      slot_size[j] = n;
      slot_offset[j] = at;
    }
    has_head[n >> 6] |= uint64_t{1} << (n & 63);
    smallest_head = std::min<uint32_t>(smallest_head, n);
  }
  for (uint32_t k = 0; k < runs.count; ++k) has_head[runs.size[k] >> 6] = 0;
  for (uint32_t s = 0; s < slots; ++s) SetSlot(d, s, slot_size[s], slot_offset[s]);

  // The blocks by size, and by address within a size.
  // (Keys of size and position sort by size, then by position.)
  uint32_t* order = IndexScratch().order;
  if (lean) {
    OrderBySize(runs, largest, order);
  } else {
    for (uint32_t k = 0; k < runs.count; ++k) order[k] = uint32_t{runs.size[k]} << 16 | k;
    std::sort(order, order + runs.count);
    for (uint32_t k = 0; k < runs.count; ++k) order[k] &= 0xFFFF;
  }
  uint16_t previous_head = 0;
  for (uint32_t g = 0; g < runs.count;) {
    uint32_t last = g;  // the class is order[g .. last]
    while (last + 1 < runs.count && runs.size[order[last + 1]] == runs.size[order[g]]) ++last;
    const uint32_t head = base + runs.offset[order[g]];
    const uint16_t next_head = last + 1 < runs.count ? runs.offset[order[last + 1]] : 0;
    SetBlockTag(head, MakeTag(BLOCK_FREE_HEAD));
    SetBlockSize(head, runs.size[order[g]]);
    SetNextLarger(head, next_head);
    SetBack(head, previous_head);
    SetNextSame(head, last > g ? runs.offset[order[last]] : 0);
    // Followers, highest address first: order[last], order[last - 1], ..., order[g + 1].
    uint16_t before = runs.offset[order[g]];
    for (uint32_t f = last; f > g; --f) {
      const uint32_t block = base + runs.offset[order[f]];
      SetBlockTag(block, MakeTag(BLOCK_FREE));
      SetBlockSize(block, runs.size[order[f]]);
      SetNextLarger(block, 0);
      SetBack(block, before);
      SetNextSame(block, f - 1 > g ? runs.offset[order[f - 1]] : 0);
      before = runs.offset[order[f]];
    }
    previous_head = runs.offset[order[g]];
    g = last + 1;
  }
}

// The pass over one segment in a read-only walk and one writing pass; false
// when the segment must go to the straightforward walks instead (nothing
// has been written then).
bool ReadThenWrite(uint32_t d, uint32_t base, uint32_t end, Merge* outcome) {
  EngineState& e = Engine();
  FreeRuns& runs = IndexScratch().runs;
  const bool validate = e.opt_validation != 0;
  if (Switches().boundary_record) {
    if (!ReadSegment<true>(d, base, end, validate, runs)) {
      ForgetBoundaries(d);
      return false;
    }
    // What the writes below leave: the standing headers, no others.
    const StandingHeaders& standing = IndexScratch().standing;
    RecordBoundaries(d, base, standing.offset, standing.count);
  } else if (!ReadSegment<false>(d, base, end, validate, runs)) {
    return false;
  }
  // The walks leave the last block's header as the offending node: the
  // validation walk before the merges, the rebuild walk after them.
  if (runs.merged) {
    e.offending_node = runs.last_merged_block;
  } else if (e.opt_validation) {
    e.offending_node = runs.last_block;
  }
  uint16_t largest = DescLargestFree(d);
  if (!runs.merged) {
    for (uint32_t k = 0; k < runs.count; ++k) largest = std::max(largest, runs.first_size[k]);
    if (largest != DescLargestFree(d)) SetDescLargestFree(d, largest);
    *outcome = Merge::kNothing;
    return true;
  }
  largest = 0;
  for (uint32_t k = 0; k < runs.count; ++k) largest = std::max(largest, runs.size[k]);
  LayIndex(d, runs, largest);
  for (uint32_t k = 0; k < runs.count; ++k) {
    if (runs.size[k] != runs.first_size[k]) RecordMerge(d, base + runs.offset[k], base);
  }
  SetDescLargestFree(d, largest);
  SetFreeBound(d, largest);
  *outcome = Merge::kRebuilt;
  return true;
}

// Asks for the first headers the segment's record names, as far ahead as
// its walk asks for the rest as it goes (so that the walk finds them in the
// cache from its first step, and the requests of several segments are out
// at once without filling every line the processor can wait for); false
// when it has no record.
bool PrefetchRecorded(uint32_t d) {
  const uint32_t base = DescBase(d);
  const RecordedBoundaries record = BoundariesOf(d, base);
  for (uint32_t k = 0; k < record.count && k < kPrefetchDistance; ++k) PrefetchByte(base + record.offsets[k]);
  return record.count != 0;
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
// Like every walk along the chain, it goes only through descriptors this
// process knows for the heap, and no further than the heap has segments;
// where the chain is damaged it stops, and the pass itself reports it.
uint32_t ReadAhead(int32_t heap, uint32_t d, uint32_t root_base) {
  uint32_t at[kReadAhead];
  uint32_t end[kReadAhead];
  uint32_t n = 0;
  uint32_t steps = IndexedSegmentCount(heap);
  for (uint32_t s = d; n < kReadAhead && !EndsChain(s, root_base) && steps > 0 && DescriptorIsIntact(s, heap);
       s = NextDescriptor(s, root_base), --steps) {
    if (DescSettled(s) == 1) continue;
    if (Switches().boundary_record && PrefetchRecorded(s)) {
      ++n;  // counted, its headers asked for; nothing left to walk
      at[n - 1] = 0;
      end[n - 1] = 0;
      continue;
    }
    at[n] = DescBase(s) + kFirstBlockOffset;
    end[n] = SegmentEnd(s);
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
  const ChainWalk walk = ForEachSegment(heap, [&](uint32_t d) {
    if (DescSettled(d) == 1) return true;
    if (Switches().side_by_side_reads) {
      if (read_ahead == 0) read_ahead = ReadAhead(heap, d, root_base);
      --read_ahead;
    }
    const uint32_t base = DescBase(d);
    const uint32_t end = SegmentEnd(d);
    if (!SegmentAgreesWithRecord(heap, d, base)) return false;
    Merge merged = Merge::kNothing;
    if (!Switches().one_walk_coalesce || !ReadThenWrite(d, base, end, &merged)) {
      if (Engine().opt_validation && !ValidateSegment(heap, base, end)) return false;
      ForgetBoundaries(d);
      merged = MergeThenRebuild(heap, d, base, end);
    }
    if (merged == Merge::kDamaged) return false;
    if (merged == Merge::kRebuilt) result = 1;
    SetDescSettled(d, 1);
    return true;
  });
  return walk == ChainWalk::kEnded ? result : 0;
}

}  // namespace zavozi95
