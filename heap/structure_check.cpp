/*
 * Walks one segment's blocks and free-block links in memory and reports the first inconsistency as
 * text, along with block counts. CheckSegment drives three passes over a shared Checker: the
 * tiling pass marks where blocks begin, the slot pass tests the descriptor's slots against those
 * marks, and the list pass follows the links between free blocks. The order matters, because the
 * later passes take an offset for a block only if the tiling pass marked it. A failed pass stops
 * the ones after it.
 */
#include "heap/structure_check.h"

#include <vector>

#include "heap/format.h"

namespace zavozi95 {

namespace {

struct Checker {
  uint32_t d;
  uint32_t base;
  uint32_t size;
  // By offset: a bit for each block header, and for each block the index
  // reached. Bits, not ordered sets: the invariant-checking build runs this
  // twice on every segment each export writes.
  std::vector<bool> blocks;
  std::vector<bool> reached;
  size_t block_count = 0;
  size_t reached_count = 0;
  SegmentCheck result;

  // Keeps the first problem and returns false, so a caller can record and leave in one statement.
  bool Fail(const std::string& what) {
    if (result.ok) {
      result.ok = false;
      result.problem = what;
    }
    return false;
  }

  bool IsBlock(uint32_t offset) const { return offset < blocks.size() && blocks[offset]; }

  bool CheckTiling() {
    const uint32_t units = DescSizeUnits(d);
    if (units == 0) return Fail("size_units is 0");
    uint32_t used = 0;
    uint32_t offset = kFirstBlockOffset;
    while (offset < size) {
      const uint32_t b = base + offset;
      const uint8_t tag = BlockTag(b);
      const uint32_t n = BlockSize(b);
      if (tag != TAG_USED && tag != TAG_FREE && tag != TAG_FREE_HEAD) {
        return Fail("block at " + std::to_string(offset) + " has tag " + std::to_string(tag));
      }
      // This bounds the size field alone, not where the block ends. With size 100, a block at 60
      // claiming 80 bytes passes here (80 <= 96), carries the offset past 100 and is caught by the
      // equality test after the loop.
      if (n < kSmallestPayload || n > size - 4) {
        return Fail("block at " + std::to_string(offset) + " has size " + std::to_string(n));
      }
      blocks[offset] = true;
      ++block_count;
      if (tag == TAG_USED) {
        ++used;
      } else {
        ++result.free_blocks;
      }
      offset += kBlockHeaderBytes + n;
    }
    if (offset != size) return Fail("the last block ends at " + std::to_string(offset) + ", not " + std::to_string(size));
    // Stored before the comparison, so the counted figure is in the result even when the
    // descriptor disagrees.
    result.used_blocks = used;
    if (DescUsedBlocks(d) != used) {
      return Fail("used_blocks is " + std::to_string(DescUsedBlocks(d)) + ", the segment holds " + std::to_string(used));
    }
    return true;
  }

  bool CheckSlots() {
    const uint32_t count = DescSlotCount(d);
    if (count == 0) return Fail("slot_count is 0");
    bool empty_seen = false;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t s = SlotSize(d, i);
      const uint32_t o = SlotOffset(d, i);
      // Filled slots must be packed at the front in strictly rising size. Sizes 16, 40, 0, 0 pass;
      // 16, 0, 40 fails at slot 2, and 40, 40 fails at slot 1.
      if (s == 0) {
        if (o != 0) return Fail("empty slot " + std::to_string(i) + " holds an offset");
        empty_seen = true;
        continue;
      }
      if (empty_seen) return Fail("slot " + std::to_string(i) + " follows an empty slot");
      if (i > 0 && s <= previous) return Fail("slot " + std::to_string(i) + " is not above the slot before it");
      // IsBlock goes first: the offset comes straight from the slot, and the tag and size are read
      // only once it is known to be a block start.
      if (!IsBlock(o) || BlockTag(base + o) != TAG_FREE_HEAD || BlockSize(base + o) != s) {
        return Fail("slot " + std::to_string(i) + " names no head of size " + std::to_string(s));
      }
      previous = s;
    }
    return true;
  }

  bool Visit(uint32_t offset, const char* what) {
    if (!IsBlock(offset)) return Fail(std::string(what) + " at " + std::to_string(offset) + " is not a block");
    // Ends every forward walk: a link that loops, or joins a chain already walked, meets a marked
    // block and fails.
    if (reached[offset]) return Fail(std::string(what) + " at " + std::to_string(offset) + " is reached twice");
    reached[offset] = true;
    ++reached_count;
    return true;
  }

  bool CheckChain(uint32_t head) {
    uint32_t predecessor = head;
    for (uint32_t f = NextSame(base + head); f != 0; f = NextSame(base + f)) {
      if (!Visit(f, "follower")) return false;
      const uint32_t b = base + f;
      if (BlockTag(b) != TAG_FREE) return Fail("follower at " + std::to_string(f) + " is not tagged 0x81");
      if (BlockSize(b) != BlockSize(base + head)) return Fail("follower at " + std::to_string(f) + " has another size");
      if (NextLarger(b) != 0) return Fail("follower at " + std::to_string(f) + " has a next_larger");
      if (Back(b) != predecessor) return Fail("follower at " + std::to_string(f) + " has a wrong back link");
      predecessor = f;
    }
    return true;
  }

  bool CheckList() {
    if (SlotSize(d, 0) == 0) return true;  // an empty structure reaches nothing
    // The smallest head: walk back from slot 0's head (heads smaller than
    // slot 0 exist after the head of slot 0 was taken).
    uint32_t smallest = SlotOffset(d, 0);
    // Nothing is marked reached on the way back, so a step count catches loops. With 3 blocks a
    // sound walk takes at most 2 back links; the check fails once 4 have been taken.
    for (size_t steps = 0; Back(base + smallest) != 0; ++steps) {
      if (steps > block_count) return Fail("the back links of the heads form a loop");
      smallest = Back(base + smallest);
      if (!IsBlock(smallest)) return Fail("a back link leads to " + std::to_string(smallest) + ", no block");
    }
    uint32_t previous_offset = 0;
    uint32_t previous_size = 0;
    for (uint32_t h = smallest; h != 0; h = NextLarger(base + h)) {
      if (!Visit(h, "head")) return false;
      const uint32_t b = base + h;
      if (BlockTag(b) != TAG_FREE_HEAD) return Fail("head at " + std::to_string(h) + " is not tagged 0x05");
      if (previous_offset != 0 && BlockSize(b) <= previous_size) {
        return Fail("head at " + std::to_string(h) + " is not larger than the head before it");
      }
      // For the first head previous_offset is 0, so its back link must be 0.
      if (Back(b) != previous_offset) return Fail("head at " + std::to_string(h) + " has a wrong back link");
      if (!CheckChain(h)) return false;
      previous_offset = h;
      previous_size = BlockSize(b);
    }
    // Stopping at the first empty slot misses none, since CheckSlots has shown that no filled slot
    // follows one.
    for (uint32_t i = 0; i < DescSlotCount(d) && SlotSize(d, i) != 0; ++i) {
      if (!reached[SlotOffset(d, i)]) return Fail("slot " + std::to_string(i) + " names a head off the list");
    }
    result.reached_free_blocks = static_cast<uint32_t>(reached_count);
    return true;
  }
};

}  // namespace

SegmentCheck CheckSegment(uint32_t descriptor) {
  const uint32_t size = UnitsToBytes(DescSizeUnits(descriptor));
  Checker c{descriptor, DescBase(descriptor), size, std::vector<bool>(size), std::vector<bool>(size), 0, 0, {}};
  // CheckList's return value can be dropped because Fail has already put any problem into the
  // result.
  if (c.CheckTiling() && c.CheckSlots()) c.CheckList();
  return c.result;
}

}  // namespace zavozi95
