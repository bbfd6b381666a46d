// A process of the same user that writes into the arena's bookkeeping: the
// honest process's next calls and a fresh process's first call go on inside
// the arena, the damage is told and never followed, and every wait is
// bounded.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pagelode/arena_layout.h"
#include "pagelode/device.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/arena_words.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/stderr_capture.h"
#include "support/stopped_holder.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

using pagelode::ArenaHeader;
using pagelode::RegionRecord;
using test::PeerProcess;

// Folds the result into one number: the region's flat base, or 0 when the request failed, so a
// test can compare with 0 alone. The region and far addresses are dropped, and the region stays
// live until somebody frees it.
uint32_t Allocate(uint32_t bytes) {
  uint32_t region = 0, base = 0, far_base = 0;
  return AllocateRegion(bytes, &region, &base, 2, &far_base) == 1 ? base : 0;
}

// Reads numbers until the first token that is none or the end of the line. An empty line, or a
// cause in words, gives an empty vector, which the callers catch by checking the size before they
// index.
std::vector<uint32_t> Numbers(const std::string& line) {
  std::vector<uint32_t> numbers;
  std::istringstream in(line);
  for (uint64_t n; in >> n;) numbers.push_back(static_cast<uint32_t>(n));
  return numbers;
}

// True only when the whole range lies between the first data page and the arena's end. The end is
// summed in 64 bits, since an address near 4 GiB plus its length would wrap to a small number and
// pass. A failed request's 0 lies below the data pages, so this check also catches a failure.
bool InsideDataPages(uint32_t address, uint32_t bytes) {
  const pagelode::Arena& a = test::OpenedArena();
  return address >= a.base + a.tables.first_data_page * 4096 && uint64_t{address} + bytes <= uint64_t{a.base} + a.size;
}

// Only differences of this value mean anything. The monotonic clock keeps a change of the system
// time out of them.
long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A fresh process's first call: a region, filled, inside the arena.
void ExpectAFreshProcessGetsARegionInside() {
  // The peer fills its region before it prints the address, so a line here also shows that all
  // 8192 bytes could be written. The ASSERT below leaves only this helper, not the test that
  // called it.
  PeerProcess fresh({ZOR_PEER_PATH, "hold", "1", "8192"});
  const std::vector<uint32_t> got = Numbers(fresh.ReadLine(10000));
  ASSERT_EQ(got.size(), 1u) << "a fresh process's first request is served";
  EXPECT_TRUE(InsideDataPages(got[0], 8192)) << std::hex << got[0];
}

// Surrounds every test with witnesses: one live region of known bytes inside the arena and canary
// pages beside it. A call that follows damaged bookkeeping to a wrong place is caught in TearDown
// even if its own result looked right. The tests that count live regions include this one.
class DamagedArena : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any damage: the poking peer opens an existing arena only and fails when there
    // is none.
    kept_ = Allocate(4096);
    ASSERT_NE(kept_, 0u);
    memset(FlatToPointer(kept_), 0x77, 4096);
    canaries_ = std::make_unique<test::Canaries>(test::OpenedArena());
    ASSERT_TRUE(canaries_->placed()) << "no room for the canary pages beside the arena";
  }
  void TearDown() override {
    EXPECT_EQ(canaries_->Damage(), "");
    const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(kept_));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0x77) << "a live region was spoilt at " << i;
  }

  test::TestArena arena_;
  uint32_t kept_ = 0;
  // Declared after arena_, so it is destroyed first, while the test arena still stands.
  std::unique_ptr<test::Canaries> canaries_;
};

// Header words that would steer a reservation past the arena's end, into
// the tables, or the tables elsewhere.
struct HeaderCase {
  // Becomes the end of the test's name, so it may hold letters and digits only.
  const char* name;
  // Pairs of a byte offset in ArenaHeader and the 32-bit value written there. A case may need
  // several words damaged together.
  std::vector<std::pair<size_t, uint32_t>> words;
  const char* cause;  // nullptr: a hint, put right without a word
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class DamagedHeader : public DamagedArena, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DamagedHeader, IsToldOnceAndNeverFollowed) {
  // All words are collected first and handed over in one call, so this process makes no request
  // while only part of the damage is in place.
  std::vector<test::Poke> pokes;
  for (const auto& [offset, value] : GetParam().words) pokes.push_back({test::HeaderWord(offset), value});
  ASSERT_TRUE(test::PokeFromPeer(pokes));
  const uint32_t first = Allocate(8192);
  if (GetParam().cause != nullptr) {
    EXPECT_EQ(first, 0u) << "the request that finds the damage fails";
    EXPECT_NE(pagelode::DeviceFailure().find(GetParam().cause), std::string::npos) << pagelode::DeviceFailure();
  } else {
    EXPECT_TRUE(InsideDataPages(first, 8192)) << std::hex << first;
  }
  // Nothing is freed between the rounds, so each one needs new pages. Writing them in full lets a
  // misplaced region show up in the kept region or the canaries.
  for (int i = 0; i < 3; ++i) {
    const uint32_t next = Allocate(8192);
    ASSERT_TRUE(InsideDataPages(next, 8192)) << "the next calls go on inside the arena: " << std::hex << next;
    memset(FlatToPointer(next), 0x11, 8192);
  }
  ExpectAFreshProcessGetsARegionInside();
}

// In the first case the two words support each other: the hint 0x08000000 is below the raised
// count 0x10000000, so comparing it with the header's own count would let it through, though page
// 0x08000000 lies 2^39 bytes on. The second case leaves the count alone, and there the hint is
// simply corrected.
INSTANTIATE_TEST_SUITE_P(
    Words, DamagedHeader,
    ::testing::Values(HeaderCase{"PageCountRaisedAndHintPastTheEnd",
                                 {{offsetof(ArenaHeader, page_count), 0x10000000},
                                  {offsetof(ArenaHeader, search_hint), 0x08000000}},
                                 "header word page_count"},
                      HeaderCase{"HintPastTheEnd", {{offsetof(ArenaHeader, search_hint), 0xFFFFFF00}}, nullptr},
                      HeaderCase{"FirstDataPageInTheTables", {{offsetof(ArenaHeader, first_data_page), 1}},
                                 "header word first_data_page"},
                      HeaderCase{"RecordsElsewhere", {{offsetof(ArenaHeader, records_offset), 0x10000000}},
                                 "header word records_offset"}),
    [](const auto& info) { return std::string(info.param.name); });

// A magic word wiped while the arena is in use is no half-made arena: a
// fresh process does not make it afresh over the regions of the others.
TEST_F(DamagedArena, AWipedMagicInUseIsNotMadeAfresh) {
  // Two 32-bit words are zeroed, starting at the magic.
  ASSERT_TRUE(test::PokeFromPeer(test::HeaderWord(offsetof(ArenaHeader, magic)), 0, 2));
  PeerProcess fresh({ZOR_PEER_PATH, "open"});
  EXPECT_NE(fresh.ReadLine(10000).find("header was overwritten while processes use it"), std::string::npos);
  // The open mode exits with 0 whether or not it got the arena; only its line tells which. The
  // exit code here shows that it did not hang.
  EXPECT_EQ(fresh.Wait(10000), 0);
  // This process already has the arena open, so it is its own request that notices the wiped word,
  // fails and restores it. The later peer must therefore start after this line.
  EXPECT_EQ(Allocate(4096), 0u) << "the request that finds the damage fails";
  EXPECT_NE(pagelode::DeviceFailure().find("header word magic"), std::string::npos) << pagelode::DeviceFailure();
  PeerProcess later({ZOR_PEER_PATH, "open"});
  EXPECT_EQ(later.ReadLine(10000), "ok") << "the word was put back";
  pagelode::ArenaView v;
  ASSERT_TRUE(pagelode::DescribeArena(&v));
  // Only the fixture's region counts: the failed request added none and the open mode takes none.
  EXPECT_EQ(v.live_regions, 1u) << "nothing was wiped";
}

TEST_F(DamagedArena, ARecordWithoutFootprintStallsNoWalk) {
  PeerProcess owner({ZOR_PEER_PATH, "hold", "2", "4096"});
  const std::vector<uint32_t> held = Numbers(owner.ReadLine(10000));
  ASSERT_EQ(held.size(), 2u);
  // Both records now belong to a dead owner and are due for reclaiming; only the first of them is
  // damaged next.
  owner.Kill(SIGKILL);
  owner.Wait(10000);
  // Added in 32 bits, this count moves a walk back by one page instead of forward, which is how a
  // walk that trusted it could go round for ever.
  ASSERT_TRUE(test::PokeFromPeer(test::RecordWord(held[0], offsetof(RegionRecord, pages)), 0xFFFFFFFF));

  PeerProcess reclaimer({ZOR_PEER_PATH, "reclaim"});
  // One region of one page: the sound record's 4096 bytes.
  EXPECT_EQ(Numbers(reclaimer.ReadLine(10000)), (std::vector<uint32_t>{1, 1}))
      << "the walk steps over the damaged record and takes back the sound one";
  EXPECT_EQ(reclaimer.Wait(10000), 0) << "-1: the walk hung";
  // The failure text belongs to the process that met the damage, so this process has to walk the
  // records itself before it can be asked. It gets 0 because the peer already took the sound
  // region.
  EXPECT_EQ(pagelode::ReclaimRegionsOfDeadProcesses().regions, 0u);
  EXPECT_NE(pagelode::DeviceFailure().find("says 4294967295 pages"), std::string::npos) << pagelode::DeviceFailure();
  EXPECT_TRUE(InsideDataPages(Allocate(4096), 4096));
  ExpectAFreshProcessGetsARegionInside();
}

TEST_F(DamagedArena, ADeadOwnersRaisedRecordIsNotReclaimedOverABystander) {
  PeerProcess owner({ZOR_PEER_PATH, "hold", "1", "4096"});
  const std::vector<uint32_t> held = Numbers(owner.ReadLine(10000));
  ASSERT_EQ(held.size(), 1u);
  const uint32_t mine = Allocate(8192);
  // The owner's region is one page long and the next starts two pages on, with one page between
  // them. The test rests on this order: the raised record has to reach over this region.
  ASSERT_EQ(mine, held[0] + 2 * 4096) << "this process's region follows the owner's";
  memset(FlatToPointer(mine), 0x3C, 8192);
  owner.Kill(SIGKILL);
  owner.Wait(10000);
  // Forty pages from held[0] take in pages 2 and 3, which are this process's region.
  ASSERT_TRUE(test::PokeFromPeer(test::RecordWord(held[0], offsetof(RegionRecord, pages)), 40));
  PeerProcess reclaimer({ZOR_PEER_PATH, "reclaim"});
  EXPECT_EQ(reclaimer.ReadLine(10000), "0 0") << "a record over another region is not followed";
  EXPECT_EQ(reclaimer.Wait(10000), 0);
  const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(mine));
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0x3C) << "the bystander's bytes at " << i;
  // The bystander's own record is intact, so its ordinary free must still work.
  EXPECT_EQ(FreePages(mine), 1);
}

// A record of this process whose page count was raised: over a bystander's
// region, or over free pages only. Its owner knows the true count: the
// record is put right (told), the free goes on and punches nothing else.
class RaisedRecord : public DamagedArena, public ::testing::WithParamInterface<bool> {};

TEST_P(RaisedRecord, ItsOwnerPutsItRightAndFreesOnlyItsOwnPages) {
  const bool over_bystander = GetParam();
  const uint32_t mine = Allocate(4096);
  ASSERT_NE(mine, 0u);
  std::unique_ptr<PeerProcess> bystander;
  if (over_bystander) {
    bystander = std::make_unique<PeerProcess>(std::vector<std::string>{ZOR_PEER_PATH, "hold", "1", "8192"});
    const std::vector<uint32_t> theirs = Numbers(bystander->ReadLine(10000));
    ASSERT_EQ(theirs.size(), 1u);
    ASSERT_EQ(theirs[0], mine + 2 * 4096) << "the bystander's region follows mine";
  }
  const pagelode::ArenaView before = [] {
    pagelode::ArenaView v;
    pagelode::DescribeArena(&v);
    return v;
  }();
  ASSERT_TRUE(test::PokeFromPeer(test::RecordWord(mine, offsetof(RegionRecord, pages)), over_bystander ? 4000 : 3));
  EXPECT_EQ(FreePages(mine), 1) << "its owner frees it by what it reserved";
  EXPECT_NE(pagelode::DeviceFailure().find("its owner put it back to 1 pages"), std::string::npos)
      << pagelode::DeviceFailure();
  if (over_bystander) {
    const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(mine + 2 * 4096));
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0x5A) << "the bystander's bytes at " << i;
  }
  pagelode::ArenaView after;
  ASSERT_TRUE(pagelode::DescribeArena(&after));
  EXPECT_EQ(after.pages_in_use, before.pages_in_use - 1) << "one page given back, no count wraps";
  EXPECT_EQ(after.live_regions, before.live_regions - 1);
  EXPECT_TRUE(InsideDataPages(Allocate(4096), 4096));
}

INSTANTIATE_TEST_SUITE_P(Over, RaisedRecord, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ABystander" : "FreePages"; });

// Through the library: the free of a page block whose record was raised
// puts the record right, and says so in one line on the message channel.
TEST_F(DamagedArena, AFreeThatMeetsADamagedRecordMendsItAndIsToldOnce) {
  const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(block, 0u);
  const uint32_t region = block & ~4095u;
  ASSERT_TRUE(test::PokeFromPeer(test::RecordWord(region, offsetof(RegionRecord, pages)), 7));
  test::StderrCapture capture;
  ZORFree(HEAP_ID_PAGES, block);
  ZORFree(HEAP_ID_PAGES, block);
  const std::string told = capture.Finish();
  const size_t line = told.find("[pagelode] the arena " + arena_.name() + " was damaged: the region record at");
  EXPECT_NE(line, std::string::npos) << told;
  EXPECT_EQ(told.find("[pagelode]", line + 1), std::string::npos) << "told once: " << told;
  pagelode::ArenaView v;
  ASSERT_TRUE(pagelode::DescribeArena(&v));
  ASSERT_EQ(v.regions.size(), 2u);
  EXPECT_EQ(v.regions[1].pages, 1u) << "the record says what its owner reserved";
  EXPECT_EQ(v.pages_in_use, 2u) << "the count agrees with the records";
}

TEST_F(DamagedArena, ASelectorEntryPointingElsewhereIsNotConverted) {
  uint32_t region = 0, base = 0, far_base = 0;
  ASSERT_EQ(AllocateRegion(4096, &region, &base, 2, &far_base), 1);
  // Shows that the entry converts while it is sound, so the zeros below come from the damage. The
  // selector is the upper half of the far pointer, the offset the lower.
  ASSERT_EQ(pagelode::FlatOfFarPointer(far_base + 16), base + 16);
  pagelode::Arena& a = test::OpenedArena();
  const uint32_t index = pagelode::IndexOfSelector(static_cast<uint16_t>(far_base >> 16));
  const uint32_t entry = PointerToFlat(&a.selectors[index]);
  ASSERT_TRUE(test::PokeFromPeer(entry + offsetof(pagelode::SelectorEntry, base), 0x00010000));
  EXPECT_EQ(pagelode::FlatOfFarPointer(far_base + 16), 0u) << "a base outside its region is no address";
  // The right base goes back first, so that the limit alone is wrong in the next check. Offset 16
  // lies well inside the region, so a refusal can only come from the entry.
  ASSERT_TRUE(test::PokeFromPeer(entry + offsetof(pagelode::SelectorEntry, base), base));
  ASSERT_TRUE(test::PokeFromPeer(entry + offsetof(pagelode::SelectorEntry, limit), 0x7FFFFFFF));
  EXPECT_EQ(pagelode::FlatOfFarPointer(far_base + 16), 0u) << "nor a limit past it";
}

// A record of this process pointed at another process's selectors: none of
// them is ever answered as this region's alias, by a query, a reuse or a
// new alias.
TEST_F(DamagedArena, ARecordPointedAtAnothersSelectorsGetsNoneOfThem) {
  PeerProcess peer({ZOR_PEER_PATH, "hold", "1", "4096"});
  const std::vector<uint32_t> theirs = Numbers(peer.ReadLine(10000));
  ASSERT_EQ(theirs.size(), 1u);
  uint16_t their_selector = 0;
  pagelode::ArenaView v;
  ASSERT_TRUE(pagelode::DescribeArena(&v));
  for (const auto& r : v.regions) their_selector = r.start == theirs[0] ? r.first_selector : their_selector;
  ASSERT_NE(their_selector, 0);
  const uint32_t mine = ReservePages(1);
  ASSERT_NE(mine, 0u);
  ASSERT_EQ(CommitPages(mine, 1), 1);
  ASSERT_TRUE(test::PokeFromPeer({{test::RecordWord(mine, offsetof(RegionRecord, first_selector)),
                                   pagelode::IndexOfSelector(their_selector) + 1u},
                                  {test::RecordWord(mine, offsetof(RegionRecord, selector_count)), 1}}));
  EXPECT_EQ(FarBaseOfRegion(mine), 0u) << "their selector is no alias of this region";
  const uint16_t alias = static_cast<uint16_t>(CreateAlias(mine, 4096));
  ASSERT_NE(alias, 0);
  EXPECT_NE(alias, their_selector);
  EXPECT_EQ(pagelode::FlatOfFarPointer((uint32_t{alias} << 16) + 8), mine + 8);
  EXPECT_EQ(pagelode::FlatOfFarPointer((uint32_t{their_selector} << 16) + 8), theirs[0] + 8) << "theirs is theirs";
  EXPECT_EQ(FreePages(mine), 1);
}

// Waits for the arena's lock are bounded: a stopped holder, a lock word that
// names no thread, a lock that is no mutex, a lock that cannot be recovered.
class StuckLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first request and inherited by the peers, so that both sides wait for 300 ms
    // at most.
    setenv("PAGELODE_WAIT_MS", "300", 1);
    ASSERT_NE(Allocate(4096), 0u);
  }
  void TearDown() override { unsetenv("PAGELODE_WAIT_MS"); }

  // This process's next request and a fresh process's first one fail within
  // the bound; the engine tells the cause in one line.
  void ExpectRequestsFailInTime(const std::string& cause) {
    const long start = NowMs();
    test::StderrCapture capture;
    EXPECT_EQ(ZORAlloc(HEAP_ID_PAGES, 100), 0u);
    const std::string told = capture.Finish();
    EXPECT_LT(NowMs() - start, 5000) << "the wait is bounded";
    EXPECT_NE(told.find("[pagelode] "), std::string::npos) << told;
    EXPECT_NE(told.find(cause), std::string::npos) << told;
    // The engine's report first, then the cause that explains it.
    const size_t report = told.find("[Global memory allocation fails !]");
    EXPECT_NE(report, std::string::npos) << told;
    EXPECT_LT(report, told.find("[pagelode] ")) << told;
    PeerProcess fresh({ZOR_PEER_PATH, "hold", "1", "4096"});
    EXPECT_EQ(fresh.ReadLine(10000), "") << "a fresh process got a region: the lock was free";
    EXPECT_EQ(fresh.Wait(10000), 2) << "a fresh process fails its first request in time (-1: it hung)";
  }

  test::TestArena arena_;
};

TEST_F(StuckLock, AStoppedHolderIsNamedAndTheWaitEnds) {
  PeerProcess locker({ZOR_PEER_PATH, "lock"});
  // The peer must report the lock before it is stopped; stopped any earlier, it might hold
  // nothing.
  ASSERT_EQ(locker.ReadLine(10000), "locked");
  locker.Kill(SIGSTOP);
  ExpectRequestsFailInTime("held for more than 300 ms by process " + std::to_string(locker.pid()));
  EXPECT_NE(pagelode::DeviceFailure().find("kill -CONT " + std::to_string(locker.pid())), std::string::npos);
  // SIGKILL ends a stopped process too. Its lock is then left by a dead owner, and the next
  // request has to take it over.
  locker.Kill(SIGKILL);
  locker.Wait(10000);
  EXPECT_NE(Allocate(4096), 0u) << "once the holder is gone the arena serves again";
}

// The same with a real request: the test build pauses inside the lock, and
// the holder is stopped there; once it goes on, so does everyone.
TEST_F(StuckLock, AHolderStoppedInsideARequestIsNamedAndTheWaitEnds) {
  PeerProcess holder = test::PeerThatPausesInsideTheLock({ZOR_PEER_PATH, "hold", "1", "4096"}, "1000000");
  ASSERT_TRUE(test::StopInsideTheArenaLock(holder, test::OpenedArena())) << "the holder is stopped inside";
  ExpectRequestsFailInTime("held for more than 300 ms by process " + std::to_string(holder.pid()));
  holder.Kill(SIGCONT);
  EXPECT_EQ(Numbers(holder.ReadLine(20000)).size(), 1u) << "the holder finishes its request";
  EXPECT_NE(Allocate(4096), 0u) << "and the arena serves again";
}

TEST_F(StuckLock, ALockWordNamingNoThreadIsToldAsDamage) {
  pagelode::Arena& a = test::OpenedArena();
  // Only the first word of the lock is overwritten; the rest of the mutex stays as it was.
  ASSERT_TRUE(test::PokeFromPeer(PointerToFlat(&a.header->lock), 0x3FFFFFF0));  // a thread id that cannot exist
  ExpectRequestsFailInTime("the lock word is damaged");
}

TEST_F(StuckLock, ALockThatIsNoMutexIsToldAsDamage) {
  pagelode::Arena& a = test::OpenedArena();
  // The count is in 32-bit words, so the whole mutex is overwritten: a mutex of 40 bytes takes 10
  // words.
  ASSERT_TRUE(test::PokeFromPeer(PointerToFlat(&a.header->lock), 0xFFFFFFFF, sizeof(pthread_mutex_t) / 4));
  test::StderrCapture capture;
  EXPECT_EQ(Allocate(4096), 0u);
  capture.Finish();
  EXPECT_NE(pagelode::DeviceFailure().find("is no valid lock"), std::string::npos) << pagelode::DeviceFailure();
  PeerProcess fresh({ZOR_PEER_PATH, "hold", "1", "4096"});
  EXPECT_EQ(fresh.Wait(10000), 2) << "-1: it hung";
}

TEST_F(StuckLock, AnUnrecoverableLockIsToldClearly) {
  pagelode::Arena& a = test::OpenedArena();
  // One process dies holding the lock; the next gives it up without
  // repairing: the lock can never be taken again.
  ASSERT_EQ(test::RunInChild([&] { return pthread_mutex_lock(&a.header->lock) == 0 ? 0 : 1; }), 0);
  // The lock call reports EOWNERDEAD but does hand over the lock. Unlocking without
  // pthread_mutex_consistent makes the mutex unusable for good, and later attempts get
  // ENOTRECOVERABLE. A 1 from either child means that this state was not reached, so the requests
  // below would prove nothing.
  ASSERT_EQ(test::RunInChild([&] {
              if (pthread_mutex_lock(&a.header->lock) != EOWNERDEAD) return 1;
              pthread_mutex_unlock(&a.header->lock);
              return 0;
            }),
            0);
  ExpectRequestsFailInTime("can no longer be taken");
}

// Lock words a peer overwrote: the arena's own lock fails every request
// with its cause, an owner slot's try-lock gives way to the kernel's byte
// lock; no process, zor included, ever ends inside the system's lock call.
struct LockWordCase {
  const char* name;
  enum { kArenaLock, kFreeSlotMark, kEverySlotMark } where;
  size_t field;  // offset in the lock word
  uint32_t value;
  const char* cause;  // nullptr: the requests go on
};

void PrintTo(const LockWordCase& c, std::ostream* os) { *os << c.name; }

class ForgedLockWord : public DamagedArena, public ::testing::WithParamInterface<LockWordCase> {};

TEST_P(ForgedLockWord, FailsWithItsCauseOrGivesWayNeverAborts) {
  const LockWordCase& c = GetParam();
  setenv("PAGELODE_WAIT_MS", "300", 1);
  pagelode::Arena& a = test::OpenedArena();
  std::vector<test::Poke> pokes;
  auto forge_mark = [&](uint32_t slot) {
    pagelode::OwnerSlot& s = a.owners[slot];
    pokes.push_back({PointerToFlat(&s.in_use), 1});
    pokes.push_back({PointerToFlat(&s.running) + static_cast<uint32_t>(c.field), c.value});
  };
  if (c.where == LockWordCase::kArenaLock) {
    pokes.push_back({PointerToFlat(&a.header->lock) + static_cast<uint32_t>(c.field), c.value});
  } else if (c.where == LockWordCase::kFreeSlotMark) {
    forge_mark(pagelode::kOwnerSlots - 1);
  } else {
    for (uint32_t slot = 0; slot < pagelode::kOwnerSlots; ++slot) forge_mark(slot);
  }
  ASSERT_TRUE(test::PokeFromPeer(pokes));

  test::StderrCapture capture;
  const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 100);
  const std::string told = capture.Finish();
  PeerProcess fresh({ZOR_PEER_PATH, "hold", "1", "4096"});
  const bool fresh_served = !fresh.ReadLine(10000).empty();
  const int fresh_status = fresh_served ? 0 : fresh.Wait(10000);
  if (c.cause != nullptr) {
    EXPECT_EQ(block, 0u);
    EXPECT_NE(told.find(c.cause), std::string::npos) << told;
    EXPECT_EQ(fresh_status, 2) << "a fresh process fails its request (134: it aborted, -1: it hung)";
  } else {
    EXPECT_NE(block, 0u) << told;
    EXPECT_TRUE(fresh_served) << "a fresh process is served; it ended with " << fresh_status;
  }
  for (const char* view : {"arena", "reclaim", "names"}) {
    PeerProcess zor({ZOR_PATH, view});
    EXPECT_EQ(zor.Wait(20000), c.cause != nullptr ? 1 : 0) << "zor " << view << " (134: it aborted)";
  }
  PeerProcess inspect({ZOR_PATH, "inspect", std::to_string(kept_)});
  EXPECT_EQ(inspect.Wait(20000), c.cause != nullptr ? 1 : 0) << "zor inspect (134: it aborted)";
  unsetenv("PAGELODE_WAIT_MS");
}

constexpr size_t kKind = offsetof(pthread_mutex_t, __data.__kind);
constexpr size_t kOwner = offsetof(pthread_mutex_t, __data.__owner);

// The robust locks the system lists for this thread (what it walks at the
// thread's end and writes through at each unlock), by their addresses.
std::vector<const void*> RobustLocksOfThisThread() {
  struct robust_list_head* head = nullptr;
  size_t length = 0;
  std::vector<const void*> locks;
  if (syscall(SYS_get_robust_list, 0, &head, &length) != 0 || head == nullptr) return locks;
  const size_t link = offsetof(pthread_mutex_t, __data.__list.__next);
  for (const robust_list* e = head->list.next; e != &head->list && locks.size() < 16; e = e->next) {
    locks.push_back(reinterpret_cast<const char*>(e) - link);
  }
  return locks;
}

// Words overwritten while this process holds the lock (its kind, its owner,
// the links of the thread's list of robust locks that the unlock writes
// through) are put back before it gives the lock back: the lock goes on
// working for everyone, and the thread's list holds what it held.
TEST_F(DamagedArena, ALockWordOverwrittenWhileHeldIsPutBackAtItsRelease) {
  pagelode::Arena& a = test::OpenedArena();
  pagelode::OwnerRef me{};
  ASSERT_TRUE(pagelode::OwnedSlot(&me));
  const std::vector<const void*> before = RobustLocksOfThisThread();
  ASSERT_EQ(before, (std::vector<const void*>{&a.owners[me.slot].running})) << "the slot's mark alone";
  {
    pagelode::ArenaLock lock(a);
    ASSERT_TRUE(lock.held());
    const uint32_t word = PointerToFlat(&a.header->lock);
    const auto list = static_cast<uint32_t>(offsetof(pthread_mutex_t, __data.__list));
    ASSERT_TRUE(test::PokeFromPeer({{word + static_cast<uint32_t>(kKind), 0x40},
                                    {word + static_cast<uint32_t>(kOwner), 0x7FFFFFFF},
                                    {word + list, 0x1000, sizeof(pthread_mutex_t::__data.__list) / 4}}));
  }
  EXPECT_EQ(RobustLocksOfThisThread(), before);
  EXPECT_NE(Allocate(4096), 0u) << pagelode::DeviceFailure();
  ExpectAFreshProcessGetsARegionInside();
}

// A process's first request takes its owner slot, and keeps the slot's mark
// locked, inside the arena's lock; a later one sweeps an owner that ended,
// whose mark it takes and gives back. None of it is taken for damage, and
// the thread's list of robust locks holds the mark alone after.
TEST(ArenaLockWords, TakingASlotAndSweepingAnEndedOwnerLeaveTheListWhole) {
  test::TestArena arena;
  PeerProcess ended({ZOR_PEER_PATH, "hold-quit", "1", "4096"});
  ASSERT_FALSE(ended.ReadLine(10000).empty());
  ended.Wait(10000);
  ASSERT_NE(Allocate(4096), 0u);
  ASSERT_NE(Allocate(4096), 0u);
  pagelode::OwnerRef me{};
  ASSERT_TRUE(pagelode::OwnedSlot(&me));
  EXPECT_EQ(RobustLocksOfThisThread(), (std::vector<const void*>{&test::OpenedArena().owners[me.slot].running}));
  EXPECT_EQ(pagelode::DeviceFailure(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Words, ForgedLockWord,
    ::testing::Values(
        LockWordCase{"ArenaLockKindPriorityProtect", LockWordCase::kArenaLock, kKind, 0x40, "its kind word is 0x40"},
        LockWordCase{"ArenaLockKindPlain", LockWordCase::kArenaLock, kKind, 0, "its kind word is 0x0"},
        LockWordCase{"ArenaLockOwner", LockWordCase::kArenaLock, kOwner, 0xFFFFFFFB, "its owner word is 0xfffffffb"},
        LockWordCase{"FreeSlotMarkKind", LockWordCase::kFreeSlotMark, kKind, 0x40, nullptr},
        LockWordCase{"EverySlotMarkKind", LockWordCase::kEverySlotMark, kKind, 0x40, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zavozi95
