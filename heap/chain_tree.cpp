#include "heap/chain_tree.h"

#include <algorithm>

#include "frame/speed_switches.h"
#include "heap/free_index.h"

namespace zavozi95 {

namespace {

ChainTrees& Trees() {
  // Made on first use and never destroyed, like the rest of the engine state
  // of the process; a forked child starts with its own.
  PrivateCaches& e = Caches();
  if (e.chain_trees == nullptr) {
    e.chain_trees = new ChainTrees;
  }
  return *e.chain_trees;
}

// Lays the heap's live segments out again from position 0, in the same
// order, in an index of at least `room` positions.
void Rebuild(HeapTree& t, uint32_t room) {
  std::vector<uint32_t> live;
  live.reserve(t.live);
  for (uint32_t p = 0; p < t.used; ++p) {
    if (t.descriptors[p] != 0) live.push_back(t.descriptors[p]);
  }
  uint32_t capacity = kChainBlock;
  while (capacity < room) capacity *= 2;
  t.capacity = capacity;
  t.descriptors.assign(capacity, 0);
  t.bounds.assign(capacity, 0);
  t.block_max.assign(capacity / kChainBlock, 0);
  t.used = static_cast<uint32_t>(live.size());
  for (uint32_t p = 0; p < t.used; ++p) {
    t.descriptors[p] = live[p];
    if (SegmentRecord* r = RecordOf(live[p])) r->chain_position = p;
    t.bounds[p] = FreeBound(live[p]);
  }
  for (uint32_t block = 0; block < t.block_max.size(); ++block) ChainTreeSettleBlock(t, block);
}

}  // namespace

void ChainTreeSettleBlock(HeapTree& t, uint32_t block) {
  const uint16_t* bounds = t.bounds.data() + (block << kChainBlockShift);
  uint16_t m = 0;
  for (uint32_t i = 0; i < kChainBlock; ++i) m = std::max(m, bounds[i]);
  t.block_max[block] = m;
}

void ChainTreeLink(int32_t heap, uint32_t d) {
  SegmentRecord* r = RecordOf(d);
  if (!Switches().chain_tree || heap < 0 || heap >= kHeapCount || r == nullptr || r->heap != heap) return;
  HeapTree& t = Trees().heaps[heap];
  if (t.used == t.capacity) Rebuild(t, 2 * (t.live + 1));
  const uint32_t p = t.used++;
  t.descriptors[p] = d;
  r->chain_position = p;
  ++t.live;
  t.bounds[p] = 0;
  ChainTreeSetBound(*r, r->free_bound);
}

void ChainTreeUnlink(uint32_t d) {
  SegmentRecord* r = RecordOf(d);
  if (Caches().chain_trees == nullptr || r == nullptr || r->chain_position == kNoChainPosition) return;
  HeapTree& t = Trees().heaps[r->heap];
  const uint32_t position = r->chain_position;
  r->chain_position = kNoChainPosition;
  t.descriptors[position] = 0;
  // The block's word stays an upper bound; a search that finds nothing in
  // the block brings it down.
  t.bounds[position] = 0;
  if (--t.live == 0) {
    t.used = 0;
    std::fill(t.bounds.begin(), t.bounds.end(), 0);
    std::fill(t.block_max.begin(), t.block_max.end(), 0);
  }
}

void ChainTreeClear() {
  if (Caches().chain_trees == nullptr) return;
  for (HeapTree& t : Trees().heaps) t = HeapTree{};
  if (SegmentRecords* records = AllSegmentRecords()) {
    for (SegmentRecord& r : records->by_key) r.chain_position = kNoChainPosition;
  }
}

HeapTree* ChainTreeFor(int32_t heap) {
  if (!Switches().chain_tree || Caches().chain_trees == nullptr || heap < 0 || heap >= kHeapCount) return nullptr;
  HeapTree& t = Caches().chain_trees->heaps[heap];
  // Over a few segments the walk is quicker than the index, with the same outcome.
  if (t.live < kSegmentsWorthATree) return nullptr;
  return &t;
}

}  // namespace zavozi95
