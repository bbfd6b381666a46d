// What the producing peer publishes: a page block that lists painted blocks
// of one of its heaps, and a word the reader sets to have it grow the heap
// (new segments made after the reader found the name).
#pragma once

#include <cstdint>

namespace zavozi95::test {

inline constexpr uint32_t kListedBlocks = 256;
inline constexpr uint32_t kListedBlockBytes = 30000;  // two to a segment: the heap spans many regions

struct PublishedList {
  uint32_t go;
  uint32_t count;
  uint32_t blocks[kListedBlocks];
};

inline uint8_t PaintOf(uint32_t index) { return static_cast<uint8_t>(0x40 + index * 7); }

}  // namespace zavozi95::test
