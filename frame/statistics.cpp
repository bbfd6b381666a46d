/*
 * Counts heap events while statistics are on. Each event function tests the option first, then
 * copies the engine's current stamp beside the counts it raises, in the process-wide fields, the
 * heap's own record or both. The stamp is only read here, so events recorded before it next
 * changes carry the same value.
 */
#include "frame/statistics.h"

#include "frame/engine_state.h"
#include "heap/format.h"

namespace zavozi95 {

namespace {

bool Counting() { return Engine().opt_statistics == 1; }

// The heap's record; 0 while the heap has none (a heap half made).
uint32_t RecordOf(int32_t heap) { return EntryStats(Engine().heap_table, heap); }

// A heap without a record is skipped here, so the process-wide fields can still count its event.
void CountIn(uint32_t record, uint32_t count_word, uint32_t stamp_word, uint32_t stamp) {
  if (record == 0) return;
  SetStatsWord(record, stamp_word, stamp);
  SetStatsWord(record, count_word, StatsWord(record, count_word) + 1);
}

}  // namespace

void ResetCounters() { Engine().statistics = ProcessStatistics{}; }

// One call covers the heap and its first segment: from zero, both process-wide counts become 1.
// Calling RecordSegmentAdded for that same segment would count it twice.
void RecordHeapCreated(int32_t heap) {
  if (!Counting()) return;
  EngineState& e = Engine();
  ProcessStatistics& s = e.statistics;
  const uint32_t record = RecordOf(heap);
  if (record != 0) SetStatsWord(record, kStatsCreateStamp, e.stamp);
  // The creation stamp is copied on into the global fields and the first
  // segment's event, as the heap's record holds it.
  s.stat_create_count += 1;
  s.stat_create_stamp = e.stamp;
  s.stat_segment_add_count += 1;
  s.stat_segment_add_stamp = e.stamp;
  CountIn(record, kStatsSegmentAddCount, kStatsSegmentAddStamp, s.stat_segment_add_stamp);
}

// Leaves a creation stamp but raises no count, so these heaps don't show up in stat_create_count.
void RecordSystemHeapCreated(int32_t heap) {
  if (!Counting()) return;
  EngineState& e = Engine();
  const uint32_t record = RecordOf(heap);
  if (record != 0) SetStatsWord(record, kStatsCreateStamp, e.stamp);
  e.statistics.stat_create_stamp = e.stamp;
}

void RecordSegmentAdded(int32_t heap) {
  if (!Counting()) return;
  ProcessStatistics& s = Engine().statistics;
  s.stat_segment_add_count += 1;
  s.stat_segment_add_stamp = Engine().stamp;
  CountIn(RecordOf(heap), kStatsSegmentAddCount, kStatsSegmentAddStamp, s.stat_segment_add_stamp);
}

// AllocateInHeap calls this before coalescing, so a pass that frees no room is counted too.
void RecordCompaction(int32_t heap) {
  if (!Counting()) return;
  ProcessStatistics& s = Engine().statistics;
  s.stat_compaction_count += 1;
  s.stat_compaction_stamp = Engine().stamp;
  CountIn(RecordOf(heap), kStatsCompactionCount, kStatsCompactionStamp, s.stat_compaction_stamp);
}

void RecordBlockAllocated(int32_t heap) {
  if (!Counting()) return;
  const uint32_t stamp = Engine().stamp;
  CountIn(RecordOf(heap), kStatsAllocCount, kStatsAllocStamp, stamp);
  // Heap 0 counts allocations in its own record only.
  if (heap > 0) {
    ProcessStatistics& s = Engine().statistics;
    s.stat_alloc_stamp = stamp;
    s.stat_alloc_count += 1;
  }
}

// Takes no heap number: releases are counted for the process alone.
void RecordSegmentReleased() {
  if (!Counting()) return;
  ProcessStatistics& s = Engine().statistics;
  s.stat_segment_release_count += 1;
  s.stat_segment_release_stamp = Engine().stamp;
}

void RecordBlockFreed(int32_t heap) {
  if (!Counting()) return;
  const uint32_t stamp = Engine().stamp;
  CountIn(RecordOf(heap), kStatsFreeCount, kStatsFreeStamp, stamp);
  // Frees in heaps numbered below the first user heap stay out of the process-wide fields.
  if (heap >= ZOR_FIRST_USER_HEAP) {
    ProcessStatistics& s = Engine().statistics;
    s.stat_free_stamp = stamp;
    s.stat_free_count += 1;
  }
}

void RecordHeapDestroyed() {
  if (!Counting()) return;
  ProcessStatistics& s = Engine().statistics;
  s.stat_destroy_stamp = Engine().stamp;
  s.stat_destroy_count += 1;
}

}  // namespace zavozi95
