#include "heap/segment_index.h"

#include <cstdlib>

#include "frame/engine_state.h"
#include "heap/format.h"

namespace zavozi95 {

namespace {

// Every flat address is 32 bits: one entry per page of the 4 GiB, made on
// first use (zero pages until written) and never destroyed, like the rest of
// the process's engine state; a forked child starts with its own.
constexpr uint32_t kPageShift = 12;
constexpr uint32_t kPages = 1u << (32 - kPageShift);

struct Indexed {
  uint32_t descriptor;  // 0: no segment of this process on the page
  int32_t heap;
};

Indexed* Pages() {
  EngineState& e = Engine();
  if (e.segment_index == nullptr) e.segment_index = std::calloc(kPages, sizeof(Indexed));
  return static_cast<Indexed*>(e.segment_index);
}

// The pages from the segment's base to its inclusive end (base + S, which
// may be the first byte of the free page that follows every region).
void Mark(uint32_t descriptor, Indexed value) {
  Indexed* pages = Pages();
  if (pages == nullptr) return;
  const uint32_t base = DescBase(descriptor);
  const uint32_t last = (base + UnitsToBytes(DescSizeUnits(descriptor))) >> kPageShift;
  for (uint32_t page = base >> kPageShift; page <= last; ++page) pages[page] = value;
}

}  // namespace

void IndexSegment(uint32_t descriptor, int32_t heap) { Mark(descriptor, Indexed{descriptor, heap}); }

void UnindexSegment(uint32_t descriptor) { Mark(descriptor, Indexed{0, 0}); }

void ClearSegmentIndex() {
  EngineState& e = Engine();
  std::free(e.segment_index);
  e.segment_index = nullptr;
}

uint32_t IndexedSegmentOf(uint32_t address, int32_t* heap) {
  EngineState& e = Engine();
  if (e.segment_index == nullptr) return 0;
  const Indexed found = static_cast<const Indexed*>(e.segment_index)[address >> kPageShift];
  const uint32_t d = found.descriptor;
  if (d == 0) return 0;
  const uint32_t base = DescBase(d);
  if (address < base || address > base + UnitsToBytes(DescSizeUnits(d))) return 0;
  *heap = found.heap;
  return d;
}

}  // namespace zavozi95
