// Locks between processes: a holder killed inside, exclusion, readers and
// writers both getting their turn, timed waits, and the C functions' answers
// to what is no lock.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <process.h>
// The Windows header spells the function _getpid; with this alias name_ in the fixture is written
// once for both platforms.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lock_data.h"
#include "support/peer_process.h"
#include "support/test_arena.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using zavozi95::test::PeerProcess;

// Gives each test a fresh LockedPair in a named block, so that a mutex left unrecoverable or a
// pair left broken by one test does not reach the next. The peer processes get the block's name on
// their command line and look the pair up by it.
class ProcessLock : public ::testing::Test {
 protected:
  // The heap has to exist before the pair can be constructed in it, and the pair before a peer
  // starts, since lock_peer exits with 3 when the name is not found.
  void SetUp() override {
    ZORSetOption(ZOR_OPTION_MESSAGES, 0);
    heap_ = std::make_unique<zor::Heap>(65000);
    pair_ = heap_->construct_named<LockedPair>(name_.c_str());
  }
  // Runs before the members are destroyed, so heap_ is still there to take the pair back.
  void TearDown() override { heap_->destroy_named(name_.c_str(), pair_); }

  // Starts lock_peer in the given mode. The number is passed in every case: "count" takes it as
  // rounds, "read" and "write" as milliseconds, and the hold modes do not use it.
  std::unique_ptr<PeerProcess> Peer(const char* mode, long number = 0) {
    return std::make_unique<PeerProcess>(std::vector<std::string>{ZOR_LOCK_PEER_PATH, mode, name_, std::to_string(number)});
  }

  // Declared first and so destroyed last: members go in reverse order, and the heap is gone before
  // the arena is.
  zavozi95::test::TestArena arena_;
  // The process id keeps two runs of this test at the same time from finding each other's pair.
  const std::string name_ = "locked-pair-" + std::to_string(getpid());
  std::unique_ptr<zor::Heap> heap_;
  LockedPair* pair_ = nullptr;
};

TEST_F(ProcessLock, TheLocksAreAlignedInTheirBlocks) {
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&pair_->mutex) % ZORX_LOCK_ALIGNMENT, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&pair_->shared) % ZORX_LOCK_ALIGNMENT, 0u);
}

// The peer adds 1 to the first word alone, so at its death the pair reads 1 and 0. That difference
// is what the next holder finds and mends.
TEST_F(ProcessLock, AMutexHolderKilledInsideIsToldToTheNextWhoMendsAndGoesOn) {
  auto holder = Peer("hold");
  ASSERT_EQ(holder->ReadLine(), "holding");
  EXPECT_FALSE(pair_->mutex.try_lock()) << "its holder runs";
  const auto start = Clock::now();
  EXPECT_FALSE(pair_->mutex.try_lock_for(milliseconds(120)));
  EXPECT_GE(Clock::now() - start, milliseconds(120)) << "the wait lasts what was asked";

  holder->Kill();
  holder->Wait();
  // Ten seconds is an upper limit, not a delay: the call returns as soon as the mutex is obtained.
  ASSERT_TRUE(pair_->mutex.try_lock_for(std::chrono::seconds(10))) << "a dead holder frees the mutex";
  EXPECT_TRUE(pair_->mutex.owner_died());
  EXPECT_NE(pair_->first, pair_->second) << "the holder died half way";
  pair_->second = pair_->first;  // mended
  // Has to come before unlock(). The next test leaves it out, and there the mutex can no longer be
  // locked.
  pair_->mutex.consistent();
  pair_->mutex.unlock();

  std::unique_lock<zor::Mutex> again(pair_->mutex);
  EXPECT_FALSE(pair_->mutex.owner_died()) << "told once, to the one that mends";
}

TEST_F(ProcessLock, AMutexLeftUnmendedIsUnrecoverableForEveryone) {
  {
    auto holder = Peer("hold");
    ASSERT_EQ(holder->ReadLine(), "holding");
    holder->Kill();
    holder->Wait();
  }
  pair_->mutex.lock();
  EXPECT_TRUE(pair_->mutex.owner_died());
  pair_->mutex.unlock();  // without consistent(): nobody may trust the data now
  // The same state shows in two ways: the C++ class throws, while the C function returns a code.
  EXPECT_THROW(pair_->mutex.lock(), zor::Error);
  EXPECT_EQ(zorx_mutex_lock(&pair_->mutex, 0), ZORX_LOCK_UNRECOVERABLE);
}

TEST_F(ProcessLock, AMutexExcludesOtherProcessesAndThreads) {
  constexpr long kRounds = 3000;
  std::vector<std::unique_ptr<PeerProcess>> counters;
  // Each peer yields between reading the first word and writing it back on every 64th round.
  // Without exclusion another process would write in that gap and its increment would be lost.
  for (int i = 0; i < 3; ++i) counters.push_back(Peer("count", kRounds));
  std::thread local([this] {
    for (long i = 0; i < kRounds; ++i) {
      std::lock_guard<zor::Mutex> hold(pair_->mutex);
      pair_->first += 1;
      pair_->second = pair_->first;
    }
  });
  local.join();
  for (auto& c : counters) EXPECT_EQ(c->Wait(), 0);
  std::lock_guard<zor::Mutex> hold(pair_->mutex);
  // Three peers and the local thread make 3000 rounds each, so the word must end at 12000.
  EXPECT_EQ(pair_->first, 4u * kRounds) << "no increment was lost";
  EXPECT_EQ(pair_->second, pair_->first);
}

// Three processes keep a reader inside at every moment; a writer still gets
// in each time it asks, and so do the readers while writers keep coming.
TEST_F(ProcessLock, WritersGetInAmongEndlessReadersAndReadersAmongEndlessWriters) {
  {
    std::vector<std::unique_ptr<PeerProcess>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(Peer("read", 1500));
    // Time for the peers to start, so that the writes below meet readers already at work.
    std::this_thread::sleep_for(milliseconds(100));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pair_->shared.try_lock_for(std::chrono::seconds(5))) << "write " << i << " starved";
      // No reader may see the state between this line and the next; the peers compare both words
      // 200 microseconds apart under one shared hold.
      pair_->first += 1;
      pair_->second = pair_->first;
      pair_->shared.unlock();
    }
    for (auto& r : readers) {
      const std::string line = r->ReadLine();
      // A peer prints "<reads> <torn>", so "7000 0" leaves "0". With no space in the line, npos +
      // 1 wraps to 0 and the whole line is compared, so a peer that printed nothing fails here.
      EXPECT_EQ(line.substr(line.find(' ') + 1), "0") << "a reader saw a write half made: " << line;
      EXPECT_EQ(r->Wait(), 0);
    }
  }
  std::vector<std::unique_ptr<PeerProcess>> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(Peer("write", 1500));
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pair_->shared.try_lock_shared_for(std::chrono::seconds(5))) << "read " << i << " starved";
    // The writer peers sleep between storing the first word and the second, so a reader let in
    // beside one of them would likely find the words unequal.
    EXPECT_EQ(pair_->second, pair_->first);
    pair_->shared.unlock_shared();
  }
  for (auto& w : writers) {
    // atol gives 0 for an empty line, so a peer that ended without printing fails too.
    EXPECT_GT(std::atol(w->ReadLine().c_str()), 0) << "every writer got in";
    EXPECT_EQ(w->Wait(), 0);
  }
}

TEST_F(ProcessLock, TimedWaitsOfTheReaderWriterLockEndAndLeaveNothingBehind) {
  std::shared_lock<zor::SharedMutex> reading(pair_->shared);
  // The writer asks from a second thread because this one keeps its read for the whole attempt.
  std::thread writer([this] {
    const auto start = Clock::now();
    EXPECT_FALSE(pair_->shared.try_lock_for(milliseconds(80)));
    EXPECT_GE(Clock::now() - start, milliseconds(80));
    EXPECT_FALSE(pair_->shared.try_lock());
  });
  writer.join();
  // The writer that gave up holds no reader back.
  EXPECT_TRUE(pair_->shared.try_lock_shared());
  // This gives back the extra read; the one held by `reading` goes in the next line. Only with
  // both gone can the try_lock() after them succeed.
  pair_->shared.unlock_shared();
  reading.unlock();
  EXPECT_TRUE(pair_->shared.try_lock());
  EXPECT_FALSE(pair_->shared.try_lock_shared_for(milliseconds(30)));
  pair_->shared.unlock();
}

// Readers killed inside, beside one that runs on: the writer gets in once
// the dead ones' reads are taken back, and never before the live reader leaves.
TEST_F(ProcessLock, TheReadsOfAReaderKilledInsideAreTakenBack) {
  // Each of these peers holds two reads, so with the one taken below there are five: four to be
  // taken back after the kill and one that must stay.
  auto first = Peer("hold-reader");
  auto second = Peer("hold-reader");
  ASSERT_EQ(first->ReadLine(), "holding");
  ASSERT_EQ(second->ReadLine(), "holding");
  std::shared_lock<zor::SharedMutex> reading(pair_->shared);
  EXPECT_FALSE(pair_->shared.try_lock_for(milliseconds(50)));
  first->Kill();
  second->Kill();
  first->Wait();
  second->Wait();
  std::thread writer([this] {
    EXPECT_TRUE(pair_->shared.try_lock_for(std::chrono::seconds(10)));
    pair_->shared.unlock();
  });
  std::this_thread::sleep_for(milliseconds(300));  // time for the dead reads to go: the live one holds on
  // A zero wait asks once and returns. The answer must be a timeout, since the read this thread
  // holds still counts.
  EXPECT_EQ(zorx_shared_mutex_lock(&pair_->shared, 0), ZORX_LOCK_TIMEOUT) << "the writer waits for this reader";
  // Has to come before join(): the writer thread cannot get in while this read lasts, and would
  // wait out its ten seconds.
  reading.unlock();
  writer.join();
  EXPECT_EQ(zorx_shared_mutex_unlock_shared(&pair_->shared), ZORX_LOCK_NOT_HELD) << "no read is left";
}

// Unlike the mutex tests, nothing is mended here: a reader and then a writer simply get the lock,
// although the dead writer left the pair at 1 and 0.
TEST_F(ProcessLock, AWriterKilledInsideIsLetGo) {
  auto holder = Peer("hold-writer");
  ASSERT_EQ(holder->ReadLine(), "holding");
  EXPECT_FALSE(pair_->shared.try_lock_shared_for(milliseconds(50)));
  holder->Kill();
  holder->Wait();
  EXPECT_TRUE(pair_->shared.try_lock_shared_for(std::chrono::seconds(10)));
  pair_->shared.unlock_shared();
  EXPECT_TRUE(pair_->shared.try_lock_for(std::chrono::seconds(10)));
  pair_->shared.unlock();
}

// What the C functions answer for memory that is no lock, and for an unlock
// by a process that does not hold it.
TEST_F(ProcessLock, TheCFunctionsRefuseWhatIsNoLockOfTheirs) {
  // All zero bytes, so the buffer is aligned but was never made a lock; raw + 1 breaks the
  // alignment, and raw + 4 keeps it at 4.
  alignas(4) unsigned char raw[64] = {};
  EXPECT_EQ(zorx_mutex_init(nullptr), ZORX_LOCK_BAD_ADDRESS);
  EXPECT_EQ(zorx_mutex_init(raw + 1), ZORX_LOCK_BAD_ADDRESS) << "not aligned";
  EXPECT_EQ(zorx_mutex_lock(raw, 0), ZORX_LOCK_BAD_ADDRESS) << "never initialised";
  EXPECT_EQ(zorx_shared_mutex_lock_shared(&pair_->mutex, 0), ZORX_LOCK_BAD_ADDRESS) << "a mutex, not a shared one";
  EXPECT_EQ(zorx_mutex_lock(&pair_->shared, 0), ZORX_LOCK_BAD_ADDRESS) << "a shared one, not a mutex";
  EXPECT_EQ(zorx_mutex_unlock(&pair_->mutex), ZORX_LOCK_NOT_HELD);
  EXPECT_EQ(zorx_mutex_consistent(&pair_->mutex), ZORX_LOCK_NOT_HELD);
  EXPECT_EQ(zorx_shared_mutex_unlock(&pair_->shared), ZORX_LOCK_NOT_HELD);
  EXPECT_EQ(zorx_shared_mutex_unlock_shared(&pair_->shared), ZORX_LOCK_NOT_HELD);
  // ZORX_LOCKED is the answer for success in general, from init and unlock as well as from lock.
  EXPECT_EQ(zorx_mutex_init(raw + 4), ZORX_LOCKED);
  EXPECT_EQ(zorx_mutex_lock(raw + 4, ZORX_WAIT_FOREVER), ZORX_LOCKED);
  // The mutex is not recursive: a second lock by its holder is not counted but times out.
  EXPECT_EQ(zorx_mutex_lock(raw + 4, 0), ZORX_LOCK_TIMEOUT) << "this process holds it";
  EXPECT_EQ(zorx_mutex_unlock(raw + 4), ZORX_LOCKED);
}

}  // namespace
