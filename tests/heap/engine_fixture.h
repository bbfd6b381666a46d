// A fresh engine in an arena of the test's own, with every report recorded
// through the handler (and no message lines), and a structure check of
// every segment of every heap when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_chain.h"
#include "heap/structure_check.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95::test {

using Report = std::pair<int32_t, int32_t>;  // heap, code

inline std::vector<Report> g_reports;

inline int32_t ZORAPI RecordReport(int32_t heap, int32_t code, uint32_t) {
  g_reports.emplace_back(heap, code);
  return 0;
}

class EngineFixture : public ::testing::Test {
 protected:
  explicit EngineFixture(const char* arena_size = "64M") : arena_(arena_size) {}

  void SetUp() override {
    g_reports.clear();
    ZORSetOption(ZOR_OPTION_MESSAGES, 1);  // puts the defaults in place first
    static const ZORHandler handler = RecordReport;
    ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler);
  }

  void TearDown() override { ExpectAllSegmentsSound(); }

  static void ExpectAllSegmentsSound() {
    for (int heap = 0; heap < kHeapCount; ++heap) {
      ForEachSegment(heap, [&](uint32_t d) {
        const SegmentCheck c = CheckSegment(d);
        EXPECT_TRUE(c.ok) << "heap " << heap << ": " << c.problem;
        return true;
      });
    }
  }

  static std::vector<uint32_t> Segments(int heap) {
    std::vector<uint32_t> chain;
    ForEachSegment(heap, [&](uint32_t d) {
      chain.push_back(d);
      return true;
    });
    return chain;
  }

  static uint32_t FirstSegment(int heap) { return EntryFirstSegment(Heaps(), heap); }

  // The reports since the last call.
  static std::vector<Report> TakeReports() { return std::exchange(g_reports, {}); }

  static ZORLastError LastError() {
    ZORLastError r{0, 0};
    ZORGetLastError(&r);
    return r;
  }

  int32_t Create(uint32_t size = 4096, uint32_t attributes = HEAP_ATTR_GROW) {
    const int32_t heap = ZORCreateHeap(size, attributes);
    EXPECT_GE(heap, 2);
    return heap;
  }

  TestArena arena_;
};

}  // namespace zavozi95::test
