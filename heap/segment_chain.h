// Walking a heap's chain of segment descriptors.
//
// A descriptor's `next` is an offset from the root segment's byte 0 (the
// root base); a `next` of 0 leads back to the root base itself, which ends
// every walk, as does a first_segment of 0 (a free table entry).
//
// Descriptors are shared memory that any process of the user can write, so
// the walk takes the root base from this process's own record, and visits a
// descriptor only when that record knows it as a segment of the heap with
// the base and size it was made with; it never takes more steps than the
// heap has segments. Anything else is a damaged heap: reported as error 5
// with the descriptor as the offending node, and never followed.
#pragma once

#include <cstdint>

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "heap/format.h"
#include "heap/segment_index.h"

namespace zavozi95 {

inline HeapTable& Heaps() { return Engine().heap_table; }

// The root segment's byte 0; 0 before the engine starts.
inline uint32_t RootBase() { return IndexedRootBase(); }

inline bool EndsChain(uint32_t descriptor, uint32_t root_base) {
  return descriptor == 0 || descriptor == root_base;
}

inline uint32_t NextDescriptor(uint32_t descriptor, uint32_t root_base) {
  return root_base + DescNext(descriptor);
}

// Reports a descriptor that the heap's chain leads to but that is not, or no
// longer reads as, one of the heap's segments.
inline void ReportDamagedDescriptor(int32_t heap, uint32_t descriptor) {
  Engine().offending_node = descriptor;
  ReportError(heap, ZOR_ERR_NODE_OVERWRITTEN);
}

// With a report when it is not: whether `descriptor` may be used as a
// segment of the heap.
inline bool DescriptorIsSound(int32_t heap, uint32_t descriptor) {
  if (DescriptorIsIntact(descriptor, heap)) return true;
  ReportDamagedDescriptor(heap, descriptor);
  return false;
}

enum class ChainWalk {
  kEnded,    // every segment was visited
  kStopped,  // a visit ended the walk
  kDamaged,  // the chain led to a damaged descriptor or round in a loop (reported)
};

// Calls visit(d) for each segment of the heap, newest first; a visit that
// answers false ends the walk.
template <typename Visit>
ChainWalk ForEachSegment(int heap, Visit visit) {
  const uint32_t root_base = RootBase();
  uint32_t left = IndexedSegmentCount(heap);
  for (uint32_t d = EntryFirstSegment(Heaps(), heap); !EndsChain(d, root_base); d = NextDescriptor(d, root_base)) {
    if (left == 0 || !DescriptorIsIntact(d, heap)) {
      ReportDamagedDescriptor(heap, d);
      return ChainWalk::kDamaged;
    }
    --left;
    if (!visit(d)) return ChainWalk::kStopped;
  }
  return ChainWalk::kEnded;
}

}  // namespace zavozi95
