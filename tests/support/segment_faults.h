// The structure check over every segment of a heap, each fault a test
// failure naming the heap.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "heap/segment_chain.h"
#include "heap/structure_check.h"

namespace zavozi95::test {

inline int SegmentFaults(int32_t heap) {
  int faults = 0;
  ForEachSegment(heap, [&](uint32_t d) {
    const SegmentCheck c = CheckSegment(d);
    if (!c.ok) {
      ADD_FAILURE() << "segment of heap " << heap << ": " << c.problem;
      ++faults;
    }
    return true;
  });
  return faults;
}

}  // namespace zavozi95::test
