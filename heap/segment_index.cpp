#include "heap/segment_index.h"

#include <cstdlib>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "pages/region_registry.h"

namespace zavozi95 {

namespace {

// Every flat address is 32 bits: one entry per page of the 4 GiB.
constexpr uint32_t kPageShift = kIndexPageShift;
constexpr uint32_t kPages = 1u << (32 - kPageShift);

// Made on first use; the tables are zero pages until written.
SegmentIndex& Index() {
  PrivateCaches& e = Caches();
  if (e.segment_index == nullptr) {
    auto* index = new SegmentIndex{};
    index->pages = static_cast<uint32_t*>(std::calloc(kPages, sizeof(uint32_t)));
    if (index->pages == nullptr) std::abort();
    e.segment_index = index;
  }
  return *e.segment_index;
}

bool IsHeapNumber(int32_t heap) { return heap >= 0 && heap < kHeapCount; }

// The pages from the segment's base to its inclusive end (base + S, which
// may be the first byte of the free page that follows every region).
void Mark(const KnownSegment& known, uint32_t descriptor) {
  uint32_t* pages = Index().pages;
  const uint32_t last = (known.base + known.bytes) >> kPageShift;
  for (uint32_t page = known.base >> kPageShift; page <= last; ++page) pages[page] = descriptor;
}

}  // namespace

void IndexSegment(uint32_t descriptor, int32_t heap) {
  SegmentIndex& index = Index();
  KnownSegment* known = RecordOf(descriptor);
  if (known == nullptr || known->heap != -1) {
    if (known != nullptr) UnindexSegment(descriptor);
    known = &OpenSegmentRecord(descriptor, SegmentShape{DescBase(descriptor), UnitsToBytes(DescSizeUnits(descriptor)),
                                                        DescRegion(descriptor), DescFarBase(descriptor),
                                                        DescSlotCount(descriptor), DescUsedBlocks(descriptor)});
  }
  known->heap = heap;
  Mark(*known, descriptor);
  if (IsHeapNumber(heap)) ++index.counts[heap];
  if (heap == ROOT_HEAP) index.root_base = known->base;
}

void UnindexSegment(uint32_t descriptor) {
  SegmentIndex& index = Index();
  KnownSegment* known = RecordOf(descriptor);
  if (known == nullptr) return;
  if (known->heap != -1) {
    Mark(*known, 0);
    if (IsHeapNumber(known->heap) && index.counts[known->heap] > 0) --index.counts[known->heap];
    if (known->heap == ROOT_HEAP) index.root_base = 0;
  }
  CloseSegmentRecord(descriptor);
}

bool InstallSelectorsOf(uint32_t descriptor) {
  KnownSegment* known = RecordOf(descriptor);
  if (known == nullptr || known->selectors_installed != 0 || known->far_base == 0) return true;
  // The region is this process's own record, never the descriptor's word.
  const uint32_t installed = InstallSelectorsOfRegion(known->region);
  if (installed == known->far_base) known->selectors_installed = 1;
  return installed != 0;
}

void ClearSegmentIndex() {
  PrivateCaches& e = Caches();
  if (e.segment_index == nullptr) return;
  SegmentIndex* index = e.segment_index;
  std::free(index->pages);
  delete index;
  e.segment_index = nullptr;
  // The segments' records go with them.
  ClearSegmentRecords();
}

uint32_t AnyIndexedSegmentOf(int32_t heap) {
  const SegmentRecords* records = AllSegmentRecords();
  if (records == nullptr) return 0;
  for (const SegmentRecord& r : records->by_key) {
    if (r.descriptor != 0 && r.heap == heap) return r.descriptor;
  }
  return 0;
}

}  // namespace zavozi95
