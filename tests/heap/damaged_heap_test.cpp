// Heaps whose shared bookkeeping another process of the user has written
// into: descriptors with a moved base, a moved root base, chains and free
// lists that loop or lead into live blocks. The engine must report the
// damage and neither hand out a live block, nor write outside the heap's
// segments, nor walk for ever. Every test runs under an alarm, so that a walk
// that does go round fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "heap/engine_fixture.h"
#include "heap/segment_index.h"
#include "support/test_alarm.h"
#if !defined(_WIN32)
#include "support/child_process.h"
#endif

namespace zavozi95 {
namespace {

class DamagedHeap : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    test::ArmAlarm(20);
  }
  // The damage is left in place on purpose: no structure check.
  void TearDown() override { test::ArmAlarm(0); }

  // A page block of `bytes` filled with `pattern`, or with a copy of
  // `mirrored` when that is given: memory outside every engine segment that
  // the engine must never write.
  static uint32_t Canary(uint32_t bytes, uint32_t mirrored = 0) {
    const uint32_t c = ZORAlloc(HEAP_ID_PAGES, bytes);
    EXPECT_NE(c, 0u);
    if (mirrored != 0) {
      memcpy(BytesAt(c), BytesAt(mirrored), bytes);
    } else {
      memset(BytesAt(c), 0x5A, bytes);
    }
    return c;
  }

  static std::vector<uint8_t> Snapshot(uint32_t at, uint32_t bytes) {
    return std::vector<uint8_t>(BytesAt(at), BytesAt(at) + bytes);
  }

  static int32_t LastCode() { return LastError().last_error; }
};

// ------------------------------------------------------------ descriptors

TEST_F(DamagedHeap, ADescriptorBaseMovedElsewhereIsDamageAndNothingIsWrittenThere) {
  const int32_t heap = Create(4096, HEAP_ATTR_GROW);
  const uint32_t kept = ZORAlloc(heap, 100);
  const uint32_t d = FirstSegment(heap);
  const uint32_t true_base = DescBase(d);
  // The new base holds a faithful copy of the segment: searching it would
  // find a block to cut, and write there.
  const uint32_t copy = Canary(4096, true_base);
  const std::vector<uint8_t> before = Snapshot(copy, 4096);
  SetDescBase(d, copy);

  EXPECT_EQ(ZORAlloc(heap, 100), 0u);
  EXPECT_EQ(LastCode(), ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(Engine().offending_node, d);
  EXPECT_EQ(ZORFree(heap, kept), 0);
  EXPECT_EQ(LastCode(), ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(ZORReAlloc(heap, kept, 200), 0u);
  EXPECT_EQ(LastCode(), ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(Snapshot(copy, 4096), before);

  // The true base is still known: the conversion and a mended heap use it.
  EXPECT_EQ(ZORFlatToFar(heap, true_base) & 0xFFFF, 0u);
  SetDescBase(d, true_base);
  const uint32_t again = ZORAlloc(heap, 100);
  EXPECT_GT(again, true_base);
  EXPECT_LT(again, true_base + 4096);
  EXPECT_EQ(ZORFree(heap, kept), 1);
  ExpectAllSegmentsSound();
}

// The slot count says how far the slot array reaches: raised, a move of the
// slots would write over the root segment's blocks that follow the descriptor.
TEST_F(DamagedHeap, ARaisedSlotCountIsDamageAndNoSlotPastTheArrayIsWritten) {
  const int32_t heap = Create(4096, HEAP_ATTR_GROW);
  const uint32_t kept = ZORAlloc(heap, 100);
  const uint32_t d = FirstSegment(heap);
  const uint8_t true_count = DescSlotCount(d);
  const uint32_t past_array = SlotAddress(d, true_count);
  const uint32_t reach = SlotAddress(d, kLargestSlotCount) - past_array;
  const std::vector<uint8_t> before = Snapshot(past_array, reach);
  SetDescSlotCount(d, static_cast<uint8_t>(kLargestSlotCount));

  EXPECT_EQ(ZORFree(heap, kept), 0);
  EXPECT_EQ(LastCode(), ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(Engine().offending_node, d);
  EXPECT_EQ(ZORAlloc(heap, 100), 0u);
  EXPECT_EQ(LastCode(), ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(Snapshot(past_array, reach), before);

  SetDescSlotCount(d, true_count);
  EXPECT_EQ(ZORFree(heap, kept), 1);
  EXPECT_NE(ZORAlloc(heap, 100), 0u);
  ExpectAllSegmentsSound();
}

TEST_F(DamagedHeap, ARedirectedRootBaseIsNeitherFollowedNorWrittenThrough) {
  const int32_t heap = Create(4096, HEAP_ATTR_GROW);
  ZORAlloc(heap, 4000);
  ZORAlloc(heap, 4000);  // a second segment: the chain holds a root offset
  ASSERT_EQ(Segments(heap).size(), 2u);
  const uint32_t root = FirstSegment(ROOT_HEAP);
  const uint32_t root_base = DescBase(root);
  const uint32_t copy = Canary(65024, root_base);
  const std::vector<uint8_t> before = Snapshot(copy, 65024);
  SetDescBase(root, copy);

  // Walks along the chain take the root base this process laid out.
  EXPECT_NE(ZORAlloc(heap, 50), 0u);
  EXPECT_EQ(Segments(heap).size(), 2u);
  // A descriptor must come from the root heap, whose segment is damaged.
  EXPECT_EQ(ZORCreateHeap(4096, 0), -1);
  EXPECT_EQ(ZORAlloc(heap, 4000), 0u);
  EXPECT_EQ(Engine().offending_node, root);
  TakeReports();
  EXPECT_EQ(ZORDestroyHeap(heap), 1);  // the descriptors' blocks stay where they are
  EXPECT_EQ(IndexedSegmentCount(heap), 0u);
  EXPECT_EQ(Snapshot(copy, 65024), before);
  const std::vector<test::Report> reports = TakeReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (test::Report{ROOT_HEAP, ZOR_ERR_NODE_OVERWRITTEN}));
}

TEST_F(DamagedHeap, AChainThatLoopsOrLeadsAstrayIsDamageForEveryWalk) {
  enum Bend { kToItself, kBackToTheFirst, kIntoTheRoot };
  for (const Bend bend : {kToItself, kBackToTheFirst, kIntoTheRoot}) {
    SCOPED_TRACE(bend);
    const int32_t heap = Create(4096, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
    ZORAlloc(heap, 4000);
    ZORAlloc(heap, 4000);
    const std::vector<uint32_t> chain = Segments(heap);
    ASSERT_EQ(chain.size(), 2u);
    const uint32_t root_base = RootBase();
    const uint32_t bent = bend == kBackToTheFirst ? chain[1] : chain[0];
    const uint16_t to = bend == kIntoTheRoot ? 0x1235 : static_cast<uint16_t>(chain[0] - root_base);
    SetDescNext(bent, to);
    const uint32_t stray = root_base + to;

    // A request that fits no segment walks the chain (the search, or with
    // the search's private order of the chain, the coalescing pass).
    TakeReports();
    ZORAlloc(heap, 4000);
    const std::vector<test::Report> reports = TakeReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (test::Report{heap, ZOR_ERR_NODE_OVERWRITTEN}));
    EXPECT_EQ(Engine().offending_node, stray);

    // The segment walk of the services ends too.
    uint32_t handles = ZORNextSegment(heap, 1) != 0 ? 1 : 0;
    while (handles < 10 && ZORNextSegment(heap, 0) != 0) ++handles;
    EXPECT_LE(handles, IndexedSegmentCount(heap));
    EXPECT_EQ(LastCode(), ZOR_ERR_NODE_OVERWRITTEN);

    // Destruction gives every segment back, reached or not.
    EXPECT_EQ(ZORDestroyHeap(heap), 1);
    EXPECT_EQ(IndexedSegmentCount(heap), 0u);
  }
}

// ------------------------------------------------------------- free lists

TEST_F(DamagedHeap, AFreeBlockLinkedToItselfIsDamageNotALoopNorASecondHandOut) {
  enum Link { kNextLarger, kBack, kNextSame };
  struct Case {
    Link link;
    uint32_t head_size;  // which head is bent (one a slot names)
    uint32_t request;    // a request whose search meets the bend
    bool by_free;        // the bend is met by freeing a block of that size instead
    int32_t slots;       // slots per segment; 0: as many as by default
  };
  // Heads 100, 200, 300 and the rest of the segment. With one slot, the
  // smallest head holds it and the search walks forward from there.
  const Case cases[] = {
      {kNextLarger, 100, 500, false, 1},
      {kBack, 200, 150, false, 0},
      {kBack, 200, 150, true, 0},
      {kNextSame, 200, 200, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "link " << c.link << ", head " << c.head_size << ", free " << c.by_free);
    ZORSetOption(ZOR_OPTION_BASE_SLOTS, c.slots != 0 ? c.slots : 6);
    ZORSetOption(ZOR_OPTION_SLOT_STEP, c.slots != 0 ? 0 : 1);
    const int32_t heap = Create(8192, 0);
    std::vector<uint32_t> blocks;
    for (uint32_t size : {100u, 200u, 300u}) {
      blocks.push_back(ZORAlloc(heap, size));
      ZORAlloc(heap, 10);
    }
    const uint32_t spare = ZORAlloc(heap, 150);
    for (uint32_t b : blocks) ZORFree(heap, b);
    const uint32_t d = FirstSegment(heap);
    const uint32_t base = DescBase(d);
    uint32_t head = 0;
    for (uint32_t i = 0; i < DescSlotCount(d) && SlotSize(d, i) != 0; ++i) {
      if (SlotSize(d, i) == c.head_size) head = base + SlotOffset(d, i);
    }
    ASSERT_NE(head, 0u);
    const uint16_t itself = static_cast<uint16_t>(head - base);
    if (c.link == kNextLarger) SetNextLarger(head, itself);
    if (c.link == kBack) SetBack(head, itself);
    if (c.link == kNextSame) SetNextSame(head, itself);
    TakeReports();

    if (c.by_free) {
      EXPECT_EQ(ZORFree(heap, spare), 1);  // the insertion fails, the free does not
    } else {
      EXPECT_EQ(ZORAlloc(heap, c.request), 0u);
      EXPECT_EQ(ZORAlloc(heap, c.request), 0u) << "never handed out twice";
    }
    const std::vector<test::Report> reports = TakeReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (test::Report{-1, ZOR_ERR_NODE_OVERWRITTEN}));
    EXPECT_EQ(Engine().offending_node, PayloadOf(head));
    ZORDestroyHeap(heap);
  }
}

constexpr uint32_t kCanaryBytes = 1 << 20;
constexpr uint8_t kCanaryByte = 0x81;

// A stray write into one free block's tag, then a long run of allocations
// and frees of blocks that hold zeros or 0xAB bytes: whatever the partial
// relinks of the failed operations leave, no live block is handed out a
// second time, every block lies inside one of the heap's segments, and the
// memory after them is never written. Each run is a child of its own with a
// bounded time; the seeds include runs that used to loop and runs that used
// to hand out live blocks.
int StrayTagRun(unsigned seed, uint8_t fill, int32_t heap, uint32_t canary) {
  std::mt19937 random(seed);
  std::map<uint32_t, uint32_t> live;  // payload -> size asked for
  auto alloc = [&]() {
    const uint32_t n = 6 + random() % 200;
    const uint32_t p = ZORAlloc(heap, n);
    if (p == 0) return 0;
    int32_t found = -1;
    const uint32_t d = IndexedSegmentOf(p, &found);
    if (d == 0 || found != heap || BlockAfter(BlockOfPayload(p)) > KnownSegmentOf(d)->base + KnownSegmentOf(d)->bytes) {
      return 2;
    }
    auto next = live.upper_bound(p);
    if (next != live.end() && next->first < p + n + kBlockHeaderBytes) return 3;
    if (next != live.begin() && std::prev(next)->first + std::prev(next)->second > p - kBlockHeaderBytes) return 3;
    memset(BytesAt(p), fill, n);
    live[p] = n;
    return 0;
  };
  std::vector<uint32_t> made;
  for (int i = 0; i < 60; ++i) {
    if (const int fault = alloc(); fault != 0) return fault;
  }
  for (const auto& [p, n] : live) made.push_back(p);
  for (size_t i = 0; i < made.size(); i += 2) {
    ZORFree(heap, made[i]);
    live.erase(made[i]);
  }
  std::vector<uint32_t> free_blocks;
  ForEachSegment(heap, [&](uint32_t d) {
    for (uint32_t b = DescBase(d) + kFirstBlockOffset; b < SegmentEnd(d); b = BlockAfter(b)) {
      if (!BlockIsUsed(b)) free_blocks.push_back(b);
    }
    return true;
  });
  if (free_blocks.empty()) return 11;
  SetBlockTag(free_blocks[random() % free_blocks.size()], 0xAB);
  for (int step = 0; step < 3000; ++step) {
    if (random() % 2 != 0 || live.empty()) {
      if (const int fault = alloc(); fault != 0) return fault;
    } else {
      auto it = live.begin();
      std::advance(it, random() % live.size());
      ZORFree(heap, it->first);
      live.erase(it);
    }
  }
  for (uint32_t i = 0; i < kCanaryBytes; ++i) {
    if (BytesAt(canary)[i] != kCanaryByte) return 4;
  }
  return 0;
}

// One heap of one segment with the canary right after it, where a link
// read from a live block's 0xAB bytes would lead. The canary's bytes pass
// for free block headers, so that a walk that goes there would write. Both
// are made in a room just given back, so that the canary follows the
// heap's first segment.
[[maybe_unused]] int StrayTagChild(unsigned seed, uint8_t fill) {
  test::ArmAlarm(5);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  ZORFree(HEAP_ID_PAGES, ZORAlloc(HEAP_ID_PAGES, 4 * kCanaryBytes));
  const int32_t heap = ZORCreateHeap(4096, HEAP_ATTR_GROW);
  const uint32_t canary = ZORAlloc(HEAP_ID_PAGES, kCanaryBytes);
  if (heap < 2 || canary == 0) return 10;
  memset(BytesAt(canary), kCanaryByte, kCanaryBytes);
  const int result = StrayTagRun(seed, fill, heap, canary);
  // What the run made goes back, so that the next run finds the same room.
  ZORFree(HEAP_ID_PAGES, canary);
  ZORDestroyHeap(heap);
  return result;
}

TEST_F(DamagedHeap, AStrayWriteIntoAFreeTagNeverHandsOutALiveBlock) {
#if defined(_WIN32)
  GTEST_SKIP() << "each run needs a fresh process of its own, which only fork gives cheaply";
#else
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xAB}}) {
    for (unsigned seed = 0; seed < 40; ++seed) {
      const int result = test::RunInChild([&] { return StrayTagChild(seed, fill); });
      // 2: outside the heap's segments, 3: over a live block, 4: the memory
      // after the segments written, 128 + 14: a walk that never ended.
      EXPECT_EQ(result, 0) << "seed " << seed << ", live bytes " << int{fill};
    }
  }
#endif
}

}  // namespace
}  // namespace zavozi95
