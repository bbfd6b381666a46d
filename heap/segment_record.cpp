#include "heap/segment_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "heap/boundary_record.h"

namespace zavozi95 {

namespace {

// Made on first use; the table is zero pages until written.
SegmentRecords& Records() {
  PrivateCaches& c = Caches();
  if (c.segment_records == nullptr) {
    c.segment_records = static_cast<SegmentRecords*>(std::calloc(1, sizeof(SegmentRecords)));
    if (c.segment_records == nullptr) std::abort();
  }
  return *c.segment_records;
}

// Two words more than the segment's bits, so that the marks after any offset
// below the end can be read without a bound check.
uint32_t MapWordsFor(uint32_t bytes) { return bytes / 64 + 2; }

}  // namespace

SegmentRecords* AllSegmentRecords() { return Caches().segment_records; }

SegmentRecord& OpenSegmentRecord(uint32_t descriptor, const SegmentShape& shape) {
  SegmentRecord& r = Records().by_key[RecordKey(descriptor)];
  uint64_t* map = r.map;
  uint32_t map_words = r.map_words;
  const uint32_t wanted = MapWordsFor(shape.bytes);
  if (wanted > map_words) {
    std::free(map);
    map = static_cast<uint64_t*>(std::calloc(wanted, sizeof(uint64_t)));
    if (map == nullptr) std::abort();
    map_words = wanted;
  } else if (map != nullptr) {
    // Every mark lies where the engine wrote a header, inside the reach of
    // the segment that had the key: past it the map is still clear.
    memset(map, 0, std::min(map_words, r.reach / 64u + 3u) * sizeof(uint64_t));
  }
  uint16_t* standing = r.standing;
  const uint32_t standing_capacity = r.standing_capacity;
  r = SegmentRecord{};
  r.descriptor = descriptor;
  r.base = shape.base;
  r.region = shape.region;
  r.far_base = shape.far_base;
  r.bytes = shape.bytes;
  r.heap = -1;
  r.slot_count = shape.slot_count;
  r.used_blocks = shape.used_blocks;
  r.chain_position = kNotInAChain;
  r.map = map;
  r.map_words = map_words;
  r.standing = standing;
  r.standing_capacity = standing_capacity;
  r.generation = 1;
  return r;
}

void CloseSegmentRecord(uint32_t descriptor) {
  SegmentRecord* r = RecordOf(descriptor);
  if (r == nullptr) return;
  r->descriptor = 0;
  r->standing_count = 0;
}

void ClearSegmentRecords() {
  SegmentRecords* records = Caches().segment_records;
  if (records == nullptr) return;
  for (SegmentRecord& r : records->by_key) {
    std::free(r.map);
    std::free(r.standing);
  }
  std::free(records);
  Caches().segment_records = nullptr;
}

uint32_t RecordedNextStartFar(const SegmentRecord& r, uint32_t word) {
  const uint32_t words = r.bytes / 64;
  if (word >= words) return r.bytes;
  uint64_t marked = r.map_summary[word >> 6] & (~uint64_t{0} << (word & 63));
  uint32_t group = word >> 6;
  if (marked == 0) {
    const uint32_t later = r.map_top & ~((2u << group) - 1u);
    if (later == 0) return r.bytes;
    group = static_cast<uint32_t>(__builtin_ctz(later));
    marked = r.map_summary[group];
  }
  const uint32_t w = group * 64 + static_cast<uint32_t>(__builtin_ctzll(marked));
  if (w >= words) return r.bytes;
  return w * 64 + static_cast<uint32_t>(__builtin_ctzll(r.map[w]));
}

void RecordMergedBlock(SegmentRecord& r, uint32_t at, uint32_t size) {
  MapChanged(r);
  r.memo_at = r.memo_next = 0;
  // Every mark inside the merged block goes: the absorbed blocks' starts and
  // flags, a word at a time, and the summary bit of each word emptied.
  const uint32_t from = at + 2;
  const uint32_t to = at + kBlockHeaderBytes + size;  // the first bit kept
  if (to <= from) return;
  const uint32_t first_word = from >> 6;
  const uint32_t last_word = (to - 1) >> 6;
  for (uint32_t w = first_word; w <= last_word; ++w) {
    uint64_t mask = ~uint64_t{0};
    if (w == first_word) mask &= ~uint64_t{0} << (from & 63);
    if (w == last_word) mask &= ~uint64_t{0} >> (63 - ((to - 1) & 63));
    uint64_t& word = r.map[w];
    if ((word & mask) == 0) continue;
    word &= ~mask;
    if (word == 0) {
      uint64_t& summary = r.map_summary[w >> 6];
      summary &= ~(uint64_t{1} << (w & 63));
      if (summary == 0) r.map_top &= ~(1u << (w >> 6));
    }
  }
}

void ForgetVerifiedBlocks(SegmentRecord& r) {
  memset(r.verified, 0, sizeof r.verified);
  r.generation = 1;
}

void ClearBlockMap(SegmentRecord& r) {
  MapChanged(r);
  if (r.map != nullptr) memset(r.map, 0, std::min(r.map_words, r.reach / 64u + 3u) * sizeof(uint64_t));
  memset(r.map_summary, 0, sizeof r.map_summary);
  r.map_top = 0;
  r.memo_at = r.memo_next = 0;
  r.used_blocks = 0;
}

// ----------------------------------------------- headers left standing

RecordedBoundaries BoundariesOf(uint32_t descriptor, uint32_t base) {
  const SegmentRecord* r = RecordOf(descriptor);
  if (r == nullptr || r->base != base || r->standing_count == 0) return {nullptr, 0};
  return {r->standing, r->standing_count};
}

void RecordBoundaries(uint32_t descriptor, uint32_t base, const uint16_t* offsets, uint32_t count) {
  SegmentRecord* r = RecordOf(descriptor);
  if (r == nullptr || r->base != base) return;
  if (count > r->standing_capacity) {
    const uint32_t capacity = count + count / 4 + 16;
    auto* grown = static_cast<uint16_t*>(std::realloc(r->standing, capacity * sizeof(uint16_t)));
    if (grown == nullptr) {
      r->standing_count = 0;  // no record: the walk goes without one
      return;
    }
    r->standing = grown;
    r->standing_capacity = capacity;
  }
  // No headers stood (nothing to copy, and perhaps no buffer yet).
  if (count != 0) std::memcpy(r->standing, offsets, count * sizeof(uint16_t));
  r->standing_count = count;
}

void ForgetBoundaries(uint32_t descriptor) {
  if (SegmentRecord* r = RecordOf(descriptor)) r->standing_count = 0;
}

}  // namespace zavozi95
