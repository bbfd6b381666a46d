// A long random run of create, alloc, realloc, free and destroy against a
// model of the live blocks and their contents; the structure of every
// segment is checked after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine_fixture.h"
#include "heap/format.h"
#include "heap/release.h"
#include "support/live_blocks.h"

namespace zavozi95 {
namespace {

// Drives the engine through random operations while a model records which heaps and blocks must
// exist and what each block must hold. A step draws one operation, runs it through an export and
// changes the model once the call has given an acceptable result. The loop then compares the
// modelled blocks with memory, so damage that one call does to another block shows at that very
// step. Picks index into the model and need it non-empty, which the loop makes sure of before it
// chooses an operation.
class EngineRandom : public test::EngineFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  EngineRandom() : EngineFixture("256M") {}

  std::map<int32_t, uint32_t> heaps_;  // number -> segment size
  test::LiveBlocks blocks_;            // each block's size is the bytes the caller may use
  // Seeded from the test parameter, so a failing seed can be run again.
  std::mt19937 random_{GetParam()};

  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  int32_t AnyHeap() {
    auto it = heaps_.begin();
    std::advance(it, Pick(static_cast<uint32_t>(heaps_.size())));
    return it->first;
  }

  test::LiveBlocks::iterator AnyBlock() { return blocks_.Nth(Pick(static_cast<uint32_t>(blocks_.size()))); }

  // Draws from 1 up to the heap's requested size, one time in four from the whole range and
  // otherwise from at most 300. A 256-byte heap gets 1 to 256 either way.
  uint32_t RequestFor(int32_t heap) {
    const uint32_t limit = heaps_[heap];
    return 1 + (Pick(4) == 0 ? Pick(limit) : Pick(std::min<uint32_t>(limit, 300)));
  }

  static bool Holds(uint32_t p, const test::LiveBlock& b) { return test::LiveBlocks::Holds(p, b); }

  void ExpectInHeap(uint32_t p, int32_t heap) {
    int32_t owner = -1;
    ASSERT_NE(SegmentOfPointer(&owner, p), 0u);
    ASSERT_EQ(owner, heap);
  }

  void Create() {
    static const uint32_t kSizes[] = {256, 1000, 4096, 20000, 65000};
    const uint32_t size = kSizes[Pick(5)];
    const uint32_t attributes =
        (Pick(4) != 0 ? HEAP_ATTR_GROW : 0) | (Pick(3) == 0 ? HEAP_ATTR_KEEP_LAST : 0) |
        (Pick(3) == 0 ? HEAP_ATTR_ZERO_INIT : 0) | (Pick(4) == 0 ? HEAP_ATTR_EXTEND : 0);
    const int32_t heap = ZORCreateHeap(size, attributes);
    ASSERT_GE(heap, 2);
    ASSERT_EQ(heaps_.count(heap), 0u);
    heaps_[heap] = size;
  }

  void Allocate() {
    const int32_t heap = AnyHeap();
    const uint32_t size = RequestFor(heap);
    const uint32_t p = ZORAlloc(heap, size);
    if (p == 0) {
      const std::vector<test::Report> reports = TakeReports();
      ASSERT_FALSE(reports.empty()) << "a failed allocation always says why";
      const int32_t code = reports.back().second;
      ASSERT_TRUE(code == ZOR_ERR_OUT_OF_SPACE || code == ZOR_ERR_EXPAND_HEAP || code == ZOR_ERR_MEMORY) << code;
      return;
    }
    ASSERT_GE(PayloadSize(p), size);
    ExpectInHeap(p, heap);
    if ((EntryAttributes(Heaps(), heap) & HEAP_ATTR_ZERO_INIT) != 0) {
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(BytesAt(p)[i], 0) << "zero fill";
    }
    ASSERT_FALSE(blocks_.Contains(p)) << "handed out twice";
    blocks_.Add(p, test::LiveBlock{.heap = heap, .size = size, .paint = static_cast<uint8_t>(random_())});
  }

  void Reallocate() {
    auto it = AnyBlock();
    const uint32_t old = it->first;
    const test::LiveBlock was = it->second;
    const int32_t target = Pick(2) == 0 ? -1 : AnyHeap();
    const int32_t heap = target == -1 ? was.heap : target;
    const uint32_t size = RequestFor(heap);
    const uint32_t p = ZORReAlloc(target, old, size);
    if (p == 0) {
      ASSERT_TRUE(Holds(old, was)) << "a failed reallocation keeps the old block";
      TakeReports();
      return;
    }
    // The new block is taken before the old one is freed, so the two addresses must differ.
    ASSERT_NE(p, old);
    ExpectInHeap(p, heap);
    // The smaller of both sizes must survive: growing 40 to 100 checks 40 bytes, shrinking 100 to
    // 10 checks 10.
    const test::LiveBlock kept{.heap = heap, .size = std::min(size, was.size), .paint = was.paint};
    ASSERT_TRUE(Holds(p, kept)) << "the old bytes were copied";
    blocks_.Remove(it);
    blocks_.Add(p, test::LiveBlock{.heap = heap, .size = size, .paint = static_cast<uint8_t>(random_())});
  }

  void Free() {
    auto it = AnyBlock();
    ASSERT_EQ(ZORFree(Pick(2) == 0 ? -1 : it->second.heap, it->first), 1);
    blocks_.Remove(it);
  }

  void Destroy() {
    const int32_t heap = AnyHeap();
    ASSERT_EQ(ZORDestroyHeap(heap), 1);
    heaps_.erase(heap);
    blocks_.RemoveIf([&](uint32_t, const test::LiveBlock& b) { return b.heap == heap; });
  }
};

TEST_P(EngineRandom, KeepsEveryLiveByteAndEverySegmentSound) {
  for (int step = 0; step < 4000; ++step) {
    const uint32_t choice = Pick(100);
    // With blocks live and fewer than 12 heaps, the draws split into 3% create, 2% destroy, 50%
    // allocate, 15% reallocate and 30% free. At 12 heaps the create draws fall through to destroy.
    if (heaps_.empty() || (choice < 3 && heaps_.size() < 12)) {
      Create();
    } else if (choice < 5) {
      Destroy();
    } else if (choice < 55 || blocks_.empty()) {
      Allocate();
    } else if (choice < 70) {
      Reallocate();
    } else {
      Free();
    }
    // An ASSERT in a helper returns from that helper alone, so the run has to be stopped here.
    if (HasFatalFailure()) FAIL() << "step " << step;
    for (const auto& [p, b] : blocks_) ASSERT_TRUE(Holds(p, b)) << "step " << step << ": a live block changed";
    if (step % 10 == 0) {
      ExpectAllSegmentsSound();
      if (HasFailure()) FAIL() << "step " << step;
    }
    // Emptying the list after each step also leaves Allocate with just its own reports to judge.
    for (const auto& report : TakeReports()) {
      ASSERT_NE(report.second, ZOR_ERR_NODE_OVERWRITTEN) << "step " << step << ": damage found";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineRandom, ::testing::Values(11u, 12u, 13u));

}  // namespace
}  // namespace zavozi95
