#include "heap/boundary_record.h"

#include <cstdlib>
#include <cstring>

#include "frame/engine_state.h"

namespace zavozi95 {

struct SegmentBoundaries {
  uint32_t descriptor;  // 0: no record
  uint32_t base;
  uint16_t* offsets;
  uint32_t count;
  uint32_t capacity;
};

// By the low 16 bits of a descriptor's address, unique within the root segment.
struct BoundaryRecords {
  SegmentBoundaries by_descriptor[65536];
};

namespace {

// Made on first use and never destroyed, like the other private indexes; the
// table is zero pages until written.
BoundaryRecords& Records() {
  PrivateCaches& c = Caches();
  if (c.boundary_records == nullptr) {
    c.boundary_records = static_cast<BoundaryRecords*>(std::calloc(1, sizeof(BoundaryRecords)));
    if (c.boundary_records == nullptr) std::abort();
  }
  return *c.boundary_records;
}

}  // namespace

RecordedBoundaries BoundariesOf(uint32_t descriptor, uint32_t base) {
  const BoundaryRecords* records = Caches().boundary_records;
  if (records == nullptr) return {nullptr, 0};
  const SegmentBoundaries& r = records->by_descriptor[descriptor & 0xFFFF];
  if (r.descriptor != descriptor || r.base != base || r.count == 0) return {nullptr, 0};
  return {r.offsets, r.count};
}

void RecordBoundaries(uint32_t descriptor, uint32_t base, const uint16_t* offsets, uint32_t count) {
  SegmentBoundaries& r = Records().by_descriptor[descriptor & 0xFFFF];
  if (count > r.capacity) {
    const uint32_t capacity = count + count / 4 + 16;
    auto* grown = static_cast<uint16_t*>(std::realloc(r.offsets, capacity * sizeof(uint16_t)));
    if (grown == nullptr) {
      r.count = 0;  // no record: the walk goes without one
      return;
    }
    r.offsets = grown;
    r.capacity = capacity;
  }
  std::memcpy(r.offsets, offsets, count * sizeof(uint16_t));
  r.count = count;
  r.descriptor = descriptor;
  r.base = base;
}

void ForgetBoundaries(uint32_t descriptor) {
  BoundaryRecords* records = Caches().boundary_records;
  if (records == nullptr) return;
  SegmentBoundaries& r = records->by_descriptor[descriptor & 0xFFFF];
  if (r.descriptor == descriptor) r.count = 0;
}

void ClearBoundaryRecords() {
  BoundaryRecords* records = Caches().boundary_records;
  if (records == nullptr) return;
  for (SegmentBoundaries& r : records->by_descriptor) std::free(r.offsets);
  std::free(records);
  Caches().boundary_records = nullptr;
}

}  // namespace zavozi95
