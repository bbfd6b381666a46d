// Each thread reads its own last operation and error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zavozi95.h"

namespace {

// Reads the record of the calling thread, so it has to run on the thread under test and before
// that thread's next library call.
ZORLastError LastError() {
  ZORLastError record{};
  ZORGetLastError(&record);
  return record;
}

TEST(Threads, EachThreadReadsItsOwnLastError) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  const int32_t heap = ZORCreateHeap(16000, HEAP_ATTR_GROW);
  ASSERT_GT(heap, 1);
  // The first thread's own failure, read again after the others have run.
  EXPECT_EQ(ZORFree(heap, 0x12345), 0);
  const ZORLastError first = LastError();
  // With a zero error here, the comparison at the end could not tell a kept record from a cleared
  // one.
  ASSERT_NE(first.last_error, 0);

  constexpr int kRounds = 20000;
  // Mismatches are counted, so a broken record gives one failure per thread instead of up to
  // 20000.
  std::atomic<int> failing_saw_other{0}, succeeding_saw_other{0};
  std::thread failing([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(ZORAlloc(heap, 70000), 0u);
      const ZORLastError r = LastError();
      if (r.last_operation != ZOR_OP_ALLOC || r.last_error != ZOR_ERR_INVALID_SIZE) failing_saw_other += 1;
    }
  });
  std::thread succeeding([&] {
    for (int i = 0; i < kRounds; ++i) {
      const ZORFlat p = ZORAlloc(heap, 64);
      // Read before the free below, which would otherwise be the last operation in place of the
      // allocation.
      const ZORLastError r = LastError();
      if (p == 0 || r.last_operation != ZOR_OP_ALLOC || r.last_error != 0) succeeding_saw_other += 1;
      ZORFree(heap, p);
    }
  });
  failing.join();
  succeeding.join();
  EXPECT_EQ(failing_saw_other.load(), 0);
  EXPECT_EQ(succeeding_saw_other.load(), 0) << "a successful call followed by another thread's error";
  // This thread made no library call since `first` was read, so both fields must still match;
  // destroying the heap waits until after the comparison.
  const ZORLastError again = LastError();
  EXPECT_EQ(again.last_operation, first.last_operation);
  EXPECT_EQ(again.last_error, first.last_error);
  EXPECT_EQ(ZORDestroyHeap(heap), 1);
}

}  // namespace
