// The page provider on Windows, between processes: a process that ends
// without giving its regions back, killed or not, and one killed while it
// holds the arena's lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "second_process.h"
#include "zavozi95.h"

namespace {

using zavozi95::test::SecondProcess;
using zavozi95::test::SharedEvent;

constexpr uint32_t kBigBlock = 10u << 20;  // of an arena of 16 MiB: two cannot be live at once

std::string EventName(const char* what) { return std::string("zor-arena-test-") + what + "-" + std::to_string(GetCurrentProcessId()); }

class Win32Arena : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string arena = "/zor-win32-arena-" + std::to_string(GetCurrentProcessId());
    _putenv_s("PAGELODE_ARENA", arena.c_str());
    _putenv_s("PAGELODE_SIZE", "16M");
    ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  }
};

// The second process: takes a big page block, says so, and waits to be
// ended (or, with "exit", ends by itself without freeing it).
int HoldBigBlock(const char* ready_event, bool exit_by_itself) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  if (ZORAlloc(HEAP_ID_PAGES, kBigBlock) == 0) return 3;
  HANDLE ready = SharedEvent(ready_event);
  SetEvent(ready);
  if (exit_by_itself) return 0;
  Sleep(60000);
  return 4;
}

TEST_F(Win32Arena, TheRegionsOfAProcessThatEndedComeBackAtTheNextRequest) {
  for (const bool killed : {true, false}) {
    const std::string ready_name = EventName(killed ? "killed" : "exited");
    HANDLE ready = SharedEvent(ready_name);
    SecondProcess holder(std::string("--hold ") + ready_name + (killed ? " wait" : " exit"));
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "the holder never got its block";
    if (killed) {
      EXPECT_EQ(ZORAlloc(HEAP_ID_PAGES, kBigBlock), 0u) << "the holder runs: its block is its own";
      holder.Kill();
    } else {
      EXPECT_EQ(holder.Wait(), 0);
    }
    const ZORFlat mine = ZORAlloc(HEAP_ID_PAGES, kBigBlock);
    EXPECT_NE(mine, 0u) << (killed ? "killed" : "exited") << ": its region is reclaimed";
    EXPECT_EQ(ZORFree(HEAP_ID_PAGES, mine), 1);
    CloseHandle(ready);
  }
}

// The second process of the lock test: the test build pauses inside the
// arena's lock, long enough to be killed there.
int PauseInTheLock(const char* ready_event) {
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  HANDLE ready = SharedEvent(ready_event);
  SetEvent(ready);
  _putenv_s("ZOR_TEST_PAUSE_IN_LOCK_US", "20000000");
  ZORAlloc(HEAP_ID_PAGES, 4096);
  return 5;
}

TEST_F(Win32Arena, AHolderKilledInsideTheLockLeavesItToTheNextRequest) {
  ASSERT_NE(ZORAlloc(HEAP_ID_PAGES, 4096), 0u);  // the arena exists before the holder takes its lock
  const std::string ready_name = EventName("lock");
  HANDLE ready = SharedEvent(ready_name);
  SecondProcess holder("--pause-in-lock " + ready_name);
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  Sleep(500);  // into its request and the pause
  holder.Kill();
  _putenv_s("PAGELODE_WAIT_MS", "5000");
  const DWORD before = GetTickCount();
  const ZORFlat block = ZORAlloc(HEAP_ID_PAGES, kBigBlock);
  EXPECT_NE(block, 0u) << "the abandoned lock is taken over and the bookkeeping rebuilt";
  EXPECT_LT(GetTickCount() - before, 4000u) << "without waiting for the bound";
  CloseHandle(ready);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--hold") == 0) return HoldBigBlock(argv[2], strcmp(argv[3], "exit") == 0);
  if (argc == 3 && strcmp(argv[1], "--pause-in-lock") == 0) return PauseInTheLock(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
