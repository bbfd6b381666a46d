// Many processes on one arena at once, and processes killed at random
// moments, some while they hold the arena's lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pagelode/device.h"
#include "published_table.h"
#include "support/peer_process.h"
#include "support/test_arena.h"

namespace zavozi95 {
namespace {

using test::PeerProcess;

long Setting(const char* name, long fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? atol(text) : fallback;
}

class Reliability : public ::testing::Test {
 protected:
  Reliability() : arena_("512M"), table_name_("/zor-stress-table-" + std::to_string(getpid())) {}
  void SetUp() override { table_ = test::MapPublishedTable(table_name_, true); }
  void TearDown() override { shm_unlink(table_name_.c_str()); }

  std::unique_ptr<PeerProcess> Worker(int index, int workers, long operations, uint32_t seed) {
    return std::make_unique<PeerProcess>(std::vector<std::string>{
        ZOR_STRESS_WORKER_PATH, table_name_, std::to_string(index), std::to_string(workers),
        std::to_string(operations), std::to_string(seed)});
  }

  static void ExpectEveryPageFree() {
    pagelode::ArenaView view;
    ASSERT_TRUE(pagelode::DescribeArena(&view));
    EXPECT_EQ(view.live_regions, 0u);
    EXPECT_EQ(view.pages_in_use, 0u);
    EXPECT_EQ(view.free_pages, view.page_count - view.first_data_page) << "no page is lost";
  }

  test::TestArena arena_;
  std::string table_name_;
  test::PublishedTable* table_ = nullptr;
};

TEST_F(Reliability, ManyProcessesShareOneArenaAndReadEachOthersBlocks) {
  ASSERT_NE(table_, nullptr);
  const int workers = static_cast<int>(Setting("ZOR_STRESS_WORKERS", 16));
  const long operations = Setting("ZOR_STRESS_OPERATIONS", 3000);
  const int seconds = static_cast<int>(Setting("ZOR_STRESS_SECONDS", 120));
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < workers; ++i) peers.push_back(Worker(i, workers, operations, 100 + i));
  for (int i = 0; i < workers; ++i) {
    EXPECT_EQ(peers[i]->Wait(seconds * 1000), 0) << "worker " << i << ": 3 = a byte differed, 4 = a call failed, -1 = hung";
  }
  printf("%d processes, %llu operations, %llu blocks of others read back intact\n", workers,
         static_cast<unsigned long long>(table_->operations.load()),
         static_cast<unsigned long long>(table_->verified.load()));
  EXPECT_GT(table_->verified.load(), 0u);
  // The workers exited: their regions are left to the reclamation of dead
  // owners, so that their blocks stayed valid while their code still ran.
  pagelode::ReclaimRegionsOfDeadProcesses();
  ExpectEveryPageFree();
}

TEST_F(Reliability, KilledProcessesStopNoOneAndTheirPagesComeBack) {
  ASSERT_NE(table_, nullptr);
  // Every lock the workers take is held a little while, so that kills land
  // inside it too.
  setenv("ZOR_TEST_PAUSE_IN_LOCK_US", "200", 1);
  const int workers = 8;
  const int kills = static_cast<int>(Setting("ZOR_STRESS_KILLS", 24));
  std::mt19937 random(5);
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < workers; ++i) peers.push_back(Worker(i, workers, 100000000, 200 + i));
  for (int k = 0; k < kills; ++k) {
    usleep(20000 + random() % 80000);
    const int victim = static_cast<int>(random() % workers);
    // The regions of a process that is gone come back at the next request
    // of any other, so its published blocks are withdrawn first: it is
    // stopped, no reader may enter them, and those inside leave.
    peers[victim]->Kill(SIGSTOP);
    test::PublishedSlot* slots = &table_->slots[victim * test::kSlotsPerWorker];
    for (int s = 0; s < test::kSlotsPerWorker; ++s) slots[s].state.store(2);
    for (int s = 0, waited = 0; s < test::kSlotsPerWorker && waited < 10000; ++s) {
      while (slots[s].readers.load() != 0 && waited++ < 10000) usleep(100);
    }
    peers[victim]->Kill(SIGKILL);
    EXPECT_EQ(peers[victim]->Wait(10000), 128 + SIGKILL) << "kill " << k;
    for (int s = 0; s < test::kSlotsPerWorker; ++s) slots[s].state.store(0);
    peers[victim] = Worker(victim, workers, 100000000, 300 + k);
  }
  const uint64_t before = table_->operations.load();
  usleep(300000);
  EXPECT_GT(table_->operations.load(), before) << "the survivors go on";
  for (auto& p : peers) p->Kill(SIGSTOP);  // none of them takes back what the others leave
  for (auto& p : peers) {
    p->Kill(SIGKILL);
    p->Wait(10000);
  }
  const pagelode::Reclaimed back = pagelode::ReclaimRegionsOfDeadProcesses();
  printf("%d kills; %u regions (%u pages) of the dead reclaimed\n", kills + workers, back.regions, back.pages);
  EXPECT_GT(back.regions, 0u);
  ExpectEveryPageFree();
  unsetenv("ZOR_TEST_PAUSE_IN_LOCK_US");
}

}  // namespace
}  // namespace zavozi95
