// The bytes of heap memory, in one place: blocks and their tags, the
// free-block fields, segment descriptors with their slots, heap-table
// entries, and the root segment's layout. Every other part of the engine
// reads and writes these formats through the accessors here.
//
// All fields are little-endian and unaligned: a block header is 3 bytes, so
// every field may fall on any byte address. Blocks and descriptors are named
// by their 32-bit flat addresses; inside a segment, blocks name each other by
// 16-bit offsets from the segment's byte 0, and descriptors name each other
// by 16-bit offsets from the root segment's byte 0.
#pragma once

#include <cstdint>

#include "platform/address.h"
#include "platform/byte_order.h"
#include "zavozi95_checked.hpp"

namespace zavozi95 {

// ------------------------------------------------------------------ sizes

inline constexpr uint32_t kUnitBytes = 256;           // segment sizes are kept in these units
inline constexpr uint32_t kLargestSegmentBytes = 65280;  // 255 units
inline constexpr uint32_t kBlockHeaderBytes = 3;
inline constexpr uint32_t kSmallestPayload = 6;        // room for the three free-block fields
inline constexpr uint32_t kSmallestRemainder = 9;      // header + smallest payload
inline constexpr uint32_t kFirstBlockOffset = 1;       // byte 0 of a segment is its lock count

// ------------------------------------------------------------------- tags

// Block states handed to MakeTag.
inline constexpr uint8_t BLOCK_USED = 0;
inline constexpr uint8_t BLOCK_FREE = 1;
inline constexpr uint8_t BLOCK_FREE_HEAD = 5;

inline constexpr uint8_t TAG_FREE_BIT = 0x01;
inline constexpr uint8_t TAG_HEAD_BIT = 0x04;
inline constexpr uint8_t TAG_PARITY_BIT = 0x80;
inline constexpr uint8_t TAG_ZERO_BITS = 0x7A;

inline constexpr uint8_t TAG_USED = 0x00;
inline constexpr uint8_t TAG_FREE = 0x81;
inline constexpr uint8_t TAG_FREE_HEAD = 0x05;

// ----------------------------------------------------------- block header

// At the block address B: tag (u8), size (u16, payload bytes), payload.
inline constexpr uint32_t kBlockTagOffset = 0;
inline constexpr uint32_t kBlockSizeOffset = 1;
// Free-block fields, in the payload of a free block (offsets from B).
inline constexpr uint32_t kNextLargerOffset = 3;
inline constexpr uint32_t kBackOffset = 5;
inline constexpr uint32_t kNextSameOffset = 7;

inline uint8_t* BytesAt(uint32_t address) { return static_cast<uint8_t*>(FlatToPointer(address)); }

inline uint8_t BlockTag(uint32_t block) { return *BytesAt(block + kBlockTagOffset); }
inline void SetBlockTag(uint32_t block, uint8_t tag) { *BytesAt(block + kBlockTagOffset) = tag; }
inline uint16_t BlockSize(uint32_t block) { return LoadU16(BytesAt(block + kBlockSizeOffset)); }
inline void SetBlockSize(uint32_t block, uint16_t size) { StoreU16(BytesAt(block + kBlockSizeOffset), size); }
inline uint32_t PayloadOf(uint32_t block) { return block + kBlockHeaderBytes; }
inline uint32_t BlockOfPayload(uint32_t payload) { return payload - kBlockHeaderBytes; }
inline uint32_t BlockAfter(uint32_t block) { return block + kBlockHeaderBytes + BlockSize(block); }

inline uint16_t NextLarger(uint32_t block) { return LoadU16(BytesAt(block + kNextLargerOffset)); }
inline void SetNextLarger(uint32_t block, uint16_t offset) { StoreU16(BytesAt(block + kNextLargerOffset), offset); }
inline uint16_t Back(uint32_t block) { return LoadU16(BytesAt(block + kBackOffset)); }
inline void SetBack(uint32_t block, uint16_t offset) { StoreU16(BytesAt(block + kBackOffset), offset); }
inline uint16_t NextSame(uint32_t block) { return LoadU16(BytesAt(block + kNextSameOffset)); }
inline void SetNextSame(uint32_t block, uint16_t offset) { StoreU16(BytesAt(block + kNextSameOffset), offset); }

// ------------------------------------------------------------------ segment

// Byte 0 of a segment: its lock count.
inline constexpr uint32_t kLockCountOffset = 0;
inline uint8_t LockCountAt(uint32_t segment_base) { return *BytesAt(segment_base + kLockCountOffset); }
inline void SetLockCountAt(uint32_t segment_base, uint8_t count) { *BytesAt(segment_base + kLockCountOffset) = count; }

// ------------------------------------------------------- segment descriptor

inline constexpr uint32_t kDescSizeUnitsOffset = 0;    // u8
inline constexpr uint32_t kDescUsedBlocksOffset = 1;   // u16
inline constexpr uint32_t kDescRegionOffset = 3;       // u32
inline constexpr uint32_t kDescBaseOffset = 7;         // u32
inline constexpr uint32_t kDescFarBaseOffset = 11;     // u32
inline constexpr uint32_t kDescSettledOffset = 15;     // u8
inline constexpr uint32_t kDescSlotCountOffset = 16;   // u8
inline constexpr uint32_t kDescLargestFreeOffset = 17; // u16
inline constexpr uint32_t kDescNextOffset = 19;        // u16
inline constexpr uint32_t kDescSlotsOffset = 21;       // slot_count x FreeSlot
inline constexpr uint32_t kFreeSlotBytes = 4;          // size (u16), offset (u16)
// A descriptor block is asked for with 25 + 4 x slot_count bytes: the fixed
// fields, the slots, and 4 spare bytes that are never read or written.
inline constexpr uint32_t kDescriptorFixedBytes = 25;
inline constexpr uint32_t kLargestSlotCount = 255;  // slot_count is one byte

inline constexpr uint32_t DescriptorRequestBytes(uint32_t slot_count) {
  return kDescriptorFixedBytes + kFreeSlotBytes * slot_count;
}

inline uint8_t DescSizeUnits(uint32_t d) { return *BytesAt(d + kDescSizeUnitsOffset); }
inline void SetDescSizeUnits(uint32_t d, uint8_t units) { *BytesAt(d + kDescSizeUnitsOffset) = units; }
inline uint16_t DescUsedBlocks(uint32_t d) { return LoadU16(BytesAt(d + kDescUsedBlocksOffset)); }
inline void SetDescUsedBlocks(uint32_t d, uint16_t n) { StoreU16(BytesAt(d + kDescUsedBlocksOffset), n); }
inline uint32_t DescRegion(uint32_t d) { return LoadU32(BytesAt(d + kDescRegionOffset)); }
inline void SetDescRegion(uint32_t d, uint32_t region) { StoreU32(BytesAt(d + kDescRegionOffset), region); }
inline uint32_t DescBase(uint32_t d) { return LoadU32(BytesAt(d + kDescBaseOffset)); }
inline void SetDescBase(uint32_t d, uint32_t base) { StoreU32(BytesAt(d + kDescBaseOffset), base); }
inline uint32_t DescFarBase(uint32_t d) { return LoadU32(BytesAt(d + kDescFarBaseOffset)); }
inline void SetDescFarBase(uint32_t d, uint32_t far_base) { StoreU32(BytesAt(d + kDescFarBaseOffset), far_base); }
inline uint8_t DescSettled(uint32_t d) { return *BytesAt(d + kDescSettledOffset); }
inline void SetDescSettled(uint32_t d, uint8_t settled) { *BytesAt(d + kDescSettledOffset) = settled; }
inline uint8_t DescSlotCount(uint32_t d) { return *BytesAt(d + kDescSlotCountOffset); }
inline void SetDescSlotCount(uint32_t d, uint8_t n) { *BytesAt(d + kDescSlotCountOffset) = n; }
inline uint16_t DescLargestFree(uint32_t d) { return LoadU16(BytesAt(d + kDescLargestFreeOffset)); }
inline void SetDescLargestFree(uint32_t d, uint16_t n) { StoreU16(BytesAt(d + kDescLargestFreeOffset), n); }
inline uint16_t DescNext(uint32_t d) { return LoadU16(BytesAt(d + kDescNextOffset)); }
inline void SetDescNext(uint32_t d, uint16_t offset) { StoreU16(BytesAt(d + kDescNextOffset), offset); }

inline uint32_t SlotAddress(uint32_t d, uint32_t i) { return d + kDescSlotsOffset + kFreeSlotBytes * i; }
inline uint16_t SlotSize(uint32_t d, uint32_t i) { return LoadU16(BytesAt(SlotAddress(d, i))); }
inline uint16_t SlotOffset(uint32_t d, uint32_t i) { return LoadU16(BytesAt(SlotAddress(d, i) + 2)); }
inline void SetSlot(uint32_t d, uint32_t i, uint16_t size, uint16_t offset) {
  StoreU16(BytesAt(SlotAddress(d, i)), size);
  StoreU16(BytesAt(SlotAddress(d, i) + 2), offset);
}
// Moves the slots from..from+count-1 one place down (towards slot 0) or up,
// as copying them one by one in the direction that keeps every source
// unread-over would: the slots' bytes move as they are.
inline void MoveSlotsDown(uint32_t d, uint32_t from, uint32_t count) {
  MoveBytes(BytesAt(SlotAddress(d, from - 1)), BytesAt(SlotAddress(d, from)), kFreeSlotBytes * count);
}
inline void MoveSlotsUp(uint32_t d, uint32_t from, uint32_t count) {
  MoveBytes(BytesAt(SlotAddress(d, from + 1)), BytesAt(SlotAddress(d, from)), kFreeSlotBytes * count);
}

// The segment's end: base + size_units x 256, the one place it is computed.
// A segment never reaches past 4 GiB, so a descriptor whose base and size
// would (damage) ends where it starts: no walk bounded by it takes a step,
// where a wrapped end would send it anywhere.
inline uint32_t SegmentEnd(uint32_t d) {
  const uint32_t base = DescBase(d);
  uint32_t end;
  return zor::checked_add(base, DescSizeUnits(d) * kUnitBytes, &end) ? end : base;
}

// -------------------------------------------------------------- heap table

inline constexpr int kHeapCount = 1000;
inline constexpr uint32_t kHeapEntryBytes = 18;
inline constexpr uint32_t kEntrySegmentSizeOffset = 0;   // u16
inline constexpr uint32_t kEntryFirstSegmentOffset = 2;  // u32: 0 marks a free entry
inline constexpr uint32_t kEntryWalkCursorOffset = 6;    // u32
inline constexpr uint32_t kEntryAttributesOffset = 10;   // u16
inline constexpr uint32_t kEntryPageAttributesOffset = 12;  // u16
inline constexpr uint32_t kEntryStatsOffset = 14;        // u32

// The table lives in the engine state of the process; an entry is 18 bytes
// of it, laid out as above.
struct HeapTable {
  uint8_t bytes[kHeapCount * kHeapEntryBytes];
};

inline uint8_t* EntryBytes(HeapTable& t, int heap) { return t.bytes + heap * kHeapEntryBytes; }

inline uint16_t EntrySegmentSize(HeapTable& t, int h) { return LoadU16(EntryBytes(t, h) + kEntrySegmentSizeOffset); }
inline void SetEntrySegmentSize(HeapTable& t, int h, uint16_t v) { StoreU16(EntryBytes(t, h) + kEntrySegmentSizeOffset, v); }
inline uint32_t EntryFirstSegment(HeapTable& t, int h) { return LoadU32(EntryBytes(t, h) + kEntryFirstSegmentOffset); }
inline void SetEntryFirstSegment(HeapTable& t, int h, uint32_t v) { StoreU32(EntryBytes(t, h) + kEntryFirstSegmentOffset, v); }
inline uint32_t EntryWalkCursor(HeapTable& t, int h) { return LoadU32(EntryBytes(t, h) + kEntryWalkCursorOffset); }
inline void SetEntryWalkCursor(HeapTable& t, int h, uint32_t v) { StoreU32(EntryBytes(t, h) + kEntryWalkCursorOffset, v); }
inline uint16_t EntryAttributes(HeapTable& t, int h) { return LoadU16(EntryBytes(t, h) + kEntryAttributesOffset); }
inline void SetEntryAttributes(HeapTable& t, int h, uint16_t v) { StoreU16(EntryBytes(t, h) + kEntryAttributesOffset, v); }
inline uint16_t EntryPageAttributes(HeapTable& t, int h) { return LoadU16(EntryBytes(t, h) + kEntryPageAttributesOffset); }
inline void SetEntryPageAttributes(HeapTable& t, int h, uint16_t v) { StoreU16(EntryBytes(t, h) + kEntryPageAttributesOffset, v); }
inline uint32_t EntryStats(HeapTable& t, int h) { return LoadU32(EntryBytes(t, h) + kEntryStatsOffset); }
inline void SetEntryStats(HeapTable& t, int h, uint32_t v) { StoreU32(EntryBytes(t, h) + kEntryStatsOffset, v); }

// ------------------------------------------------------------ root segment

// The root heap's single segment, as the engine start lays it out.
inline constexpr uint32_t kRootSegmentRequest = 65000;     // rounded to 65024 bytes, 254 units
inline constexpr uint32_t kRootDescriptorBlock = 1;        // header offset; payload at 4
inline constexpr uint16_t kRootDescriptorSize = 49;        // 25 + 4 x 6
inline constexpr uint8_t kRootSlotCount = 6;
inline constexpr uint32_t kRootStatsBlock = 53;            // header offset; payload at 56
inline constexpr uint16_t kHeapStatsBytes = 44;            // eleven u32 words
inline constexpr uint32_t kRootFreeBlock = 100;            // the free block that follows

// --------------------------------------------------------------- HeapStats

// A heap's statistics record: eleven u32 words in a 44-byte block.
inline constexpr uint32_t kStatsCreateStamp = 0;
inline constexpr uint32_t kStatsAllocStamp = 1;
inline constexpr uint32_t kStatsAllocCount = 2;
inline constexpr uint32_t kStatsSegmentAddStamp = 3;
inline constexpr uint32_t kStatsSegmentAddCount = 4;
inline constexpr uint32_t kStatsFreeStamp = 5;
inline constexpr uint32_t kStatsFreeCount = 6;
inline constexpr uint32_t kStatsReservedA = 7;  // never written
inline constexpr uint32_t kStatsReservedB = 8;  // never written
inline constexpr uint32_t kStatsCompactionStamp = 9;
inline constexpr uint32_t kStatsCompactionCount = 10;
inline constexpr uint32_t kStatsWords = 11;

inline uint32_t StatsWord(uint32_t record, uint32_t word) { return LoadU32(BytesAt(record + 4 * word)); }
inline void SetStatsWord(uint32_t record, uint32_t word, uint32_t value) { StoreU32(BytesAt(record + 4 * word), value); }
inline void ClearStatsRecord(uint32_t record) {
  for (uint32_t w = 0; w < kStatsWords; ++w) SetStatsWord(record, w, 0);
}

// ---------------------------------------------------------------- routines

// 1 when the byte has an even number of one bits (0 counts as even).
inline uint8_t EvenParity(uint8_t value) { return static_cast<uint8_t>(__builtin_parity(value) ^ 1); }

// The state's low byte, with the parity bit added when it has an odd count.
inline uint8_t MakeTag(uint32_t state) {
  const auto low = static_cast<uint8_t>(state);
  return EvenParity(low) ? low : static_cast<uint8_t>(low | TAG_PARITY_BIT);
}

// Exactly 0x00, 0x05, 0x81 and 0x84 pass.
inline bool TagIsBad(uint8_t tag) { return (tag & TAG_ZERO_BITS) != 0 || EvenParity(tag) == 0; }
inline bool TagIsFree(uint8_t tag) { return (tag & TAG_FREE_BIT) != 0; }
inline bool TagIsHead(uint8_t tag) { return (tag & TAG_HEAD_BIT) != 0; }
// Bit 0 alone tells a used block from a free one.
inline bool BlockIsUsed(uint32_t block) { return !TagIsFree(BlockTag(block)); }

// Writes a free block of `span` bytes (header included, at least 9) at
// before + 1: tag 0x81, size span - 3, the three fields 0. Links nothing.
inline uint32_t InitFreeBlock(uint32_t span, uint32_t before) {
  const uint32_t block = before + 1;
  SetBlockTag(block, TAG_FREE);
  SetBlockSize(block, static_cast<uint16_t>(span - kBlockHeaderBytes));
  SetNextLarger(block, 0);
  SetBack(block, 0);
  SetNextSame(block, 0);
  return block;
}

// The low 16 bits of `bytes`, rounded up to a multiple of 256 (0 to 65536).
inline uint32_t RoundToUnit(uint32_t bytes) {
  const uint32_t m = bytes & 0xFFFF;
  return m % kUnitBytes != 0 ? m - m % kUnitBytes + kUnitBytes : m;
}

// units x 256 of the low byte, as a 16-bit value (0 to 65280).
inline uint16_t UnitsToBytes(uint32_t units) { return static_cast<uint16_t>((units & 0xFF) * kUnitBytes); }

// The lock count of a descriptor's segment.
inline uint8_t SegmentLockCount(uint32_t descriptor) { return LockCountAt(DescBase(descriptor)); }

// The size field of the block whose payload begins at `payload`.
inline uint16_t PayloadSize(uint32_t payload) { return BlockSize(BlockOfPayload(payload)); }

// Free slots for a segment of `bytes`, from the options 4097 and 4098.
uint32_t SlotCountFor(uint32_t bytes);

}  // namespace zavozi95
