// Threads, fork and exit: the exports serialised per process, fork while
// other threads are inside exports, a host that serialises its own calls
// while another thread loads a plug-in, blocks valid until the process has
// really finished, and exit() from a signal handler inside an export.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heap/segment_chain.h"
#include "pagelode/device.h"
#include "platform/export_lock.h"
#include "support/peer_process.h"
#include "support/segment_faults.h"
#include "support/stopped_holder.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

using Clock = std::chrono::steady_clock;

uint8_t* Bytes(ZORFlat p) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p)); }

double WorkSeconds() {
  const char* s = getenv("ZOR_THREAD_SECONDS");
  return s != nullptr ? atof(s) : 1.5;
}

struct Block {
  ZORFlat address;
  uint32_t size;
  uint8_t fill;
};

bool Holds(const Block& b) {
  const uint8_t* p = Bytes(b.address);
  for (uint32_t i = 0; i < b.size; ++i) {
    if (p[i] != b.fill) return false;
  }
  return true;
}

// Random allocations, reallocations and frees in `heap` until the deadline;
// every block is filled with a byte of its own and checked before it is
// given up. Answers the number of faults seen.
int Churn(int32_t heap, unsigned seed, Clock::time_point deadline) {
  std::mt19937 random(seed);
  std::vector<Block> live;
  int faults = 0;
  while (Clock::now() < deadline) {
    for (int burst = 0; burst < 64; ++burst) {
      const uint32_t pick = random() % 10;
      if (pick < 5 || live.empty()) {
        if (live.size() >= 200) continue;
        const uint32_t size = 1 + random() % 2000;
        const ZORFlat p = ZORAlloc(heap, size);
        if (p == 0) {
          ++faults;
          continue;
        }
        const uint8_t fill = static_cast<uint8_t>(random());
        memset(Bytes(p), fill, size);
        live.push_back({p, size, fill});
      } else if (pick < 7) {
        Block& b = live[random() % live.size()];
        if (!Holds(b)) ++faults;
        const uint32_t size = 1 + random() % 3000;
        const ZORFlat p = ZORReAlloc(random() % 2 ? -1 : heap, b.address, size);
        if (p == 0) {
          ++faults;
          continue;
        }
        const uint32_t kept = std::min(size, b.size);
        for (uint32_t i = 0; i < kept; ++i) faults += Bytes(p)[i] != b.fill;
        b.fill = static_cast<uint8_t>(random());
        memset(Bytes(p), b.fill, size);
        b = {p, size, b.fill};
      } else {
        const size_t k = random() % live.size();
        if (!Holds(live[k])) ++faults;
        if (ZORFree(random() % 2 ? -1 : heap, live[k].address) != 1) ++faults;
        live[k] = live.back();
        live.pop_back();
      }
    }
  }
  for (const Block& b : live) {
    if (!Holds(b) || ZORFree(heap, b.address) != 1) ++faults;
  }
  return faults;
}

constexpr int kThreads = 8;

TEST(Threads, EightThreadsOnOneHeapAndOnOneHeapEach) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  for (const bool shared_heap : {true, false}) {
    SCOPED_TRACE(shared_heap ? "one heap for all" : "one heap each");
    std::vector<int32_t> heaps;
    const int32_t common = ZORCreateHeap(16000, HEAP_ATTR_GROW);
    for (int t = 0; t < kThreads; ++t) heaps.push_back(shared_heap ? common : ZORCreateHeap(16000, HEAP_ATTR_GROW));
    for (int32_t h : heaps) ASSERT_GT(h, 1);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WorkSeconds()));
    std::atomic<int> faults{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] { faults += Churn(heaps[t], 100 + t, deadline); });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(faults.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
      if (shared_heap && t > 0) break;
      EXPECT_EQ(test::SegmentFaults(heaps[t]), 0);
      EXPECT_EQ(test::SegmentFaults(0), 0) << "the root heap's segment";
      uint32_t blocks = 1;
      ZORQuery(heaps[t], ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &blocks);
      EXPECT_EQ(blocks, 0u) << "every block was freed";
      EXPECT_EQ(ZORDestroyHeap(heaps[t]), 1);
    }
    if (!shared_heap) {
      EXPECT_EQ(ZORDestroyHeap(common), 1);
    }
  }
  EXPECT_TRUE(ExportLockIsShared());
}

// The first caller is inside an export (in its error handler) when a second
// thread makes its first call: the second waits until the first has left,
// and from then on the process takes the mutex.
std::atomic<bool> g_second_returned{false};
std::atomic<bool> g_second_returned_too_early{false};
std::thread g_second;

int32_t HandlerThatStartsASecondCaller(int32_t, int32_t, uint32_t) {
  if (g_second.joinable()) return 0;
  g_second = std::thread([] {
    ZORVersion();
    g_second_returned.store(true);
  });
  timespec wait{0, 200000000};
  nanosleep(&wait, nullptr);
  g_second_returned_too_early.store(g_second_returned.load());
  return 0;
}

TEST(Threads, ASecondThreadWaitsUntilTheFirstHasLeftItsExport) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 1);  // the defaults first: they drop an earlier handler
  ASSERT_FALSE(ExportLockIsShared()) << "only this thread has called";
  const ZORHandler handler = HandlerThatStartsASecondCaller;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  const int32_t heap = ZORCreateHeap(4000, HEAP_ATTR_GROW);
  EXPECT_EQ(ZORAlloc(heap, 70000), 0u);  // refused: the handler runs inside the export
  g_second.join();
  EXPECT_FALSE(g_second_returned_too_early.load()) << "the second thread ran while the first was inside";
  EXPECT_TRUE(g_second_returned.load());
  EXPECT_TRUE(ExportLockIsShared());
  EXPECT_EQ(ZORDestroyHeap(heap), 1);
}

// An export that calls exports, and a handler that calls exports, from
// threads that run at the same time: the inner calls never wait for the
// lock their own thread holds.
std::atomic<int> g_handler_calls{0};

int32_t HandlerThatCallsBack(int32_t, int32_t, uint32_t) {
  ZORLastError e{};
  ZORGetLastError(&e);
  uint32_t segments = 0;
  ZORQuery(-1, ZOR_QUERY_SEGMENTS, &segments);
  g_handler_calls += 1;
  return 0;
}

TEST(Threads, InnerCallsAndHandlersDoNotWaitForTheirOwnThread) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 1);  // the defaults first: they drop an earlier handler
  const ZORHandler handler = HandlerThatCallsBack;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  const int32_t heap = ZORCreateHeap(4000, HEAP_ATTR_GROW);
  std::vector<std::thread> workers;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ZORFlat p = ZORAlloc(heap, 100);
        p = ZORReAlloc(-1, p, 3000);
        ZORFree(-1, p);
        ZORAlloc(heap, 70000);  // refused: reported to the handler
      }
      done += 1;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(g_handler_calls.load(), 4 * 2000);
  EXPECT_EQ(ExportLockDepth(), 0u);
}

// Forks many times while other threads are inside exports; each child
// makes a heap of its own and ends within its bound.
TEST(Threads, ForkWhileOtherThreadsAreInsideExports) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      const int32_t heap = ZORCreateHeap(8000, HEAP_ATTR_GROW);
      std::mt19937 random(t);
      while (!stop.load()) {
        const ZORFlat p = ZORAlloc(heap, 1 + random() % 4000);
        const ZORFlat q = ZORAlloc(HEAP_ID_PAGES, 100);  // a request of the device
        ZORFree(-1, p);
        ZORFree(HEAP_ID_PAGES, q);
      }
    });
  }
  int failed = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      const int32_t heap = ZORCreateHeap(4000, HEAP_ATTR_GROW);
      const ZORFlat p = ZORAlloc(heap, 500);
      if (heap <= 1 || p == 0) _exit(1);
      memset(Bytes(p), 0x5A, 500);
      _exit(ZORFree(heap, p) == 1 && ZORDestroyHeap(heap) == 1 ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      ADD_FAILURE() << "child " << round << " ended with status " << status;
    }
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed, 0);
}

// A handler that forks: the child returns through the export it forked in,
// then a thread the child starts calls the library.
std::atomic<bool> g_forked_child{false};
pid_t g_fork_pid = -1;

int32_t ForkingHandler(int32_t, int32_t, uint32_t) {
  g_fork_pid = fork();
  if (g_fork_pid == 0) g_forked_child.store(true);
  return 1;
}

TEST(Threads, AChildForkedInsideAHandlerServesItsLaterThreads) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 1);  // the defaults first: they drop an earlier handler
  std::thread([] { ZORVersion(); }).join();  // a second thread has called: the lock is the mutex now
  ASSERT_TRUE(ExportLockIsShared());
  const ZORHandler handler = ForkingHandler;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  const int32_t heap = ZORCreateHeap(4000, HEAP_ATTR_GROW);
  ASSERT_GT(heap, 0);
  EXPECT_EQ(ZORAlloc(heap, 70000), 0u);  // refused: reported to the handler, which forks
  if (g_forked_child.load()) {
    alarm(10);  // a thread that waits for a lock nobody in the child holds ends here
    bool served = false;
    std::thread later([&] {
      const int32_t own = ZORCreateHeap(4000, HEAP_ATTR_GROW);
      served = own > 0 && ZORAlloc(own, 100) != 0;
    });
    later.join();
    const bool first_served = ZORAlloc(ZORCreateHeap(4000, HEAP_ATTR_GROW), 100) != 0;
    _exit(served && first_served ? 0 : 1);
  }
  ASSERT_GT(g_fork_pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(g_fork_pid, &status, 0), g_fork_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(ExportLockDepth(), 0u);
  EXPECT_NE(ZORAlloc(heap, 100), 0u) << "the parent goes on";
}

std::vector<std::string> Lines(test::PeerProcess& peer) {
  std::vector<std::string> lines;
  for (std::string line = peer.ReadLine(10000); !line.empty(); line = peer.ReadLine(10000)) lines.push_back(line);
  return lines;
}

void ExpectTheWholeText(const std::vector<std::string>& lines) {
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    char want[80];
    snprintf(want, sizeof want, "line %03d of the text that waits in the buffer", i);
    EXPECT_EQ(lines[i], want);
  }
}

TEST(Exit, ABlockUsedAsStdoutsBufferArrivesWhole) {
  test::PeerProcess linked({ZOR_THREADS_PEER_PATH, "stdout-buffer"});
  ExpectTheWholeText(Lines(linked));
  EXPECT_EQ(linked.Wait(), 0);

  test::PeerProcess loaded({ZOR_LOADER_PEER_PATH, "stdout-buffer", ZOR_PUBLIC_LIBRARY_PATH});
  ExpectTheWholeText(Lines(loaded));
  EXPECT_EQ(loaded.Wait(), 0);
}

// A process linked with the library that never calls it is a reader: its
// exit is no unload, and the arena stays mapped for stdio's final flush.
TEST(Exit, AReaderThatNeverCalledKeepsTheArenaUntilItsLastFlush) {
  test::TestArena arena;
  const int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW);
  const ZORFlat block = ZORAlloc(heap, 8192);
  ASSERT_NE(block, 0u);
  test::PeerProcess reader({ZOR_THREADS_PEER_PATH, "reader-buffer", std::to_string(block)});
  ExpectTheWholeText(Lines(reader));
  EXPECT_EQ(reader.Wait(), 0);
}

uint32_t RegionsOf(pid_t pid) {
  pagelode::ArenaView view;
  if (!pagelode::DescribeArena(&view)) return 9999;
  uint32_t n = 0;
  for (const auto& r : view.regions) n += r.owner.pid == pid;
  return n;
}

TEST(Exit, DlcloseInALivingProcessGivesTheRegionsBackAtOnce) {
  test::PeerProcess peer({ZOR_LOADER_PEER_PATH, "dlclose", ZOR_PUBLIC_LIBRARY_PATH});
  const std::string allocated = peer.ReadLine();
  ASSERT_EQ(allocated.rfind("allocated ", 0), 0u) << allocated;
  EXPECT_NE(allocated, "allocated 0");
  EXPECT_EQ(peer.ReadLine(), "closed");
  EXPECT_EQ(RegionsOf(peer.pid()), 0u) << "the peer still runs and holds nothing";
  peer.Kill();
  peer.Wait();
}

// Owner slots of the arena still marked in use.
uint32_t SlotsMarkedInUse() {
  const pagelode::Arena* arena = pagelode::OpenArena();
  if (arena == nullptr) return 9999;
  uint32_t n = 0;
  for (uint32_t i = 0; i < pagelode::kOwnerSlots; ++i) n += __atomic_load_n(&arena->owners[i].in_use, __ATOMIC_ACQUIRE);
  return n;
}

// Every unload ends what the library made in the process, so that the next
// load starts afresh: no descriptor, mapping, region or owner slot is left,
// not even by a thread that called the library and is still alive.
TEST(Exit, HundredLoadsAndUnloadsInOneProcessLeaveNothingBehind) {
  test::TestArena arena;
  ASSERT_EQ(ZORCreateHeap(4000, 0) > 0, true);  // the arena exists, with this process's slot
  const uint32_t slots_before = SlotsMarkedInUse();
  test::PeerProcess peer({ZOR_LOADER_PEER_PATH, "cycles", ZOR_PUBLIC_LIBRARY_PATH});
  EXPECT_EQ(peer.ReadLine(120000), "failed 0 descriptors 0 low mappings 0 library mappings 0");
  pagelode::ReclaimRegionsOfDeadProcesses();  // the prompt sweep, as any request makes it
  EXPECT_EQ(RegionsOf(peer.pid()), 0u) << "the thread that is still alive kept none either";
  const std::vector<int32_t> owners = pagelode::RunningOwners();
  EXPECT_EQ(std::count(owners.begin(), owners.end(), peer.pid()), 0) << "no owner slot is held";
  EXPECT_LE(SlotsMarkedInUse(), slots_before + 1) << "a slot whose thread still runs may wait for its end";
  peer.Kill();
  peer.Wait();
}

// A thread that ends inside exit(), after the library's destructor, gives
// nothing back: a later destructor still reads its block.
TEST(Exit, AThreadEndingInsideExitLeavesTheBlocksInPlace) {
  test::PeerProcess peer(
      {ZOR_LOADER_PEER_PATH, "thread-ends-in-exit", ZOR_PUBLIC_LIBRARY_PATH, ZOR_DESTRUCTOR_FIXTURE_PATH});
  EXPECT_EQ(peer.ReadLine(10000), "block intact");
  EXPECT_EQ(peer.Wait(10000), 0);
}

TEST(Exit, ExitFromASignalHandlerInsideAnExportStallsNoOne) {
  test::TestArena arena;
  test::PeerProcess peer = test::PeerThatPausesInsideTheLock({ZOR_THREADS_PEER_PATH, "exit-in-signal"}, "20000");
  ASSERT_EQ(peer.ReadLine(), "ready");
  // Stopped inside the arena's lock, the signal waits there for it: the
  // handler runs inside the export, however late the peer is scheduled.
  const pagelode::Arena* mapped = pagelode::OpenArena();
  ASSERT_NE(mapped, nullptr) << pagelode::DeviceFailure();
  ASSERT_TRUE(test::StopInsideTheArenaLock(peer, *mapped)) << "the peer is stopped inside the lock";
  peer.Kill(SIGTERM);
  peer.Kill(SIGCONT);
  // Bounds well past the lock's default wait (10 s), so that under load a
  // lock left held shows as "failed", never as a line that came late.
  EXPECT_EQ(peer.Wait(20000), 7) << "exit() from the handler ends the process";
  test::PeerProcess second({ZOR_THREADS_PEER_PATH, "alloc"});
  EXPECT_EQ(second.ReadLine(20000), "allocated") << "another process allocates afterwards";
  EXPECT_EQ(second.Wait(20000), 0);
}

TEST(Threads, AHostThatSerialisesItsCallsNeverWaitsForALoadingPlugin) {
  test::PeerProcess peer({ZOR_LOADER_PEER_PATH, "first-call", ZOR_PUBLIC_LIBRARY_PATH, ZOR_CONSTRUCTOR_FIXTURE_PATH});
  EXPECT_EQ(peer.ReadLine(10000), "no deadlock");
  EXPECT_EQ(peer.Wait(10000), 0);
}

// A user's threaded C program linked with the library, run with the
// sanitizer's options as a user has them (none): in the ThreadSanitizer
// tree it is built with -fsanitize=thread and must end without a report.
TEST(Threads, AUsersThreadedProgramRunsCleanUnderItsOwnSanitizer) {
  test::TestArena arena;
  const char* saved = getenv("TSAN_OPTIONS");
  const std::string options = saved != nullptr ? saved : "";
  unsetenv("TSAN_OPTIONS");
  test::PeerProcess program({ZOR_USER_PROGRAM_PATH});
  if (saved != nullptr) setenv("TSAN_OPTIONS", options.c_str(), 1);
  EXPECT_EQ(program.ReadLine(60000), "clean");
  EXPECT_EQ(program.Wait(60000), 0) << "66 is a report of the sanitizer";
}

// The same calls give the same results, addresses and codes with the lock
// on and off (each run in a fresh arena of its own).
TEST(Threads, TheLockChangesNoResult) {
  std::string digests[2];
  for (int on = 0; on < 2; ++on) {
    const std::string name = "/zor-test-seq" + std::to_string(on) + "-" + std::to_string(getpid());
    setenv("PAGELODE_ARENA", name.c_str(), 1);
    test::PeerProcess peer({ZOR_THREADS_PEER_PATH, "sequence", on ? "on" : "off"});
    digests[on] = peer.ReadLine();
    EXPECT_EQ(peer.Wait(), 0);
    shm_unlink(name.c_str());
  }
  EXPECT_EQ(digests[0].rfind("digest ", 0), 0u) << digests[0];
  EXPECT_EQ(digests[0], digests[1]);
}

}  // namespace
}  // namespace zavozi95
