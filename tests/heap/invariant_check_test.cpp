// The invariant-checking build: a segment an export wrote is checked as the
// outermost export leaves, and only a fault the export made stops it.
#include <gtest/gtest.h>

#include "heap/format.h"
#include "heap/release.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

#if defined(ZAVOZI95_CHECK_INVARIANTS)

int32_t g_heap = 0;

uint32_t DescriptorOf(ZORFlat block) {
  int32_t heap = -1;
  return SegmentOfPointer(&heap, block);
}

// Called from inside a failing export: an inner export writes a segment,
// then the count of used blocks is left one too high, as a faulty export
// would leave it.
int32_t ZORAPI BreakWhatAnInnerCallWrote(int32_t, int32_t, uint32_t) {
  const uint32_t d = DescriptorOf(ZORAlloc(g_heap, 40));
  SetDescUsedBlocks(d, static_cast<uint16_t>(DescUsedBlocks(d) + 1));
  return 0;
}

TEST(InvariantCheck, AWrittenSegmentLeftBrokenStopsTheOutermostExportAsItLeaves) {
  // A forked child starts the engine afresh: the dying one runs the test
  // again from its start instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  g_heap = ZORCreateHeap(4096, HEAP_ATTR_GROW);
  ASSERT_GE(g_heap, 2);
  ASSERT_NE(ZORAlloc(g_heap, 20), 0u);
  const ZORHandler handler = BreakWhatAnInnerCallWrote;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  EXPECT_DEATH(ZORFree(g_heap, 12345),  // no block: reported, and the handler runs inside the free
               "an export left the segment of descriptor 0x[0-9a-f]+ \\(heap [0-9]+\\) broken: "
               "used_blocks is 3, the segment holds 2");
}

TEST(InvariantCheck, ASegmentBrokenBeforeAnExportWritesItIsLeftToTheEngine) {
  const int32_t heap = ZORCreateHeap(4096, HEAP_ATTR_GROW);
  const ZORFlat first = ZORAlloc(heap, 20);
  const uint32_t d = DescriptorOf(first);
  SetBlockTag(BlockOfPayload(first), 0x01);  // a stray write between two calls, where no hand-out looks
  const ZORFlat next = ZORAlloc(heap, 30);
  EXPECT_NE(next, 0u);
  EXPECT_EQ(DescriptorOf(next), d);
}

#else

TEST(InvariantCheck, OnlyInTheInvariantCheckingBuild) { GTEST_SKIP() << "built without ZAVOZI95_CHECK_INVARIANTS"; }

#endif

}  // namespace
}  // namespace zavozi95
