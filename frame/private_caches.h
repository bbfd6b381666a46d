// The process-private indexes and caches that make the engine faster: what
// this process knows of its own segments, beside the engine state and never
// part of any memory format. Each sits behind a switch (frame/speed_switches.h)
// and changes no result; a forked child starts with none, like the engine
// state, beside which it lives (ProcessEngine in frame/engine_state.h).
#pragma once

#include <cstdint>

namespace zavozi95 {

struct SegmentIndex;  // heap/segment_index.h
struct ChainTrees;    // heap/chain_tree.cpp
struct BoundaryRecords;  // heap/boundary_record.cpp

struct PrivateCaches {
  // For each segment descriptor (by the low 16 bits of its address, unique
  // within the root segment): an upper bound of the largest free block its
  // index reaches. The search skips a segment whose bound is below the
  // request without reading it.
  uint16_t free_bound[65536];
  // For each segment descriptor (indexed the same way): how many bytes from
  // the segment's byte 0 the engine may have written or handed out since it
  // laid the segment out; none past it. Its region, kept for reuse, needs
  // zeroing only that far (heap/segment_reach.h).
  uint16_t segment_reach[65536];
  // This process's segments by address; made on first use.
  SegmentIndex* segment_index;
  // This process's tree over each heap's chain; made on first use.
  ChainTrees* chain_trees;
  // Where each segment's block headers were after its last coalescing walk; made on first use.
  BoundaryRecords* boundary_records;
};


}  // namespace zavozi95
