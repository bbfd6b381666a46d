#include "heap/chain_tree.h"

#include <algorithm>
#include <vector>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/format.h"
#include "heap/free_index.h"

namespace zavozi95 {

namespace {

constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

}  // namespace

struct HeapTree {
  std::vector<uint32_t> descriptors;  // by position; 0 where a segment left
  std::vector<uint16_t> max;          // max[1] is the root; leaf p is max[capacity + p]
  uint32_t capacity = 0;              // a power of two
  uint32_t used = 0;                  // positions handed out
  uint32_t live = 0;                  // segments linked now
};

struct ChainTrees {
  HeapTree heaps[kHeapCount];
  // By the low 16 bits of a descriptor's address (unique in the root segment).
  uint32_t position[65536];
  int16_t heap[65536];
};

namespace {

ChainTrees& Trees() {
  // Made on first use and never destroyed, like the rest of the engine state
  // of the process; a forked child starts with its own.
  PrivateCaches& e = Caches();
  if (e.chain_trees == nullptr) {
    auto* t = new ChainTrees;
    std::fill(std::begin(t->position), std::end(t->position), kNoPosition);
    e.chain_trees = t;
  }
  return *e.chain_trees;
}

void Lift(HeapTree& t, uint32_t node) {
  for (node >>= 1; node != 0; node >>= 1) {
    const uint16_t m = std::max(t.max[2 * node], t.max[2 * node + 1]);
    if (t.max[node] == m) break;
    t.max[node] = m;
  }
}

// Lays the heap's live segments out again from position 0, in the same
// order, in a tree of at least `room` positions.
void Rebuild(ChainTrees& all, HeapTree& t, uint32_t room) {
  std::vector<uint32_t> live;
  live.reserve(t.live);
  for (uint32_t p = 0; p < t.used; ++p) {
    if (t.descriptors[p] != 0) live.push_back(t.descriptors[p]);
  }
  uint32_t capacity = 16;
  while (capacity < room) capacity *= 2;
  t.capacity = capacity;
  t.descriptors.assign(capacity, 0);
  t.max.assign(2 * capacity, 0);
  t.used = static_cast<uint32_t>(live.size());
  for (uint32_t p = 0; p < t.used; ++p) {
    t.descriptors[p] = live[p];
    all.position[live[p] & 0xFFFF] = p;
    t.max[capacity + p] = FreeBound(live[p]);
  }
  for (uint32_t node = capacity - 1; node != 0; --node) t.max[node] = std::max(t.max[2 * node], t.max[2 * node + 1]);
}

// The last position below `limit` whose leaf is at least `size`, or kNoPosition.
uint32_t LastAtLeast(const HeapTree& t, uint32_t size, uint32_t limit, uint32_t node, uint32_t lo, uint32_t hi) {
  if (lo >= limit || t.max[node] < size) return kNoPosition;
  if (hi - lo == 1) return lo;
  const uint32_t mid = (lo + hi) / 2;
  const uint32_t right = LastAtLeast(t, size, limit, 2 * node + 1, mid, hi);
  return right != kNoPosition ? right : LastAtLeast(t, size, limit, 2 * node, lo, mid);
}

}  // namespace

void ChainTreeLink(int32_t heap, uint32_t d) {
  if (!Switches().chain_tree || heap < 0 || heap >= kHeapCount) return;
  ChainTrees& all = Trees();
  HeapTree& t = all.heaps[heap];
  if (t.used == t.capacity) Rebuild(all, t, 2 * (t.live + 1));
  const uint32_t p = t.used++;
  t.descriptors[p] = d;
  all.position[d & 0xFFFF] = p;
  all.heap[d & 0xFFFF] = static_cast<int16_t>(heap);
  ++t.live;
  t.max[t.capacity + p] = FreeBound(d);
  Lift(t, t.capacity + p);
}

void ChainTreeUnlink(uint32_t d) {
  if (Caches().chain_trees == nullptr) return;
  ChainTrees& all = Trees();
  const uint32_t p = all.position[d & 0xFFFF];
  if (p == kNoPosition) return;
  HeapTree& t = all.heaps[all.heap[d & 0xFFFF]];
  all.position[d & 0xFFFF] = kNoPosition;
  t.descriptors[p] = 0;
  t.max[t.capacity + p] = 0;
  Lift(t, t.capacity + p);
  if (--t.live == 0) {
    t.used = 0;
    std::fill(t.max.begin(), t.max.end(), 0);
  }
}

void ChainTreeClear() {
  if (Caches().chain_trees == nullptr) return;
  ChainTrees& all = Trees();
  for (HeapTree& t : all.heaps) t = HeapTree{};
  std::fill(std::begin(all.position), std::end(all.position), kNoPosition);
}

void ChainTreeSetBound(uint32_t d, uint16_t bound) {
  PrivateCaches& e = Caches();
  if (e.chain_trees == nullptr) return;
  ChainTrees& all = *e.chain_trees;
  const uint32_t p = all.position[d & 0xFFFF];
  if (p == kNoPosition) return;
  HeapTree& t = all.heaps[all.heap[d & 0xFFFF]];
  if (t.max[t.capacity + p] == bound) return;
  t.max[t.capacity + p] = bound;
  Lift(t, t.capacity + p);
}

bool ChainTreeVisitAtLeast(int32_t heap, uint32_t size, bool (*visit)(uint32_t, void*), void* context) {
  if (!Switches().chain_tree || Caches().chain_trees == nullptr || heap < 0 || heap >= kHeapCount) return false;
  HeapTree& t = Trees().heaps[heap];
  // Over a few segments the walk is quicker than the tree, with the same outcome.
  if (t.live < kSegmentsWorthATree) return false;
  for (uint32_t limit = t.used; limit != 0;) {
    const uint32_t p = LastAtLeast(t, size, limit, 1, 0, t.capacity);
    if (p == kNoPosition) break;
    limit = p;
    if (!visit(t.descriptors[p], context)) break;
  }
  return true;
}

}  // namespace zavozi95
