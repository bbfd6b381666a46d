#include "heap/segment_index.h"

#include <map>

#include "frame/engine_state.h"
#include "heap/format.h"

namespace zavozi95 {

namespace {

struct Indexed {
  uint32_t descriptor;
  int32_t heap;
};
using SegmentIndex = std::map<uint32_t, Indexed>;  // segment base -> segment

SegmentIndex& Index() {
  // Allocated once per process and never destroyed: the state it belongs to
  // lives until the very end of the process. A forked child starts with its
  // own (its engine state is cleared).
  EngineState& e = Engine();
  if (e.segment_index == nullptr) e.segment_index = new SegmentIndex;
  return *static_cast<SegmentIndex*>(e.segment_index);
}

}  // namespace

void IndexSegment(uint32_t descriptor, int32_t heap) { Index()[DescBase(descriptor)] = Indexed{descriptor, heap}; }

void UnindexSegment(uint32_t descriptor) { Index().erase(DescBase(descriptor)); }

void ClearSegmentIndex() { Index().clear(); }

uint32_t IndexedSegmentOf(uint32_t address, int32_t* heap) {
  SegmentIndex& index = Index();
  auto it = index.upper_bound(address);
  if (it == index.begin()) return 0;
  --it;
  const uint32_t d = it->second.descriptor;
  if (address > DescBase(d) + UnitsToBytes(DescSizeUnits(d))) return 0;
  *heap = it->second.heap;
  return d;
}

}  // namespace zavozi95
