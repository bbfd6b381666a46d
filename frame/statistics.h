// Event counters: fourteen process-wide fields and one HeapStats record per
// heap, kept while statistics (option 32) are on.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Fourteen counters of the whole process, all 0 when the library is loaded.
struct ProcessStatistics {
  uint32_t stat_create_count;
  uint32_t stat_create_stamp;
  uint32_t stat_segment_add_count;
  uint32_t stat_segment_add_stamp;
  uint32_t stat_alloc_count;
  uint32_t stat_alloc_stamp;
  uint32_t stat_free_count;
  uint32_t stat_free_stamp;
  uint32_t stat_segment_release_count;
  uint32_t stat_segment_release_stamp;
  uint32_t stat_destroy_count;
  uint32_t stat_destroy_stamp;
  uint32_t stat_compaction_count;
  uint32_t stat_compaction_stamp;
};

// Sets the fourteen fields to 0; leaves the stamp, the per-heap records and
// the statistics option alone.
void ResetCounters();

// The event points. Each records only while statistics are on.
void RecordHeapCreated(int32_t heap);  // with the first segment of a new heap
void RecordSystemHeapCreated(int32_t heap);  // the root and buffer heaps at engine start
void RecordSegmentAdded(int32_t heap);
void RecordCompaction(int32_t heap);
void RecordBlockAllocated(int32_t heap);
void RecordSegmentReleased();
void RecordBlockFreed(int32_t heap);
void RecordHeapDestroyed();

}  // namespace zavozi95
