// The block and segment format: tags, parity, units, slot counts, the free
// block initialiser and the layout of a fresh segment.
#include <gtest/gtest.h>

#include "frame/engine_state.h"
#include "frame/options.h"
#include "heap/format.h"
#include "segment_fixture.h"

namespace zavozi95 {
namespace {

// Pins down the byte layout the heap rests on. A block is a tag byte, a two-byte payload size and
// then the payload, so a payload lies 3 bytes past its block; a segment opens with its lock count
// byte and its first block follows at offset 1. The arithmetic helpers are checked against tables
// of literals, then fixture segments and raw regions are read back both through the accessors and
// byte by byte. The last test damages one byte at a time to show that CheckSegment, which the
// other heap tests lean on, notices.
TEST(Tags, OnlyFourBytesPassAndParityMakesEveryTagEven) {
  for (int value = 0; value < 256; ++value) {
    const auto tag = static_cast<uint8_t>(value);
    const bool even = __builtin_popcount(value) % 2 == 0;
    EXPECT_EQ(EvenParity(tag), even ? 1 : 0) << value;
    // Even parity is needed but not enough: 0x03 has two bits set and is still bad, because the
    // good tags use no bits but 0 (free), 2 (head) and 7 (parity).
    const bool passes = value == 0x00 || value == 0x05 || value == 0x81 || value == 0x84;
    EXPECT_EQ(TagIsBad(tag), !passes) << value;
    EXPECT_EQ(TagIsFree(tag), (value & 1) != 0);
    EXPECT_EQ(TagIsHead(tag), (value & 4) != 0);
  }
  EXPECT_EQ(MakeTag(BLOCK_USED), 0x00);
  EXPECT_EQ(MakeTag(BLOCK_FREE), 0x81);
  EXPECT_EQ(MakeTag(BLOCK_FREE_HEAD), 0x05);
  // A single set bit is odd, so the top bit is added and 4 becomes 0x84; 0x05 is even already and
  // stays as it is.
  EXPECT_EQ(MakeTag(4), 0x84);
  EXPECT_EQ(MakeTag(0x105), 0x05) << "only the state's low byte counts";
}

TEST(Units, RoundingKeepsTheLowSixteenBits) {
  const struct {
    uint32_t bytes;
    uint32_t rounded;
  } cases[] = {{0, 0},         {1, 256},         {256, 256},       {257, 512},  {65000, 65024},
               {65280, 65280}, {65281, 65536},   {65535, 65536},   {70000, 4608}, {0xFFFFFFFF, 65536}};
  // 70000 keeps 4464 in its low sixteen bits, which rounds up to 18 units, 4608. The result itself
  // is not cut, so 65281 gives 65536 and not 0.
  for (const auto& c : cases) EXPECT_EQ(RoundToUnit(c.bytes), c.rounded) << c.bytes;
  EXPECT_EQ(UnitsToBytes(254), 65024);
  EXPECT_EQ(UnitsToBytes(255), 65280);
  EXPECT_EQ(UnitsToBytes(0x1FF), 65280) << "only the low byte of the units counts";
}

TEST(SlotCounts, FollowTheSizeClassesAndTheOptions) {
  EnsureDefaults();
  const struct {
    uint32_t bytes;
    uint32_t slots;
  } defaults[] = {{256, 6}, {2047, 6}, {2048, 8}, {8191, 8}, {8192, 9}, {32767, 9}, {32768, 10}, {65024, 10}};
  for (const auto& c : defaults) EXPECT_EQ(SlotCountFor(c.bytes), c.slots) << c.bytes;
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_BASE_SLOTS, 3), 1);
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_SLOT_STEP, 5), 1);
  // With base 3 and step 5 the four classes give 3, 3 + 2 * 5 = 13, 18 and 23.
  EXPECT_EQ(SlotCountFor(1024), 3u);
  EXPECT_EQ(SlotCountFor(4096), 13u) << "the second class adds two steps";
  EXPECT_EQ(SlotCountFor(16384), 18u);
  EXPECT_EQ(SlotCountFor(65280), 23u);
}

class FreshSegment : public test::SegmentFixture {};

TEST_F(FreshSegment, HoldsOneFreeBlockFromOffsetOneToItsEnd) {
  const uint32_t d = MakeSegment(65024);
  const uint32_t base = DescBase(d);
  EXPECT_EQ(LockCountAt(base), 0);
  EXPECT_EQ(BlockTag(base + 1), 0x05);
  EXPECT_EQ(BlockSize(base + 1), 65020);
  EXPECT_EQ(SlotSize(d, 0), 65020);
  EXPECT_EQ(SlotOffset(d, 0), 1);
  EXPECT_EQ(DescSlotCount(d), 10);
  EXPECT_EQ(PayloadSize(base + 4), 65020) << "the first payload is at offset 4";
  EXPECT_EQ(SegmentLockCount(d), 0);
  const SegmentCheck c = CheckSegment(d);
  EXPECT_TRUE(c.ok) << c.problem;
  EXPECT_EQ(c.free_blocks, 1u);
  EXPECT_EQ(c.reached_free_blocks, 1u);
}

TEST_F(FreshSegment, InitFreeBlockWritesAFreshBlockAfterTheGivenByte) {
  const uint32_t base = Region(4096);
  memset(BytesAt(base), 0xEE, 64);
  const uint32_t before = base + 10;  // odd and even addresses alike
  // The 9 bytes include the 3 of the header, leaving a payload of 6, exactly the room the three
  // links take.
  EXPECT_EQ(InitFreeBlock(9, before), before + 1);
  EXPECT_EQ(BlockTag(before + 1), 0x81);
  EXPECT_EQ(BlockSize(before + 1), 6);
  EXPECT_EQ(NextLarger(before + 1), 0);
  EXPECT_EQ(Back(before + 1), 0);
  EXPECT_EQ(NextSame(before + 1), 0);
  EXPECT_EQ(*BytesAt(before), 0xEE) << "the byte before is not touched";
  EXPECT_EQ(*BytesAt(before + 10), 0xEE) << "nor the byte after the block";
}

TEST_F(FreshSegment, FieldsAtOddAddressesReadBackLittleEndian) {
  const uint32_t base = Region(4096);
  SetBlockSize(base + 7, 0xBEEF);
  EXPECT_EQ(*BytesAt(base + 8), 0xEF);
  EXPECT_EQ(*BytesAt(base + 9), 0xBE);
  SetDescBase(base + 101, 0x12345678);
  EXPECT_EQ(*BytesAt(base + 108), 0x78);
  EXPECT_EQ(DescBase(base + 101), 0x12345678u);
}

TEST_F(FreshSegment, TheStructureCheckerCatchesDamage) {
  const uint32_t d = MakeSegment(4096);
  const uint32_t base = DescBase(d);
  const uint32_t a = Take(d, 100);
  ASSERT_NE(a, 0u);
  ExpectSound(d);
  struct Damage {
    const char* what;
    uint32_t address;
    uint8_t value;
  };
  // Each entry breaks a different rule. The size entry turns 100 into 99, for instance, so the
  // next block would be looked for one byte early, inside the payload.
  const Damage damages[] = {
      {"a bad tag", BlockOfPayload(a), 0x01},
      {"a used block counted free", BlockOfPayload(a), 0x81},
      {"a size that breaks the tiling", BlockOfPayload(a) + 1, 99},
      {"a wrong used count", d + kDescUsedBlocksOffset, 0},
      {"a slot naming no head", SlotAddress(d, 0), 7},
  };
  for (const Damage& damage : damages) {
    // The old byte goes back after each check, so that every entry is judged alone and the segment
    // is sound again at the end.
    const uint8_t saved = *BytesAt(damage.address);
    *BytesAt(damage.address) = damage.value;
    EXPECT_FALSE(CheckSegment(d).ok) << damage.what;
    *BytesAt(damage.address) = saved;
  }
  ExpectSound(d);
  (void)base;
}

}  // namespace
}  // namespace zavozi95
