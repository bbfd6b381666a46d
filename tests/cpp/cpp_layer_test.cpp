// The C++ layer: heaps as objects, errors as exceptions, aligned objects,
// standard containers in shared memory read by another process and found by
// name, and the name directory itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>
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

// zor::Error reads the texts from the same table as the library's reports:
// the text a report shows against a user heap, code by code.
TEST(CppError, TellsEachCodeWithTheTextTheLibraryShowsForAUserHeap) {
  const struct {
    std::int32_t code;
    const char* text;
  } cases[] = {{1, "Heap Table is FULL !"},
               {2, "Global memory allocation fails !"},
               {5, "Heap node (this) is overwritten !"},
               {12, "(Out of memory?) Fail to expand user heap !"},
               {19, "Invalid heap attributes specification !"},
               {20, "ZOR detects error !"},
               {32769, "This function is avalable in debug mode only !"}};
  for (const auto& c : cases) {
    const std::string what = zor::Error(ZOR_OP_ALLOC, c.code).what();
    EXPECT_EQ(what, std::string("zavozi95: ") + c.text + " (operation 8, error " + std::to_string(c.code) + ")");
  }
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
  heap.allocate_bytes(900);
  try {
    heap.allocate_bytes(900);  // fits a segment, but the heap may not grow
    FAIL() << "a heap without HEAP_ATTR_GROW grew";
  } catch (const zor::Error& e) {
    EXPECT_EQ(e.operation(), static_cast<uint32_t>(ZOR_OP_ALLOC));
    EXPECT_EQ(e.code(), ZOR_ERR_OUT_OF_SPACE);
  }
}

// An arena that cannot be used is a zor::Error with the engine's own code,
// not "failed without an error code".
TEST_F(CppLayer, AnArenaThatCannotBeUsedIsAnErrorWithTheEnginesCode) {
  const int fd = shm_open(arena_.name().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0) << "another size than the 64M this process asks for";
  close(fd);
  try {
    zor::Heap heap(4096);
    FAIL() << "a heap was made without an arena";
  } catch (const zor::Error& e) {
    EXPECT_EQ(e.operation(), static_cast<uint32_t>(ZOR_OP_MODE));
    EXPECT_EQ(e.code(), ZOR_ERR_ENGINE_START);
    EXPECT_NE(std::string(e.what()).find("Fail to start ZOR engine !"), std::string::npos) << e.what();
  }
}

// The C interface keeps only the low 16 bits of a segment size (100 000
// would become 34 464 bytes); the C++ layer refuses what it cannot make.
TEST_F(CppLayer, SegmentSizesTheInterfaceWouldChangeAreRefused) {
  for (uint32_t size : {65281u, 65536u, 100000u, 0x10000u + 4096u}) {
    try {
      zor::Heap heap(size);
      FAIL() << size << " bytes made heap " << heap.number();
    } catch (const zor::Error& e) {
      EXPECT_NE(std::string(e.what()).find("at most 65280 bytes"), std::string::npos) << e.what();
    }
  }
  zor::Heap largest(65280);
  EXPECT_EQ(zorx_largest_block(largest.number()), 65276u);
  EXPECT_NE(largest.allocate_bytes(65276), nullptr) << "the largest block fills one segment";
}

TEST_F(CppLayer, SizeArithmeticNeverWraps) {
  zor::Heap heap(4096);
  EXPECT_THROW(heap.allocate<uint64_t>((size_t{1} << 61) + 1), zor::Error) << "2^61 + 1 objects of 8 bytes";
  EXPECT_THROW(heap.allocate_aligned(SIZE_MAX - 3, 8), zor::Error);
  EXPECT_THROW(heap.allocate_bytes(size_t{UINT32_MAX} + 1), zor::Error);
  zor::HeapAllocator<uint64_t> allocator(heap);
  EXPECT_THROW(allocator.allocate((size_t{1} << 61) + 1), std::bad_alloc);
  uint32_t blocks = 1;
  ZORQuery(heap.number(), ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &blocks);
  EXPECT_EQ(blocks, 0u) << "no short block was handed out";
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

// Past what one segment holds, blocks are page blocks of their own, freed
// through their channel: an aligned 1 MiB array and a raw block alike.
TEST_F(CppLayer, BlocksLargerThanASegmentArePageBlocks) {
  zor::Heap heap(4096);
  auto* big = heap.allocate<uint64_t>(1 << 17);
  void* raw = heap.allocate_bytes(5000);
  void* small = heap.allocate_bytes(100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % alignof(uint64_t), 0u);
  big[(1 << 17) - 1] = 7;
  EXPECT_EQ(zorx_heap_of(zor::to_flat(big)), HEAP_ID_PAGES);
  EXPECT_EQ(zorx_heap_of(zor::to_flat(raw)), HEAP_ID_PAGES);
  EXPECT_EQ(zorx_heap_of(zor::to_flat(small)), heap.number());
  const long long held = arena_.AllocatedBytes();
  heap.deallocate(big);
  heap.deallocate_bytes(raw);
  EXPECT_LE(arena_.AllocatedBytes(), held - (1 << 20)) << "the page blocks went back";
  EXPECT_EQ(zorx_heap_of(zor::to_flat(big)), -1);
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
  SharedInts* list = heap.construct<SharedInts>(zor::HeapAllocator<int>(heap));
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
  heap.destroy(list);
}

// The program a user writes first: a vector far past one segment, a list
// and a map, built in one process and found by name in a separately started
// one, which reads them in place and is refused, with a clear text, when it
// tries to grow them.
TEST_F(CppLayer, SharedContainersAreFoundByNameReadElsewhereAndGuardedAgainstForeignWrites) {
  zor::Heap heap(65000);
  const std::string name = "containers-" + std::to_string(getpid());
  auto* shared = heap.construct_named<SharedContainers>(name.c_str(), heap);
  long long vector_sum = 0, list_sum = 0, map_sum = 0;
  for (int i = 0; i < 200000; ++i) {
    shared->vector.push_back(i);
    vector_sum += i;
  }
  shared->vector.shrink_to_fit();
  for (int i = 0; i < 3000; ++i) {
    shared->list.push_back(3 * i);
    list_sum += 3 * i;
    shared->map.emplace(i, 5LL * i);
    map_sum += 5LL * i;
  }
  EXPECT_EQ(zorx_heap_of(zor::to_flat(shared->vector.data())), HEAP_ID_PAGES);

  zavozi95::test::PeerProcess reader({ZOR_CPP_PEER_PATH, "read", name});
  EXPECT_EQ(reader.ReadLine(), "200000 " + std::to_string(vector_sum));
  EXPECT_EQ(reader.ReadLine(), "3000 " + std::to_string(list_sum));
  EXPECT_EQ(reader.ReadLine(), "3000 " + std::to_string(map_sum));
  EXPECT_EQ(reader.Wait(), 0);

  zavozi95::test::PeerProcess writer({ZOR_CPP_PEER_PATH, "write", name});
  for (const char* container : {"vector", "list", "map"}) {
    const std::string line = writer.ReadLine();
    EXPECT_EQ(line.rfind("refused: zavozi95: this container lies in a block of another process", 0), 0u)
        << container << ": " << line;
  }
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(shared->vector.size(), 200000u);
  EXPECT_EQ(shared->list.size(), 3000u);
  EXPECT_EQ(shared->map.size(), 3000u) << "nothing changed";

  // A copy of the allocator outside the container (the temporaries of a
  // copy or of shrink_to_fit) must not allocate in the other process's heap
  // of the same number, nor hand the vector a buffer of that process.
  shared->vector.reserve(250000);
  const int* data = shared->vector.data();
  zavozi95::test::PeerProcess shrinker({ZOR_CPP_PEER_PATH, "shrink", name});
  EXPECT_EQ(shrinker.ReadLine(), "refused 250000 250000");
  EXPECT_EQ(shrinker.Wait(), 0);
  EXPECT_EQ(shared->vector.data(), data);
  zor::Heap after(4096);  // a request, so that the ended peer's regions go back
  after.allocate_bytes(16);
  long long sum_after = 0;
  for (const int v : shared->vector) sum_after += v;
  EXPECT_EQ(sum_after, vector_sum);

  shared->vector.push_back(1);  // the owner still grows them
  heap.destroy_named(name.c_str(), shared);
  EXPECT_EQ(zorx_find(name.c_str()), 0u);
  uint32_t blocks = 1;
  ZORQuery(heap.number(), ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &blocks);
  EXPECT_EQ(blocks, 0u);
}

TEST_F(CppLayer, AnAllocatorOfAHeapThisProcessDoesNotHoldIsRefused) {
  std::vector<int, zor::HeapAllocator<int>> v{zor::HeapAllocator<int>(77)};
  try {
    v.push_back(1);
    FAIL() << "allocated in a heap this process does not hold";
  } catch (const zor::Error& e) {
    EXPECT_NE(std::string(e.what()).find("heap 77 is no heap of this process"), std::string::npos) << e.what();
  }
}

TEST_F(CppLayer, AnAllocatorWhoseHeapIsFullThrowsBadAlloc) {
  zor::Heap heap(1024, 0);
  std::vector<int, zor::HeapAllocator<int>> v{zor::HeapAllocator<int>(heap)};
  EXPECT_NO_THROW(v.reserve(100000)) << "past one segment: a page block";
  v.clear();
  v.shrink_to_fit();
  std::list<int, zor::HeapAllocator<int>> l{zor::HeapAllocator<int>(heap)};
  EXPECT_THROW(
      {
        for (int i = 0; i < 10000; ++i) l.push_back(i);
      },
      std::bad_alloc);
}

// One process's heaps hold 953 segments; a map of a million keys needs more,
// and goes on in page blocks, which another process reads in place.
TEST(CppLayerReach, AMapOfAMillionKeysGoesPastTheSegmentsOfOneProcess) {
  zavozi95::test::TestArena arena("256M");
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  struct Value {
    std::uint64_t number;
    std::uint64_t check;
  };
  using Map = std::map<std::uint64_t, Value, std::less<std::uint64_t>,
                       zor::HeapAllocator<std::pair<const std::uint64_t, Value>>>;
  constexpr std::uint32_t kKeys = 1000000;
  zor::Heap heap(65000);
  {
    Map map{zor::HeapAllocator<Map::value_type>(heap)};
    for (std::uint32_t k = 0; k < kKeys; ++k) map.emplace(k * 7, Value{k, ~std::uint64_t{k}});
    ASSERT_EQ(map.size(), kKeys);
    EXPECT_EQ(zorx_heap_of(zor::to_flat(&*map.find(0))), heap.number());
    EXPECT_EQ(zorx_heap_of(zor::to_flat(&*map.find((kKeys - 1) * 7))), HEAP_ID_PAGES) << "past the heap's reach";
    for (std::uint32_t k = 0; k < kKeys; k += 2) map.erase(k * 7);  // both kinds of block go back
    for (std::uint32_t k = 0; k < kKeys; k += 2) map.emplace(k * 7, Value{k, ~std::uint64_t{k}});  // taken again
    std::uint64_t sum = 0;
    std::uint32_t expected = 0;
    bool in_order = true;
    for (const auto& [key, value] : map) {
      in_order = in_order && key == expected * 7 && value.number == expected && value.check == ~value.number;
      ++expected;
      sum += value.number;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(sum, std::uint64_t{kKeys} * (kKeys - 1) / 2);
  }
  uint32_t blocks = 1;
  ZORQuery(heap.number(), ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &blocks);
  EXPECT_EQ(blocks, 0u) << "every node in the heap was freed";
}

// A forked child starts with heaps of its own, numbered afresh: the parent's
// pool past the reach is not its pool, even for a heap of the same number.
TEST(CppLayerReach, AForkedChildNeverServesItsHeapFromItsParentsPool) {
  zavozi95::test::TestArena arena("128M");
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  zor::Heap heap(65000);
  std::list<std::uint64_t, zor::HeapAllocator<std::uint64_t>> list{zor::HeapAllocator<std::uint64_t>(heap)};
  while (list.empty() || zorx_heap_of(zor::to_flat(&list.back())) != HEAP_ID_PAGES) list.push_back(list.size());
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    zor::Heap own(65000);
    std::list<int, zor::HeapAllocator<int>> mine{zor::HeapAllocator<int>(own)};
    for (int i = 0; i < 1000; ++i) mine.push_back(i);
    int foreign = 0;
    for (const int& v : mine) foreign += zorx_holder(zor::to_flat(&v)) != ZORX_HELD_HERE;
    _exit(own.number() == heap.number() && foreign == 0 ? 0 : 1 + (own.number() != heap.number()));
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child's nodes lay in its parent's page blocks; 2: another number";
  EXPECT_EQ(list.back() + 1, list.size());
}

// Past the heap's reach and with the arena full, the allocator says which
// limit was met and what to change.
TEST(CppLayerReach, AFullArenaPastTheHeapsReachIsToldWithTheLimitAndTheWayPastIt) {
  zavozi95::test::TestArena arena("72M");
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  zor::Heap heap(65000);
  std::list<std::uint64_t, zor::HeapAllocator<std::uint64_t>> list{zor::HeapAllocator<std::uint64_t>(heap)};
  try {
    for (std::uint64_t i = 0;; ++i) list.push_back(i);
  } catch (const std::bad_alloc& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("953 segments of 65024 bytes"), std::string::npos) << what;
    EXPECT_NE(what.find("PAGELODE_SIZE"), std::string::npos) << what;
  }
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(zorx_heap_of(zor::to_flat(&list.back())), HEAP_ID_PAGES) << "the list went past the heap's reach first";
  EXPECT_EQ(list.back() + 1, list.size()) << "nothing was lost on the way";
}

// Names: what a name may be, who may take and withdraw it.
TEST_F(CppLayer, NamesFollowTheirRules) {
  zor::Heap heap(4096);
  char* block = static_cast<char*>(heap.allocate_bytes(64));
  const zor::Flat at = zor::to_flat(block);
  const std::string longest(63, 'n');
  const std::string too_long(64, 'n');
  int on_stack = 0;
  struct Case {
    const char* name;
    zor::Flat address;
    int32_t result;
  } cases[] = {
      {nullptr, at, ZORX_BAD_NAME},
      {"", at, ZORX_BAD_NAME},
      {"tab\there", at, ZORX_BAD_NAME},
      {"not-mine", zor::to_flat(&on_stack), ZORX_NOT_YOUR_BLOCK},
      {"not-mine", 0x10, ZORX_NOT_YOUR_BLOCK},
      {"with blanks and ~!", at, ZORX_DONE},
      {longest.c_str(), at, ZORX_DONE},
      {too_long.c_str(), at, ZORX_BAD_NAME},
      {"with blanks and ~!", at + 1, ZORX_NAME_TAKEN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorx_publish(c.name, c.address), c.result) << (c.name != nullptr ? c.name : "(null)");
  }
  EXPECT_EQ(zorx_find("with blanks and ~!"), at);
  EXPECT_EQ(zorx_find(longest.c_str()), at);
  EXPECT_EQ(zorx_find("never published"), 0u);
  EXPECT_EQ(zorx_find(nullptr), 0u);

  zavozi95::test::PeerProcess other({ZOR_CPP_PEER_PATH, "withdraw", longest});
  EXPECT_EQ(other.ReadLine(), std::to_string(ZORX_NOT_YOUR_NAME));
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_TRUE(zor::withdraw(longest.c_str()));
  EXPECT_FALSE(zor::withdraw(longest.c_str()));
  EXPECT_EQ(zorx_find(longest.c_str()), 0u);
  try {
    zor::publish("", block);
    FAIL();
  } catch (const zor::Error& e) {
    EXPECT_NE(std::string(e.what()).find("1 to 63 printable ASCII characters"), std::string::npos) << e.what();
  }

  // A name never outlives the region its address lies in.
  void* page_block = heap.allocate_bytes(10000);
  zor::publish("page block", page_block);
  heap.deallocate_bytes(page_block);
  EXPECT_EQ(zorx_find("page block"), 0u);
}

// Another process publishes; this one finds it by name, loses it when that
// process dies, and the reclamation drops the entry so the name is free.
TEST_F(CppLayer, ANamePublishedElsewhereIsFoundAndGoesWithItsOwner) {
  zavozi95::test::PeerProcess owner({ZOR_CPP_PEER_PATH, "publish", "greeting", "hello from the owner"});
  const std::string line = owner.ReadLine();
  ASSERT_FALSE(line.empty());
  const zor::Flat at = zorx_find("greeting");
  EXPECT_EQ(std::to_string(at), line);
  ASSERT_NE(at, 0u);
  EXPECT_STREQ(zor::to_pointer<const char>(at), "hello from the owner");
  EXPECT_EQ(zorx_withdraw("greeting"), ZORX_NOT_YOUR_NAME);
  zor::Heap heap(4096);
  char* mine = static_cast<char*>(heap.allocate_bytes(8));
  EXPECT_EQ(zorx_publish("greeting", zor::to_flat(mine)), ZORX_NAME_TAKEN);

  owner.Kill();
  owner.Wait();
  EXPECT_EQ(zorx_find("greeting"), 0u) << "the owner has ended";
  EXPECT_EQ(zorx_publish("greeting", zor::to_flat(mine)), ZORX_DONE) << "an ended owner's name is taken over";
  EXPECT_EQ(zorx_find("greeting"), zor::to_flat(mine));
}

}  // namespace
