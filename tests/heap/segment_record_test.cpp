// The record's answer to "does a block with these marks begin here and end
// there" against a plain scan of the map, on maps laid out by the engine's
// own record writes: blocks of every size from the smallest to the whole
// segment, so that the two words around a block, the summary words and the
// groups between them are all crossed, with the segment's last block, ends a
// byte off either way and sizes raised over the blocks that follow.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "heap/format.h"
#include "heap/segment_record.h"

namespace zavozi95 {
namespace {

constexpr uint32_t kDescriptor = 0x10010;

// Where the next mark after `at`'s own lies, bit by bit; the segment's size
// when none does.
uint32_t ScannedNextStart(const SegmentRecord& r, uint32_t at) {
  for (uint32_t bit = at + 2; bit < r.bytes; ++bit) {
    if (MapBit(r, bit)) return bit;
  }
  return r.bytes;
}

bool ScannedIs(const SegmentRecord& r, uint32_t at, bool free, uint32_t size) {
  if (at < kFirstBlockOffset || at >= r.bytes) return false;
  const bool start = MapBit(r, at) && !MapBit(r, at - 1);
  if (!start || MapBit(r, at + 1) != free) return false;
  return ScannedNextStart(r, at) == at + kBlockHeaderBytes + size;
}

struct Block {
  uint32_t at;
  uint32_t size;
  bool free;
};

// Lays blocks from `sizes` (payload bytes) end to end over a segment of
// `bytes`, the last one taking what is left, free or used by turns.
std::vector<Block> Lay(SegmentRecord& r, uint32_t bytes, const std::vector<uint32_t>& sizes, std::mt19937& random) {
  std::vector<Block> blocks;
  uint32_t at = kFirstBlockOffset;
  for (size_t i = 0; at < bytes; ++i) {
    uint32_t size = i < sizes.size() ? sizes[i] : bytes - at - kBlockHeaderBytes;
    if (at + kBlockHeaderBytes + size + kSmallestRemainder > bytes) size = bytes - at - kBlockHeaderBytes;
    const bool free = random() % 2 == 0;
    if (free) {
      RecordFreeBlock(r, at);
    } else {
      RecordUsedBlock(r, at);
    }
    blocks.push_back({at, size, free});
    at += kBlockHeaderBytes + size;
  }
  return blocks;
}

TEST(SegmentRecordMap, AgreesWithAPlainScanForBlocksOfEverySize) {
  std::mt19937 random(5);
  const std::vector<uint32_t> segment_sizes = {256, 4096, 65024, kLargestSegmentBytes};
  for (uint32_t bytes : segment_sizes) {
    for (int round = 0; round < 12; ++round) {
      SegmentShape shape{};
      shape.bytes = bytes;
      SegmentRecord& r = OpenSegmentRecord(kDescriptor, shape);
      r.reach = static_cast<uint16_t>(bytes - 1);
      // Small blocks, then blocks up to a few summary groups, then one
      // taking the rest: the sizes that cross every kind of boundary.
      std::vector<uint32_t> sizes;
      const uint32_t largest = round < 4 ? 200u : round < 8 ? 5000u : 30000u;
      for (int i = 0; i < 64; ++i) sizes.push_back(kSmallestPayload + random() % largest);
      const std::vector<Block> blocks = Lay(r, bytes, sizes, random);
      for (const Block& b : blocks) {
        for (int32_t delta : {-1, 0, 1}) {
          const uint32_t size = b.size + static_cast<uint32_t>(delta);
          for (uint32_t at : {b.at, b.at + 1, b.at - 1}) {
            ASSERT_EQ(RecordHoldsFree(r, at, size), ScannedIs(r, at, true, size))
                << "segment " << bytes << " at " << at << " size " << size;
            ASSERT_EQ(RecordHoldsUsed(r, at, size), ScannedIs(r, at, false, size))
                << "segment " << bytes << " at " << at << " size " << size;
          }
        }
        ASSERT_EQ(b.free ? RecordHoldsFree(r, b.at, b.size) : RecordHoldsUsed(r, b.at, b.size), true);
        // A size raised over the blocks after it, as a forged size would be.
        const size_t index = static_cast<size_t>(&b - blocks.data());
        for (size_t over : {1u, 2u, 3u, 8u}) {
          if (index + over >= blocks.size()) break;
          const Block& later = blocks[index + over];
          const uint32_t size = later.at + kBlockHeaderBytes + later.size - b.at - kBlockHeaderBytes;
          ASSERT_EQ(RecordHoldsFree(r, b.at, size), ScannedIs(r, b.at, true, size)) << "over " << over;
          ASSERT_EQ(RecordHoldsUsed(r, b.at, size), ScannedIs(r, b.at, false, size)) << "over " << over;
        }
        ASSERT_EQ(RecordedNextStart(r, b.at), ScannedNextStart(r, b.at));
        // A free block found sound and then taken is no longer free, and
        // given back it is again, however often it was asked about.
        if (b.free) {
          ASSERT_TRUE(RecordHoldsFree(r, b.at, b.size));
          RecordUsedBlock(r, b.at);
          ASSERT_FALSE(RecordHoldsFree(r, b.at, b.size));
          ASSERT_TRUE(RecordHoldsUsed(r, b.at, b.size));
          RecordFreeBlock(r, b.at);
          ASSERT_TRUE(RecordHoldsFree(r, b.at, b.size));
          // Split, it holds a used block and a free remainder instead.
          if (b.size >= 2 * kSmallestRemainder) {
            const uint32_t taken = b.size / 2;
            const uint32_t remainder = b.at + kBlockHeaderBytes + taken;
            const uint32_t remainder_size = b.size - taken - kBlockHeaderBytes;
            RecordSplit(r, b.at, remainder);
            ASSERT_FALSE(RecordHoldsFree(r, b.at, b.size));
            RecordFreeBlock(r, remainder);
            RecordUsedBlock(r, b.at);
            ASSERT_FALSE(RecordHoldsFree(r, b.at, b.size));
            ASSERT_TRUE(RecordHoldsUsed(r, b.at, taken));
            ASSERT_TRUE(RecordHoldsFree(r, remainder, remainder_size));
            // Merged back, the remainder begins no block.
            RecordFreeBlock(r, b.at);
            RecordMergedBlock(r, b.at, b.size);
            ASSERT_TRUE(RecordHoldsFree(r, b.at, b.size));
            ASSERT_FALSE(RecordHoldsFree(r, remainder, remainder_size));
          }
        }
      }
      // A merge of a run of blocks leaves one free block over all of them.
      if (blocks.size() > 3) {
        const Block& first = blocks[1];
        const Block& last = blocks[blocks.size() / 2];
        const uint32_t merged = last.at + kBlockHeaderBytes + last.size - first.at - kBlockHeaderBytes;
        RecordFreeBlock(r, first.at);
        RecordMergedBlock(r, first.at, merged);
        ASSERT_TRUE(RecordHoldsFree(r, first.at, merged));
        ASSERT_FALSE(RecordHoldsFree(r, first.at, first.size));
        ASSERT_EQ(RecordedNextStart(r, first.at), ScannedNextStart(r, first.at));
      }
      CloseSegmentRecord(kDescriptor);
    }
  }
}

}  // namespace
}  // namespace zavozi95
