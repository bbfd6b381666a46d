// A thread interrupted inside an export by a signal whose handler calls the
// library: the handler's call is refused, the interrupted call goes on, and
// the heap the two share stays whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pagelode/arena.h"
#include "pagelode/device.h"
#include "support/peer_process.h"
#include "support/segment_faults.h"
#include "support/stderr_capture.h"
#include "support/stopped_holder.h"
#include "support/test_alarm.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

uint8_t* Bytes(ZORFlat p) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p)); }

bool Painted(ZORFlat p, uint32_t size, uint8_t fill) {
  for (uint32_t i = 0; i < size; ++i) {
    if (Bytes(p)[i] != fill) return false;
  }
  return true;
}

// What the timer's handler keeps: a ring of its own blocks, each painted
// with a byte of its own, so that a block handed out twice shows.
struct HandlerBlock {
  ZORFlat address;
  uint32_t size;
  uint8_t fill;
};
constexpr int kHandlerBlocks = 16;
HandlerBlock g_ring[kHandlerBlocks];
int32_t g_heap = 0;
std::atomic<uint32_t> g_signals{0}, g_served{0}, g_refused{0}, g_faults{0};
std::atomic<uint32_t> g_refusals_told{0}, g_other_reports{0};

void OnTimer(int) {
  const int saved_errno = errno;
  const uint32_t n = g_signals.fetch_add(1);
  HandlerBlock& slot = g_ring[n % kHandlerBlocks];
  const uint32_t size = 1 + (n * 37) % 700;
  const ZORFlat p = ZORAlloc(g_heap, size);
  if (p == 0) {
    g_refused += 1;
  } else {
    if (slot.address != 0) {
      if (!Painted(slot.address, slot.size, slot.fill)) g_faults += 1;
      if (ZORFree(g_heap, slot.address) != 1) g_faults += 1;
    }
    slot = {p, size, static_cast<uint8_t>(n | 1)};
    memset(Bytes(p), slot.fill, size);
    g_served += 1;
  }
  errno = saved_errno;
}

// A timer that sends SIGUSR1 to this process, handled by `handler`.
timer_t StartTimer(void (*handler)(int), const itimerspec& when, int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  EXPECT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGUSR1;
  timer_t timer{};
  EXPECT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  EXPECT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
  return timer;
}

void StopTimer(timer_t timer) {
  const itimerspec stop{};
  timer_settime(timer, 0, &stop, nullptr);
  timer_delete(timer);
  signal(SIGUSR1, SIG_IGN);
}

// Refusals are counted and kept off the line; every other report goes on to
// its line, whose texts come through the module loader.
int32_t CountingHandler(int32_t, int32_t code, uint32_t) {
  if (code == ZOR_ERR_REENTERED) {
    g_refusals_told += 1;
    return 0;
  }
  g_other_reports += 1;
  return 1;
}

TEST(Signals, AHandlerThatAllocatesInsideAnExportIsRefusedAndTheHeapStaysWhole) {
  test::ArmAlarm(60);  // a hang ends the process
  ZORSetOption(ZOR_OPTION_MESSAGES, 1);
  const ZORHandler handler = CountingHandler;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  g_heap = ZORCreateHeap(16000, HEAP_ATTR_GROW);
  ASSERT_GT(g_heap, 1);

  test::StderrCapture lines;
  std::mt19937 random(7);
  struct Block {
    ZORFlat address;
    uint32_t size;
    uint8_t fill;
  };
  // Room for every block up front: the handler's call may take memory with
  // malloc, which must not find this thread inside malloc.
  std::vector<Block> live;
  live.reserve(300);
  uint32_t faults = 0, calls = 0;
  const timer_t timer = StartTimer(OnTimer, itimerspec{{0, 30000}, {0, 30000}}, SA_RESTART);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    ++calls;
    if (calls % 500 == 0) ZORAlloc(g_heap, 70000);  // a report, through the module loader
    if (live.size() < 300 && (live.empty() || random() % 2 == 0)) {
      const uint32_t size = 1 + random() % 1500;
      const ZORFlat p = ZORAlloc(g_heap, size);
      if (p == 0) {
        ++faults;
        continue;
      }
      live.push_back({p, size, static_cast<uint8_t>(random() & 0xFE)});
      memset(Bytes(p), live.back().fill, size);
    } else {
      const size_t k = random() % live.size();
      if (!Painted(live[k].address, live[k].size, live[k].fill)) ++faults;
      if (ZORFree(g_heap, live[k].address) != 1) ++faults;
      live[k] = live.back();
      live.pop_back();
    }
  }
  StopTimer(timer);
  // A refusal whose signal came while this thread was already running the
  // handler for a report of its own is told on the line instead, since the
  // handler is not run again on top of itself.
  const std::string shown = lines.Finish();
  uint32_t refusals_on_the_line = 0;
  for (size_t at = shown.find("called again from inside a call"); at != std::string::npos;
       at = shown.find("called again from inside a call", at + 1)) {
    ++refusals_on_the_line;
  }

  EXPECT_EQ(faults, 0u) << "the interrupted thread's blocks";
  EXPECT_EQ(g_faults.load(), 0u) << "the handler's blocks";
  EXPECT_GT(g_refused.load(), 0u) << "no signal landed inside an export in " << g_signals.load();
  EXPECT_GT(g_served.load(), 0u) << "a signal outside every export is served";
  EXPECT_EQ(g_refusals_told.load() + refusals_on_the_line, g_refused.load()) << "each refusal is told once, with its code";
  EXPECT_GT(g_other_reports.load(), 0u);
  std::printf("%u signals: %u served, %u refused\n", g_signals.load(), g_served.load(), g_refused.load());

  uint32_t used = 0;
  for (const HandlerBlock& b : g_ring) {
    if (b.address == 0) continue;
    EXPECT_TRUE(Painted(b.address, b.size, b.fill));
    EXPECT_EQ(ZORFree(g_heap, b.address), 1);
  }
  for (const Block& b : live) {
    EXPECT_TRUE(Painted(b.address, b.size, b.fill));
    EXPECT_EQ(ZORFree(g_heap, b.address), 1);
  }
  EXPECT_EQ(test::SegmentFaults(g_heap), 0);
  EXPECT_EQ(test::SegmentFaults(0), 0) << "the root heap's segment";
  ZORQuery(g_heap, ZOR_QUERY_HEAP_ALLOCATED_BLOCKS, &used);
  EXPECT_EQ(used, 0u) << "every block was freed";
  EXPECT_EQ(ZORDestroyHeap(g_heap), 1);
}

// A thread whose call waits for the arena's lock, which another process
// holds, has changed nothing yet: a signal handler's call there runs.
int32_t g_roomy_heap = 0;
pid_t g_holder = 0;
std::atomic<ZORFlat> g_handler_block{0};

void OnTimerContinueTheHolder(int) {
  const int saved_errno = errno;
  g_handler_block = ZORAlloc(g_roomy_heap, 50);
  kill(g_holder, SIGCONT);
  errno = saved_errno;
}

TEST(Signals, AHandlerCallsInWhileItsThreadOnlyWaitsForAnotherProcesssArenaLock) {
  test::ArmAlarm(60);
  const test::TestArena arena;
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  g_roomy_heap = ZORCreateHeap(16000, HEAP_ATTR_GROW);
  const int32_t full = ZORCreateHeap(4000, HEAP_ATTR_GROW);
  ASSERT_GT(g_roomy_heap, 1);
  ASSERT_GT(full, 1);
  const ZORFlat first = ZORAlloc(full, 3900);  // the heap's one segment, filled
  ASSERT_NE(first, 0u);

  test::PeerProcess peer = test::PeerThatPausesInsideTheLock({ZOR_THREADS_PEER_PATH, "exit-in-signal"}, "20000");
  ASSERT_EQ(peer.ReadLine(), "ready");
  const pagelode::Arena* mapped = pagelode::OpenArena();
  ASSERT_NE(mapped, nullptr) << pagelode::DeviceFailure();
  ASSERT_TRUE(test::StopInsideTheArenaLock(peer, *mapped)) << "the peer is stopped inside the lock";
  g_holder = peer.pid();

  const timer_t timer = StartTimer(OnTimerContinueTheHolder, itimerspec{{0, 0}, {0, 200000000}}, 0);
  // A second segment: a region, whose request waits until the handler has
  // let the stopped holder go on.
  const ZORFlat second = ZORAlloc(full, 3900);
  StopTimer(timer);
  EXPECT_NE(second, 0u);
  EXPECT_NE(g_handler_block.load(), 0u) << "the handler's call ran while its thread waited";

  EXPECT_EQ(ZORFree(g_roomy_heap, g_handler_block.load()), 1);
  EXPECT_EQ(ZORFree(full, second), 1);
  EXPECT_EQ(ZORFree(full, first), 1);
  EXPECT_EQ(test::SegmentFaults(g_roomy_heap), 0);
  EXPECT_EQ(test::SegmentFaults(full), 0);
  peer.Kill(SIGTERM);
  peer.Kill(SIGCONT);
  EXPECT_EQ(peer.Wait(20000), 7);
}

}  // namespace
}  // namespace zavozi95
