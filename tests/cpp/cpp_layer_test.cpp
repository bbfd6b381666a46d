// The C++ layer: heaps as objects, errors as exceptions, aligned objects, and
// standard containers whose nodes live in shared memory.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "shared_list_type.h"
#include "support/peer_process.h"
#include "support/test_arena.h"
#include "zavozi95.hpp"

namespace {

class CppLayer : public ::testing::Test {
 protected:
  void SetUp() override { ZORSetOption(ZOR_OPTION_MESSAGES, 0); }
  zavozi95::test::TestArena arena_;
};

TEST_F(CppLayer, AHeapIsDestroyedWithItsObjectAndMoves) {
  int32_t number = 0;
  {
    zor::Heap heap(4096);
    number = heap.number();
    EXPECT_GE(number, 2);
    zor::Heap moved = std::move(heap);
    EXPECT_EQ(moved.number(), number);
    EXPECT_EQ(heap.number(), -1);
  }
  zor::Heap again(4096);
  EXPECT_EQ(again.number(), number) << "the number was given back";
}

TEST_F(CppLayer, FailuresAreErrorsThatCarryTheCodeAndText) {
  zor::Heap heap(1024, 0);
  try {
    zor::Heap bad(0);
    FAIL() << "a heap of size 0 was made";
  } catch (const zor::Error& e) {
    EXPECT_EQ(e.code(), ZOR_ERR_INVALID_SIZE);
    EXPECT_NE(std::string(e.what()).find("Invalid size !"), std::string::npos) << e.what();
  }
  try {
    heap.allocate_bytes(2000);
    FAIL() << "a block larger than the segment size was made";
  } catch (const zor::Error& e) {
    EXPECT_EQ(e.operation(), static_cast<uint32_t>(ZOR_OP_ALLOC));
    EXPECT_EQ(e.code(), ZOR_ERR_INVALID_SIZE);
  }
}

TEST_F(CppLayer, ObjectsAreAlignedInsideTheirBlocks) {
  zor::Heap heap(4096);
  struct alignas(64) Wide {
    char bytes[64];
  };
  std::vector<void*> rooms;
  for (int i = 0; i < 20; ++i) {
    double* d = heap.allocate<double>(3);
    Wide* w = heap.allocate<Wide>();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % alignof(double), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
    memset(w, 0x77, sizeof *w);
    d[2] = 1.5;
    rooms.push_back(d);
    rooms.push_back(w);
  }
  for (void* p : rooms) heap.deallocate_aligned(p);
  uint32_t blocks = 1;
  ZORQuery(heap.number(), ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &blocks);
  EXPECT_EQ(blocks, 0u) << "every block was found again from its room";
}

TEST_F(CppLayer, FarPointersRoundTrip) {
  zor::Heap heap(4096);
  char* p = static_cast<char*>(heap.allocate_bytes(10));
  const zor::Far far = heap.to_far(p);
  EXPECT_EQ(heap.from_far(far), p);
  EXPECT_THROW(heap.to_far(reinterpret_cast<void*>(0x10)), zor::Error);
}

TEST_F(CppLayer, AContainerGrowsAcrossSegmentsAndAnotherProcessReadsIt) {
  zor::Heap heap(4096, HEAP_ATTR_GROW);
  SharedInts* list = new (heap.allocate<SharedInts>()) SharedInts(zor::HeapAllocator<int>(heap));
  long long sum = 0;
  for (int i = 1; i <= 5000; ++i) {
    list->push_back(i * 7);
    sum += i * 7;
  }
  uint32_t segments = 0;
  ZORQuery(heap.number(), ZOR_QUERY_HEAP_SEGMENTS, &segments);
  EXPECT_GT(segments, 10u);
  zavozi95::test::PeerProcess reader({ZOR_CPP_PEER_PATH, std::to_string(zor::to_flat(list))});
  EXPECT_EQ(reader.ReadLine(), "5000 " + std::to_string(sum));
  EXPECT_EQ(reader.Wait(), 0);
  list->~SharedInts();
  heap.deallocate(list);
}

TEST_F(CppLayer, AnAllocatorWhoseHeapIsFullThrowsBadAlloc) {
  zor::Heap heap(1024, 0);
  std::vector<int, zor::HeapAllocator<int>> v{zor::HeapAllocator<int>(heap)};
  EXPECT_THROW(
      {
        for (int i = 0; i < 10000; ++i) v.push_back(i);
      },
      std::bad_alloc);
  EXPECT_LE(v.size() * sizeof(int), 1024u);
}

}  // namespace
