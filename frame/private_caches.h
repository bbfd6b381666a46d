// What this process knows of its own segments, beside the engine state and
// never part of any memory format: the record of each segment (what the
// shared bytes are checked against) and the indexes that make the engine
// faster. Each check and each index sits behind a switch
// (frame/speed_switches.h) and changes no result on a sound heap; a forked
// child starts with none, like the engine state, beside which it lives
// (ProcessEngine in frame/engine_state.h): ClearEngineState clears them all.
#pragma once

#include <cstdint>

namespace zavozi95 {

struct SegmentIndex;    // heap/segment_index.h
struct ChainTrees;      // heap/chain_tree.h
struct SegmentRecords;  // heap/segment_record.h

struct PrivateCaches {
  // Everything this process knows of each of its segments, by descriptor:
  // made on first use.
  SegmentRecords* segment_records;
  // This process's segments by address; made on first use.
  SegmentIndex* segment_index;
  // This process's tree over each heap's chain; made on first use.
  ChainTrees* chain_trees;
};


}  // namespace zavozi95
