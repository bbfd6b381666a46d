// Threads on heaps of their own get what one thread would: each of several
// threads runs a fixed script of calls on its own heap, all at once; then
// every script is replayed on a fresh heap by one thread, one script after
// the other. Every result (an address as its offset within its segment, by
// its far pointer), every error and every segment's bytes must come out the
// same for each heap, whatever the other threads did meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/engine_state.h"
#include "heap/format.h"
#include "heap/segment_chain.h"
#include "platform/address.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

constexpr int kHeaps = 4;
constexpr uint32_t kSteps = 3000;

// A block's place as a caller of another run can compare it: its offset in
// the region its far pointer names.
uint32_t Place(int32_t heap, ZORFlat p) { return p == 0 ? 0 : (ZORFlatToFar(heap, p) & 0xFFFF) + 1; }

// The script of `seed` on `heap`, each call and its outcome one line.
std::vector<std::string> RunScript(int32_t heap, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> lines;
  std::vector<ZORFlat> live;
  ZORLastError error{};
  const auto note = [&](const char* call, uint32_t size, uint32_t place) {
    ZORGetLastError(&error);
    lines.push_back(std::string(call) + " " + std::to_string(size) + " -> " + std::to_string(place) + " err " +
                    std::to_string(error.last_error));
  };
  for (uint32_t i = 0; i < kSteps; ++i) {
    const uint32_t what = random() % 10;
    const uint32_t size = 16 + random() % 1500;
    if (what < 5 || live.empty()) {
      const ZORFlat p = ZORAlloc(heap, size);
      note("alloc", size, Place(heap, p));
      if (p != 0) {
        memset(FlatToPointer(p), static_cast<int>(i & 0xFF), size);
        live.push_back(p);
      }
    } else if (what < 9) {
      const size_t k = random() % live.size();
      // By the heap's number or by -1, which must find this thread's heap.
      const int32_t by = what == 8 ? -1 : heap;
      note("free", 0, static_cast<uint32_t>(ZORFree(by, live[k])));
      live[k] = live.back();
      live.pop_back();
    } else {
      const size_t k = random() % live.size();
      const ZORFlat p = ZORReAlloc(heap, live[k], size);
      note("realloc", size, Place(heap, p));
      if (p != 0) live[k] = p;
    }
  }
  return lines;
}

// Every segment of the heap in chain order: its size and its bytes.
std::vector<std::string> Segments(int32_t heap) {
  std::vector<std::string> segments;
  ForEachSegment(heap, [&](uint32_t d) {
    const uint32_t bytes = UnitsToBytes(DescSizeUnits(d));
    segments.push_back(std::to_string(bytes) + ":" +
                       std::string(reinterpret_cast<const char*>(BytesAt(DescBase(d))), bytes));
    return true;
  });
  return segments;
}

TEST(Threads, OnHeapsOfTheirOwnEachHeapComesOutAsWhenOneThreadRanItsCalls) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  std::vector<int32_t> heaps;
  for (int h = 0; h < kHeaps; ++h) {
    heaps.push_back(ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST));
    ASSERT_GT(heaps.back(), 1);
  }
  std::vector<std::vector<std::string>> together(kHeaps), alone(kHeaps);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int h = 0; h < kHeaps; ++h) {
    threads.emplace_back([&, h] {
      // All at once, so that their calls interleave.
      ready.fetch_add(1);
      while (ready.load() != kHeaps) std::this_thread::yield();
      together[h] = RunScript(heaps[h], 100 + h);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::vector<std::string>> segments_together(kHeaps);
  for (int h = 0; h < kHeaps; ++h) {
    segments_together[h] = Segments(heaps[h]);
    ASSERT_EQ(ZORDestroyHeap(heaps[h]), 1);
  }

  for (int h = 0; h < kHeaps; ++h) {
    const int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST);
    ASSERT_GT(heap, 1);
    alone[h] = RunScript(heap, 100 + h);
    const std::vector<std::string> segments_alone = Segments(heap);
    ASSERT_EQ(ZORDestroyHeap(heap), 1);
    ASSERT_EQ(together[h].size(), alone[h].size());
    for (size_t i = 0; i < alone[h].size(); ++i) {
      ASSERT_EQ(together[h][i], alone[h][i]) << "heap " << h << ", call " << i;
    }
    ASSERT_EQ(segments_together[h].size(), segments_alone.size()) << "heap " << h;
    for (size_t s = 0; s < segments_alone.size(); ++s) {
      EXPECT_TRUE(segments_together[h][s] == segments_alone[s]) << "heap " << h << ", segment " << s << " differs";
    }
  }
}

}  // namespace
}  // namespace zavozi95
