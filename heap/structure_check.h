// A full check of one segment's structure, for tests and fuzzing: the block
// tiling, the tags, used_blocks, and the free-block index reachable from the
// slots. Not part of the interface.
#pragma once

#include <cstdint>
#include <string>

namespace zavozi95 {

struct SegmentCheck {
  bool ok = true;
  std::string problem;          // the first fault found
  uint32_t used_blocks = 0;
  uint32_t free_blocks = 0;
  uint32_t reached_free_blocks = 0;  // free blocks the index reaches from its slots
};

// Free blocks that the index no longer reaches (after the last slot was
// emptied while slotless heads remained) are allowed and counted apart.
SegmentCheck CheckSegment(uint32_t descriptor);

}  // namespace zavozi95
