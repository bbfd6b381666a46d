// A second process of the same user writes into the headers, links, slots
// and counts of a heap that this process owns, and this process then goes on
// with ordinary calls. Whatever the words say, no live block may be handed
// out again or released under its owner, nothing outside the heap's segments
// may be written, and the damage is reported. The forged words make bytes
// inside a live block look like a free block, or a free block larger than it
// is, or a count lower or higher than it is.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/speed_switches.h"
#include "heap/engine_fixture.h"
#include "heap/segment_index.h"
#include "platform/byte_order.h"
#include "support/live_blocks.h"
#include "support/peer_process.h"
#include "support/test_alarm.h"

namespace zavozi95 {

SpeedSwitches& SwitchesForTest();

namespace {

// Another process writes `bytes` (at most 4) at `address`; the rest of the
// word it writes holds what this process reads there now.
void PeerWrites(uint32_t address, const std::vector<uint8_t>& bytes) {
  uint8_t word[4];
  memcpy(word, BytesAt(address), sizeof word);
  memcpy(word, bytes.data(), bytes.size());
  test::PeerProcess poker({ZOR_PEER_PATH, "poke", std::to_string(address), std::to_string(LoadU32(word)), "1"});
  ASSERT_EQ(poker.ReadLine(10000), "poked");
  ASSERT_EQ(poker.Wait(10000), 0);
}
void PeerWritesU16(uint32_t address, uint16_t value) {
  PeerWrites(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

// The owner's live blocks, each painted with a byte of its own.
class LiveBlocks {
 public:
  uint32_t Add(uint32_t payload, uint32_t size) {
    blocks_.Add(payload, test::LiveBlock{.size = size, .paint = static_cast<uint8_t>(0x30 + blocks_.size())});
    return payload;
  }
  // A fake free block header written by the owner into its own payload.
  void PlantFakeHeader(uint32_t payload, uint32_t at, uint8_t tag, uint16_t size) {
    uint8_t* p = BytesAt(payload + at);
    p[0] = tag;
    StoreU16(p + 1, size);
    memset(p + 3, 0, test::LiveBlock::kSkippedBytes - 3);
    blocks_.Skip(payload, at);
  }
  void Forget(uint32_t payload) { blocks_.Remove(payload); }

  // Empty when the block handed out lies clear of every live block.
  std::string Overlap(uint32_t payload, uint32_t size) const {
    const uint32_t p = blocks_.Overlapping(payload, size);
    if (p == 0) return "";
    return "handed out " + std::to_string(payload) + " over the live block " + std::to_string(p);
  }
  // Empty while every live block holds its paint.
  std::string Damage() const {
    for (const auto& [p, b] : blocks_) {
      const uint32_t changed = test::LiveBlocks::FirstChanged(p, b);
      if (changed != test::kNoByte) {
        return "the live block " + std::to_string(p) + " was written at " + std::to_string(changed);
      }
      int32_t heap = -1;
      if (IndexedSegmentOf(p, &heap) == 0) {
        return "the segment of the live block " + std::to_string(p) + " was released";
      }
    }
    return "";
  }

 private:
  test::LiveBlocks blocks_;
};

class PeerDamage : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    test::ArmAlarm(60);
  }
  // The damage stays: no structure check.
  void TearDown() override { test::ArmAlarm(0); }

  static uint32_t Alloc(int32_t heap, uint32_t size) { return ZORAlloc(heap, size); }
};

enum class Forgery {
  kSlotTarget,      // slot 0 names fake free bytes inside a live block
  kBack,            // the only head's back link names them
  kNextLarger,      // the largest slotted head's next_larger names them
  kNextSame,        // a head's next_same names them
  kSizeOverLive,    // a free block's size raised over the live block after it
  kUsedBlocksDown,  // used_blocks lowered to 1
  kUsedBlocksZero,  // used_blocks set to 0
  kUsedBlocksWrap,  // used_blocks set to 0xFFFF
  kUsedBlocksUp,    // used_blocks raised by 5: the segment would never go back
};

struct ForgeryCase {
  Forgery forgery;
  const char* what;
  uint32_t request;           // the request that meets the forgery
  test::Report first_report;  // the report it makes
};

// Every case: live blocks painted, the forged word written by the peer, the
// request that meets it, then a run of ordinary allocations and frees. No
// block handed out overlaps a live one, no live block's bytes change, no
// segment goes back under a live block, and the page block beside the heap
// (outside every segment) keeps its bytes.
TEST_F(PeerDamage, AForgedWordNeverHandsOutOrReleasesALiveBlock) {
  const ForgeryCase cases[] = {
      {Forgery::kSlotTarget, "slot target", 60, {-1, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kBack, "back", 120, {-1, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kNextLarger, "next_larger", 300, {-1, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kNextSame, "next_same", 60, {-1, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kSizeOverLive, "size", 0, {0, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kUsedBlocksDown, "used_blocks down", 40, {0, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kUsedBlocksZero, "used_blocks 0", 40, {0, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kUsedBlocksWrap, "used_blocks wrapped", 40, {0, ZOR_ERR_NODE_OVERWRITTEN}},
      {Forgery::kUsedBlocksUp, "used_blocks up", 40, {0, ZOR_ERR_NODE_OVERWRITTEN}},
  };
  for (const ForgeryCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t heap = Create(4096, HEAP_ATTR_GROW);
    const uint32_t d = FirstSegment(heap);
    const uint32_t base = DescBase(d);
    const uint32_t canary = ZORAlloc(HEAP_ID_PAGES, 4096);
    memset(BytesAt(canary), 0x5A, 4096);
    LiveBlocks live;
    // Blocks from offset 1 on: a live block L with room for fake headers,
    // then small blocks F (free later), M (live), G (free later), and the
    // rest of the segment, which stays free as the last head.
    const uint32_t l = live.Add(Alloc(heap, 2000), 2000);
    const uint32_t f = Alloc(heap, 60);
    live.Add(Alloc(heap, 200), 200);  // M
    const uint32_t g = Alloc(heap, 60);
    live.Add(Alloc(heap, 1000), 1000);
    uint32_t expected_node = d;
    const uint32_t fake = l + 100;  // a header inside L's payload
    switch (c.forgery) {
      case Forgery::kSlotTarget:
        live.PlantFakeHeader(l, 97, TAG_FREE_HEAD, 60);
        PeerWritesU16(SlotAddress(d, 0), 60);
        PeerWritesU16(SlotAddress(d, 0) + 2, static_cast<uint16_t>(BlockOfPayload(fake) - base));
        break;
      case Forgery::kBack: {
        live.PlantFakeHeader(l, 97, TAG_FREE_HEAD, 130);
        const uint32_t head = base + SlotOffset(d, 0);  // the rest of the segment, the only head
        PeerWritesU16(head + kBackOffset, static_cast<uint16_t>(BlockOfPayload(fake) - base));
        expected_node = PayloadOf(head);
        break;
      }
      case Forgery::kNextLarger: {
        // Only F is free and slotted: the request is larger than every slot.
        const uint32_t rest = base + SlotOffset(d, 0);
        live.Add(Alloc(heap, BlockSize(rest)), BlockSize(rest));
        ZORFree(heap, f);
        live.PlantFakeHeader(l, 97, TAG_FREE_HEAD, 500);
        PeerWritesU16(BlockOfPayload(f) + kNextLargerOffset, static_cast<uint16_t>(BlockOfPayload(fake) - base));
        expected_node = f;
        break;
      }
      case Forgery::kNextSame:
        ZORFree(heap, f);
        live.PlantFakeHeader(l, 97, TAG_FREE, 60);
        PeerWritesU16(BlockOfPayload(f) + kNextSameOffset, static_cast<uint16_t>(BlockOfPayload(fake) - base));
        expected_node = f;
        break;
      case Forgery::kSizeOverLive: {
        // The rest taken, G freed before F so that G heads the size; F's
        // size then covers M and leads to G, and a coalescing pass would merge.
        const uint32_t rest = base + SlotOffset(d, 0);
        live.Add(Alloc(heap, BlockSize(rest)), BlockSize(rest));
        ZORFree(heap, g);
        ZORFree(heap, f);
        PeerWritesU16(BlockOfPayload(f) + kBlockSizeOffset, static_cast<uint16_t>(60 + 3 + 200));
        expected_node = f;
        break;
      }
      case Forgery::kUsedBlocksDown: PeerWritesU16(d + kDescUsedBlocksOffset, 1); break;
      case Forgery::kUsedBlocksZero: PeerWritesU16(d + kDescUsedBlocksOffset, 0); break;
      case Forgery::kUsedBlocksWrap: PeerWritesU16(d + kDescUsedBlocksOffset, 0xFFFF); break;
      case Forgery::kUsedBlocksUp:
        PeerWritesU16(d + kDescUsedBlocksOffset, static_cast<uint16_t>(DescUsedBlocks(d) + 5));
        break;
    }
    TakeReports();

    // The request that meets the forged word: a merge after a failed search
    // for the size's case, a free of a live neighbour's block for the counts.
    const bool counts = c.forgery >= Forgery::kUsedBlocksDown;
    const uint32_t request = c.forgery == Forgery::kSizeOverLive ? 60 + 3 + 200 + 3 + 60 : c.request;
    if (counts) {
      EXPECT_EQ(ZORFree(heap, g), 0);
    } else {
      const uint32_t p = ZORAlloc(heap, request);
      EXPECT_EQ(live.Overlap(p, request), "");
    }
    const std::vector<test::Report> reports = TakeReports();
    const test::Report first = c.first_report.first == 0 ? test::Report{heap, c.first_report.second} : c.first_report;
    EXPECT_EQ(reports.empty() ? test::Report(0, 0) : reports.front(), first);
    EXPECT_EQ(Engine().offending_node, expected_node);

    // Ordinary calls go on: nothing they hand out lies over a live block,
    // and nothing of the owner's goes back.
    for (uint32_t n = 0; n < 30; ++n) {
      const uint32_t size = 20 + 37 * n % 400;
      const uint32_t p = ZORAlloc(heap, size);
      if (p == 0) continue;
      const std::string overlap = live.Overlap(p, size);
      EXPECT_EQ(overlap, "") << "request " << n;
      if (!overlap.empty()) break;
      if (n % 3 == 0) {
        ZORFree(heap, p);
      } else {
        live.Add(p, size);
      }
    }
    EXPECT_EQ(live.Damage(), "");
    EXPECT_EQ(std::vector<uint8_t>(BytesAt(canary), BytesAt(canary) + 4096), std::vector<uint8_t>(4096, 0x5A))
        << "the page block beside the heap";
    ZORFree(HEAP_ID_PAGES, canary);
    ZORDestroyHeap(heap);
  }
}

// A header written by the owner itself inside its live block is no block:
// freeing there is refused as an invalid pointer, whatever the bytes say,
// and nothing of the live block is handed out afterwards.
TEST_F(PeerDamage, AFreeWhereNoBlockBeginsIsAnInvalidPointer) {
  const int32_t heap = Create(4096, 0);
  LiveBlocks live;
  const uint32_t l = live.Add(ZORAlloc(heap, 1000), 1000);
  for (const uint8_t tag : {TAG_USED, TAG_FREE, TAG_FREE_HEAD}) {
    live.PlantFakeHeader(l, 97, tag, 60);
    EXPECT_EQ(ZORFree(heap, l + 100), 0);
    EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{heap, ZOR_ERR_INVALID_POINTER}}));
    EXPECT_EQ(ZORReAlloc(-1, l + 100, 30), 0u);
    EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{heap, ZOR_ERR_INVALID_POINTER}}));
  }
  for (int i = 0; i < 20; ++i) {
    const uint32_t p = ZORAlloc(heap, 60);
    if (p != 0) {
      EXPECT_EQ(live.Overlap(p, 60), "");
    }
  }
  EXPECT_EQ(live.Damage(), "");
}

// The switches are speed-ups: on a damaged heap too, the result and the
// reports are the same with each one off and on.
TEST_F(PeerDamage, ABadTagOverTheOnlyFreeBlockIsOneReportWhateverTheFreeBound) {
  for (const bool bound : {false, true}) {
    for (const uint32_t attributes : {0u, static_cast<uint32_t>(HEAP_ATTR_GROW)}) {
      SCOPED_TRACE(testing::Message() << "free bound " << bound << ", attributes " << attributes);
      SwitchesForTest().free_bound = bound;
      const int32_t heap = Create(4096, attributes);
      const uint32_t d = FirstSegment(heap);
      PeerWrites(DescBase(d) + kFirstBlockOffset, {0x02});
      TakeReports();
      EXPECT_EQ(ZORAlloc(heap, 4096), 0u);
      EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{-1, ZOR_ERR_NODE_OVERWRITTEN}}));
      EXPECT_EQ(Engine().offending_node, d);
      EXPECT_EQ(Segments(heap).size(), 1u);
      ZORDestroyHeap(heap);
    }
  }
}

TEST_F(PeerDamage, AConversionChecksTheDescriptorAsAFreeDoes) {
  const int32_t heap = Create(4096, 0);
  const uint32_t p = ZORAlloc(heap, 100);
  const uint32_t d = FirstSegment(heap);
  PeerWrites(d + kDescSizeUnitsOffset, {static_cast<uint8_t>(DescSizeUnits(d) + 1)});
  TakeReports();
  EXPECT_EQ(ZORFlatToFar(heap, p), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
  EXPECT_EQ(Engine().offending_node, d);
  EXPECT_EQ(ZORFree(heap, p), 0);
  EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
}

// A segment that the heap's chain no longer reaches is still the heap's: the
// owner frees its blocks there, with the segment index and without it.
TEST_F(PeerDamage, AFreeInASegmentTheChainNoLongerReachesSucceedsWhateverTheIndex) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    SwitchesForTest().segment_index = indexed;
    const int32_t heap = Create(4096, HEAP_ATTR_GROW);
    const uint32_t older = ZORAlloc(heap, 4000);
    ZORAlloc(heap, 4000);
    ASSERT_EQ(Segments(heap).size(), 2u);
    PeerWritesU16(FirstSegment(heap) + kDescNextOffset, 0);
    TakeReports();
    EXPECT_EQ(ZORFree(heap, older), 1);
    EXPECT_EQ(ZORFree(-1, older), 0) << "and it is free now";
    EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{heap, ZOR_ERR_INVALID_POINTER}}));
    ZORDestroyHeap(heap);
  }
}

// A segment its owner locked stays when it empties, whatever the lock byte
// (byte 0 of the segment, shared) says when the owner's free empties it.
TEST_F(PeerDamage, ALockedSegmentStaysWhenAPeerClearsItsLockByte) {
  const int32_t heap = Create(4096, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
  ZORAlloc(heap, 4000);
  const uint32_t newer = ZORAlloc(heap, 4000);
  const ZORSegmentHandle locked = ZORNextSegment(heap, 1);
  ASSERT_EQ(ZORLockSegment(locked), 1);
  PeerWrites(DescBase(FirstSegment(heap)) + kLockCountOffset, {0});
  TakeReports();
  EXPECT_EQ(ZORFree(heap, newer), 1) << "the free itself is done";
  EXPECT_EQ(TakeReports(), (std::vector<test::Report>{{heap, ZOR_ERR_NODE_OVERWRITTEN}}));
  EXPECT_EQ(Engine().offending_node, FirstSegment(heap)) << "the descriptor of the segment whose lock byte changed";
  EXPECT_EQ(ZORNextSegment(heap, 1), locked) << "the locked segment was given back";
  EXPECT_GE(ZORGetSegmentLock(locked), 0);
  ZORDestroyHeap(heap);
}

}  // namespace
}  // namespace zavozi95
