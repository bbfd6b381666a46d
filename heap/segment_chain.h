// Walking a heap's chain of segment descriptors.
//
// A descriptor's `next` is an offset from the root segment's byte 0 (the
// root base); a `next` of 0 leads back to the root base itself, which ends
// every walk, as does a first_segment of 0 (a free table entry).
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "heap/format.h"

namespace zavozi95 {

inline HeapTable& Heaps() { return Engine().heap_table; }

// The base of the root heap's first descriptor; 0 before the engine starts.
inline uint32_t RootBase() {
  const uint32_t root = EntryFirstSegment(Heaps(), ROOT_HEAP);
  return root == 0 ? 0 : DescBase(root);
}

inline bool EndsChain(uint32_t descriptor, uint32_t root_base) {
  return descriptor == 0 || descriptor == root_base;
}

inline uint32_t NextDescriptor(uint32_t descriptor, uint32_t root_base) {
  return root_base + DescNext(descriptor);
}

// Calls visit(d) for each segment of the heap, newest first; a visit that
// answers false ends the walk. Answers false when a visit ended it.
template <typename Visit>
bool ForEachSegment(int heap, Visit visit) {
  const uint32_t root_base = RootBase();
  for (uint32_t d = EntryFirstSegment(Heaps(), heap); !EndsChain(d, root_base); d = NextDescriptor(d, root_base)) {
    if (!visit(d)) return false;
  }
  return true;
}

}  // namespace zavozi95
