// The page-provider device against real shared memory: sharing between
// processes, many processes at once, killed processes, memory given back,
// selectors, and an arena that cannot be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "pagelode/arena_layout.h"
#include "pagelode/device.h"
#include "pagelode/selectors.h"
#include "pagelode/settings.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/stderr_capture.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
// The test library's switches (frame/speed_switches.cpp).
SpeedSwitches& SwitchesForTest();

namespace {

using test::PeerProcess;

// The three results of one AllocateRegion call. `far_base` packs a selector in its upper 16 bits
// and an offset in its lower 16. The zero defaults let a case tell a value that was never filled
// in from a real address.
struct Region {
  uint32_t region = 0;
  uint32_t base = 0;
  uint32_t far_base = 0;
};

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. A refused
// request is recorded as a failure, and the case still runs on with whatever the call left in `r`.
Region Allocate(uint32_t bytes) {
  Region r;
  EXPECT_EQ(AllocateRegion(bytes, &r.region, &r.base, 2, &r.far_base), 1) << bytes << " bytes";
  return r;
}

// A snapshot: it does not follow later changes, so the cases take a new one after each step that
// reserves or frees.
pagelode::ArenaView View() {
  pagelode::ArenaView view;
  EXPECT_TRUE(pagelode::DescribeArena(&view));
  return view;
}

// Parses the line of addresses a peer prints. Reading stops at the first thing that is no number,
// so a cause printed in place of addresses gives an empty vector, and the callers check the size
// before they index.
std::vector<uint32_t> Numbers(const std::string& line) {
  std::vector<uint32_t> numbers;
  std::istringstream in(line);
  for (uint64_t n; in >> n;) numbers.push_back(static_cast<uint32_t>(n));
  return numbers;
}

// The suite's launcher gives every case the suite's own arena name and the
// default size, whatever the user has exported: a test never makes, sizes or
// spoils the user's arena.
TEST(SuiteArena, EveryCaseStartsInTheSuitesOwnArenaWhateverTheUserExported) {
  const char* name = getenv("PAGELODE_ARENA");
  const char* size = getenv("PAGELODE_SIZE");
  ASSERT_NE(name, nullptr);
  // With a start position of 0, `rfind` can match only at the front, so this tests the prefix and
  // nothing further along the name.
  EXPECT_EQ(std::string(name).rfind("/zor-ctest-", 0), 0u) << name;
  EXPECT_TRUE(size == nullptr || size[0] == '\0') << size;
}

// gtest builds a new fixture for each case, so `arena_` exists before the body runs. The exact
// counts of regions and pages in the cases hold only while nothing else reserves in that arena.
class ArenaTest : public ::testing::Test {
 protected:
  test::TestArena arena_;
};

TEST_F(ArenaTest, ARegionIsCommittedSharedMemoryAtItsOwnAddressBelowFourGiB) {
  // 10000 bytes need three pages: two hold 8192, three hold 12288. The page counts below follow
  // from this.
  const Region r = Allocate(10000);
  EXPECT_EQ(r.base, r.region);
  EXPECT_GE(r.base, pagelode::kDefaultBase);
  EXPECT_EQ(r.base % 4096, 0u);
  EXPECT_NE(r.far_base, 0u);
  EXPECT_EQ(r.far_base & 0xFFFF, 0u);
  memset(FlatToPointer(r.base), 0xA5, 3 * 4096);  // all three pages are there

  const pagelode::ArenaView v = View();
  ASSERT_EQ(v.regions.size(), 1u);
  EXPECT_EQ(v.regions[0].start, r.base);
  EXPECT_EQ(v.regions[0].pages, 3u);
  EXPECT_TRUE(v.regions[0].committed);
  EXPECT_EQ(v.regions[0].owner.pid, getpid());
  EXPECT_EQ(v.pages_in_use, 3u);
  EXPECT_EQ(ReleaseRegion(r.region, r.far_base), 1);
  ReleaseKeptRegions();  // a region kept for reuse is still in use
  EXPECT_EQ(View().pages_in_use, 0u);
}

TEST_F(ArenaTest, AnotherProgramReadsTheBytesAtTheSameAddress) {
  const Region r = Allocate(4096);
  strcpy(static_cast<char*>(FlatToPointer(r.base + 100)), "shared across processes");
  // The peer starts only after the bytes are written, so no further signal between the two
  // processes is needed. It compares the length of the text without its terminating zero.
  PeerProcess reader({ZOR_PEER_PATH, "expect", std::to_string(r.base + 100), "shared across processes"});
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.Wait(), 0);
  PeerProcess wrong({ZOR_PEER_PATH, "expect", std::to_string(r.base + 100), "something else"});
  EXPECT_EQ(wrong.Wait(), 1) << "the reader really compares";
}

TEST_F(ArenaTest, LiveRegionsAreNeverAdjacent) {
  std::vector<Region> regions;
  // These sizes take 1, 1, 16, 2 and 2 pages. Freeing the second opens a one-page gap between live
  // neighbours, which the next 4096-byte request could fill exactly.
  for (uint32_t bytes : {4096u, 1u, 65536u, 8192u, 4097u}) regions.push_back(Allocate(bytes));
  ReleaseRegion(regions[1].region, 0);
  regions.push_back(Allocate(4096));  // into the gap that was freed
  const pagelode::ArenaView v = View();
  // Compares each region with the one before it, which relies on the view listing regions by
  // rising address.
  for (size_t i = 1; i < v.regions.size(); ++i) {
    const uint32_t end = v.regions[i - 1].start + v.regions[i - 1].pages * 4096;
    // The comparison is strict: a region of 2 pages at address S ends at S + 8192, and a neighbour
    // starting exactly there would fail.
    EXPECT_GT(v.regions[i].start, end) << "one past a region's end is never another region's first byte";
  }
}

TEST_F(ArenaTest, FreeRefusesWhatIsNoRegionOfThisProcessAndChangesNothing) {
  const Region r = Allocate(8192);
  // This address is page-aligned and inside a live region, so only a check against the region's
  // recorded start can refuse it. The next line tries an unaligned one.
  EXPECT_EQ(FreePages(r.base + 4096), 0) << "not a region start";
  EXPECT_EQ(FreePages(r.base + 1), 0);
  EXPECT_EQ(FreePages(0x10), 0) << "outside the arena";
  EXPECT_EQ(FreePages(0xFFFFF000), 0);
  EXPECT_EQ(View().live_regions, 1u);
  EXPECT_EQ(FreePages(r.base), 1);
  EXPECT_EQ(FreePages(r.base), 0) << "already freed";
  // FreePages gives the region back at once; unlike after ReleaseRegion, no ReleaseKeptRegions is
  // needed before the count drops.
  EXPECT_EQ(View().live_regions, 0u);
}

TEST_F(ArenaTest, ARegionOfAnotherLiveProcessIsNotFreed) {
  PeerProcess holder({ZOR_PEER_PATH, "hold", "1", "4096"});
  // Waiting for the line also orders the two processes: the peer prints only after its region is
  // reserved and filled with 0x5A.
  const std::vector<uint32_t> held = Numbers(holder.ReadLine());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(FreePages(held[0]), 0);
  EXPECT_EQ(View().live_regions, 1u);
  EXPECT_EQ(*static_cast<uint8_t*>(FlatToPointer(held[0])), 0x5A) << "its bytes are untouched";
}

TEST_F(ArenaTest, TheRegionsOfAKilledProcessComeBack) {
  PeerProcess holder({ZOR_PEER_PATH, "hold", "5", "20000"});
  ASSERT_EQ(Numbers(holder.ReadLine()).size(), 5u);
  // 20000 bytes round up to 5 pages (4 pages hold only 16384), and 5 regions of 5 pages make 25.
  EXPECT_EQ(View().pages_in_use, 25u);
  holder.Kill(SIGKILL);
  // A death by signal is reported as 128 plus the signal number. The wait has to come before the
  // reclamation, which takes regions only from owners that have ended.
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  const pagelode::Reclaimed back = pagelode::ReclaimRegionsOfDeadProcesses();
  EXPECT_EQ(back.regions, 5u);
  EXPECT_EQ(back.pages, 25u);
  const pagelode::ArenaView v = View();
  EXPECT_EQ(v.pages_in_use, 0u);
  EXPECT_EQ(v.free_pages, v.page_count - v.first_data_page) << "no page is lost";
}

TEST_F(ArenaTest, AFullArenaReclaimsTheRegionsOfDeadProcessesByItself) {
  // In 2 MB the holder's five regions of 256 KB take 1.25 MB, leaving less than 0.75 MB. The later
  // request for 1.5 MB therefore cannot succeed unless the dead holder's pages come back, and the
  // case never asks for a reclamation itself.
  test::TestArena small("2M");
  const uint32_t bytes = 256 << 10;
  PeerProcess holder({ZOR_PEER_PATH, "hold", "5", std::to_string(bytes)});
  ASSERT_EQ(Numbers(holder.ReadLine()).size(), 5u);
  holder.Kill(SIGKILL);
  holder.Wait();
  uint32_t region = 0, base = 0, far_base = 0;
  EXPECT_EQ(AllocateRegion(6 * bytes, &region, &base, 2, &far_base), 1)
      << "the dead holder's pages are needed and taken back";
}

TEST_F(ArenaTest, AProcessKilledHoldingTheLockStopsNoOne) {
  const Region before = Allocate(4096);
  PeerProcess locker({ZOR_PEER_PATH, "lock"});
  // Once this line is read the peer really holds the lock, so the kill is certain to hit a holder.
  ASSERT_EQ(locker.ReadLine(), "locked");
  locker.Kill(SIGKILL);
  locker.Wait();
  const Region after = Allocate(8192);
  EXPECT_NE(after.base, 0u);
  const pagelode::ArenaView v = View();
  EXPECT_EQ(v.live_regions, 2u) << "the bookkeeping was rebuilt from the region records";
  // One page from before the kill and two from after it. Counting both shows that the earlier
  // region survived as well as the new one.
  EXPECT_EQ(v.pages_in_use, 3u);
  EXPECT_EQ(ReleaseRegion(before.region, 0), 1);
  EXPECT_EQ(ReleaseRegion(after.region, 0), 1);
}

TEST_F(ArenaTest, ManyProcessesReserveAndFreeAtOnceWithoutOverlapOrLoss) {
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < kPeers; ++i) {
    // Each peer gets its own seed, 1000 to 1007, so their sequences differ from each other yet
    // repeat from run to run. All are started before the first wait, so that they compete for the
    // arena.
    peers.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{ZOR_PEER_PATH, "stress", "3000", std::to_string(1000 + i)}));
  }
  for (auto& p : peers) EXPECT_EQ(p->Wait(60000), 0) << "3: a pattern was spoilt (overlap); 4: a free failed";
  // What the peers kept for reuse stayed with them at their exit, and goes
  // back as the regions of owners that ended.
  pagelode::ReclaimRegionsOfDeadProcesses();
  const pagelode::ArenaView v = View();
  EXPECT_EQ(v.live_regions, 0u);
  EXPECT_EQ(v.pages_in_use, 0u);
  EXPECT_EQ(v.free_pages, v.page_count - v.first_data_page);
}

TEST_F(ArenaTest, FreedPagesNoLongerUseMemory) {
  // The arena's own bookkeeping takes memory too. Making the arena before the first measurement
  // keeps that cost out of the difference measured for the region.
  pagelode::CloseDevice(pagelode::OpenDevice());  // makes the arena
  const long long empty = arena_.AllocatedBytes();
  ASSERT_GE(empty, 0);
  const Region r = Allocate(1 << 20);
  const long long committed = arena_.AllocatedBytes();
  EXPECT_GE(committed - empty, 1 << 20) << "a commit backs the pages for real";
  ReleaseRegion(r.region, 0);
  // Without this step the freed region could stay with the process for reuse, its pages still
  // backed, and the measurement below would not drop.
  ReleaseKeptRegions();
  EXPECT_LE(arena_.AllocatedBytes(), committed - (1 << 20)) << "the region's memory went back to the system";
}

TEST_F(ArenaTest, ACommitTheSystemCannotBackFails) {
  // A shared-memory file system of the test's own, too small for the commit.
  const int status = test::RunInChild([] {
    // Runs in a child because the new mount namespace, the mounts and the changed setting must not
    // reach the rest of the suite. Exit code 77 stands for "cannot be tried here" and becomes a
    // skip; 1 to 4 name the check that failed.
    if (unshare(CLONE_NEWNS) != 0) return 77;
    // Makes every mount private first; with shared propagation the small tmpfs could also appear
    // over /dev/shm outside this namespace.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) return 77;
    // The arena is larger than the 1 MB file system on purpose: a sparse object may have that size
    // without using the space, so the failure comes when 4 MB must be backed. The 64 KB request
    // afterwards still fits.
    setenv("PAGELODE_SIZE", "16M", 1);
    uint32_t region = 0, base = 0, far_base = 0;
    if (AllocateRegion(4 << 20, &region, &base, 2, &far_base) != 0) return 1;
    // A refused request must leave no entry in this process's registry, or the engine would go on
    // treating the address as a region it owns.
    for (uint32_t e : Engine().region_registry.entries) {
      if (e != 0) return 2;
    }
    pagelode::ArenaView v;
    if (!pagelode::DescribeArena(&v) || v.live_regions != 0) return 3;  // the reservation was given back
    if (AllocateRegion(64 << 10, &region, &base, 2, &far_base) != 1) return 4;  // what fits still works
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here (needs root): cannot fill a file system";
  EXPECT_EQ(status, 0);
}

TEST_F(ArenaTest, SelectorsReadTheRegionThroughASegmentRegister) {
  if (!pagelode::DescriptorsUsable()) {
    GTEST_SKIP() << "this kernel does not let a process change its local descriptor table";
  }
  const Region r = Allocate(3 * 65536);
  auto* bytes = static_cast<uint8_t*>(FlatToPointer(r.base));
  // One marker for each 64 KB segment, at offsets 300, 7 and 65535. The last is the final byte a
  // limit of 65535 allows, so a limit one too small would be caught.
  bytes[300] = 0x42;
  bytes[65536 + 7] = 0x43;
  bytes[2 * 65536 + 65535] = 0x44;
  const auto first = static_cast<uint16_t>(r.far_base >> 16);
  // The low three bits of an x86 selector are the table bit (4, the local table) and the privilege
  // level (3). Index 5, for example, gives 5 x 8 + 7 = 47, and 47 >> 3 gives 5 back.
  EXPECT_EQ(first & 7, 7) << "selector = index x 8 + 7";
  const uint32_t index = first >> 3;
  EXPECT_EQ(pagelode::DescriptorHolds(index, r.base, 65535), !SwitchesForTest().lazy_descriptors)
      << "made in the shared table; in this process's only when asked for";
  // Has to come before the reads: descriptors belong to one process's table, and with lazy
  // descriptors nothing has been put there yet. The far address must not change by being
  // installed.
  ASSERT_EQ(InstallRegionSelectors(r.region), r.far_base);
  EXPECT_TRUE(pagelode::DescriptorHolds(index + 2, r.base + 2 * 65536, 65535));
  uint8_t b = 0;
  ASSERT_TRUE(pagelode::ReadThroughSelector(first, 300, &b));
  EXPECT_EQ(b, 0x42);
  ASSERT_TRUE(pagelode::ReadThroughSelector(static_cast<uint16_t>(first + 8), 7, &b));
  EXPECT_EQ(b, 0x43) << "one selector per 64 KB, consecutive";
  ASSERT_TRUE(pagelode::ReadThroughSelector(static_cast<uint16_t>(first + 16), 65535, &b));
  EXPECT_EQ(b, 0x44);
  ASSERT_EQ(View().regions[0].selector_count, 3u);

  strcpy(reinterpret_cast<char*>(bytes + 1000), "far away");
  // Adding 1000 changes only the offset, since the low 16 bits of `far_base` are zero; the
  // selector stays that of the first segment.
  PeerProcess reader({ZOR_PEER_PATH, "expect-far", std::to_string(r.far_base + 1000), "far away"});
  EXPECT_EQ(reader.Wait(), 0) << "another process installs the live selectors and reads the same bytes";
}

TEST_F(ArenaTest, AFreedRegionGivesItsSelectorsBack) {
  const Region a = Allocate(4096);
  ASSERT_NE(a.far_base, 0u);
  ASSERT_EQ(InstallRegionSelectors(a.region), a.far_base);
  // Must be switched off before the release, which is where a region would otherwise be kept
  // together with its selectors.
  SwitchesForTest().region_recycling = false;  // a kept region keeps its alias
  ReleaseRegion(a.region, a.far_base);
  if (pagelode::DescriptorsUsable()) {
    // Shifting by 19 takes off the 16 offset bits and the selector's 3 low bits in one step,
    // leaving the table index. The limit is 4095 because the region is a single page.
    EXPECT_FALSE(pagelode::DescriptorHolds(a.far_base >> 19, a.base, 4095)) << "cleared in this process too";
  }
  const Region b = Allocate(4096);
  EXPECT_EQ(b.far_base, a.far_base) << "the freed alias is handed out again";
}

// The arena cannot be had: every request fails, and the device keeps the
// cause with the setting to change for the library to report (it writes
// nothing itself).
struct UnusableCase {
  // Becomes part of the gtest case name, so it may hold only letters and digits.
  const char* name;
  // Runs after the test has named its 4 MB arena and before the first request, so it can spoil the
  // object, the address range or the settings.
  std::function<void(const std::string& object)> prepare;
  // A piece of text the device's message must contain; the rest of the message is not compared.
  const char* cause;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableArena : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableArena, IsToldOnceAndEveryRequestFails) {
  test::TestArena arena("4M");
  GetParam().prepare(arena.name());
  // GTEST_SKIP inside `prepare` returns only from that lambda, so the test has to notice the skip
  // and leave by itself.
  if (IsSkipped()) return;
  test::StderrCapture capture;
  uint32_t region = 0, base = 0, far_base = 0;
  EXPECT_EQ(AllocateRegion(4096, &region, &base, 2, &far_base), 0);
  EXPECT_EQ(AllocateRegion(4096, &region, &base, 2, &far_base), 0);
  EXPECT_EQ(capture.Finish(), "");
  const std::string cause = pagelode::DeviceFailure();
  EXPECT_NE(cause.find(GetParam().cause), std::string::npos) << cause;
  EXPECT_EQ(cause.find('\n'), std::string::npos) << "one line: " << cause;
}

// Returns void because the ASSERT macros need it; a failed one leaves only this function. The size
// is the 4 MB the tests configure, so that the contents, the owner or a later change of setting is
// what makes the object unusable.
void MakeObject(const std::string& name, const std::string& contents, uid_t owner) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
  ASSERT_EQ(pwrite(fd, contents.data(), contents.size(), 0), static_cast<ssize_t>(contents.size()));
  if (owner != geteuid()) {
    ASSERT_EQ(fchown(fd, owner, owner), 0);
  }
  close(fd);
}

// Each case spoils one thing. In PastFourGiB the base 0xFFF00000 leaves only 1 MB below 4 GiB, so
// a 4 MB arena would end at 0x100300000.
INSTANTIATE_TEST_SUITE_P(
    Causes, UnusableArena,
    ::testing::Values(
        UnusableCase{"AddressInUse",
                     [](const std::string&) {
                       setenv("PAGELODE_BASE", "0x50000000", 1);  // clear of the suite's own arena
                       // Occupies one page 1 MB into the range 0x50000000 to 0x50400000 that the
                       // arena needs. MAP_FIXED_NOREPLACE makes the call fail rather than replace
                       // a mapping already there.
                       mmap(FlatToPointer(0x50100000), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                            -1, 0);
                     },
                     "PAGELODE_BASE"},
        UnusableCase{"NotAnArena", [](const std::string& name) { MakeObject(name, "garbage", geteuid()); },
                     "not a page-provider arena"},
        UnusableCase{"AnotherUsersObject",
                     [](const std::string& name) {
                       if (geteuid() != 0) GTEST_SKIP() << "only root can make an object of another user";
                       MakeObject(name, "", 4321);
                     },
                     "belongs to another user"},
        UnusableCase{"OtherGeometry",
                     [](const std::string& name) {
                       MakeObject(name, "", geteuid());  // 4M, while this process asks for 8M
                       setenv("PAGELODE_SIZE", "8M", 1);
                     },
                     "PAGELODE_SIZE"},
        UnusableCase{"BadSizeSetting", [](const std::string&) { setenv("PAGELODE_SIZE", "lots", 1); },
                     "PAGELODE_SIZE='lots'"},
        UnusableCase{"PastFourGiB", [](const std::string&) { setenv("PAGELODE_BASE", "0xFFF00000", 1); },
                     "4 GiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a host sees when the arena cannot be used: the engine's own codes
// ("Fail to start" for a heap, "Global memory allocation fails" for a page
// block), readable with ZORGetLastError, and the device's cause shown once,
// on the engine's channel, so that the messages option and the handler
// govern it like every other report.
enum class Listening { kMessageLine, kMessagesOff, kSilencingHandler };

class UnusableArenaReport : public ::testing::TestWithParam<Listening> {};

std::string ListeningName(const ::testing::TestParamInfo<Listening>& info) {
  // Indexed by the enumerator's value, so the names must stay in the order of `Listening`.
  static const char* const kNames[] = {"MessageLine", "MessagesOff", "SilencingHandler"};
  return kNames[static_cast<int>(info.param)];
}

// Global because the handler is a plain function with no context argument. It is never cleared,
// and the exact comparison below counts on a single case filling it.
std::vector<std::pair<int32_t, int32_t>> g_handled;
// Records the report and returns 0, which the silent case below expects to suppress the printed
// message.
int32_t Silence(int32_t heap, int32_t code, uint32_t) {
  g_handled.emplace_back(heap, code);
  return 0;
}

TEST_P(UnusableArenaReport, LeavesTheEngineCodeAndTellsTheCauseOnce) {
  test::TestArena arena("4M");
  MakeObject(arena.name(), "garbage", geteuid());
  if (GetParam() == Listening::kMessagesOff) ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  static const ZORHandler handler = Silence;
  if (GetParam() == Listening::kSilencingHandler) {
    ZORSetOption(ZOR_OPTION_MESSAGES, 1);  // the defaults first: they drop an earlier handler
    ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler);
  }
  test::StderrCapture capture;
  // The heap comes first, so the first failure is the engine's start; the page block then fails
  // with a code of its own. The handler's list and the message checks below depend on this order.
  EXPECT_EQ(ZORCreateHeap(4096, HEAP_ATTR_GROW), -1);
  ZORLastError why{0, 0};
  EXPECT_EQ(ZORGetLastError(&why), 1);
  EXPECT_EQ(why.last_operation, static_cast<uint32_t>(ZOR_OP_MODE));
  EXPECT_EQ(why.last_error, ZOR_ERR_ENGINE_START);
  EXPECT_EQ(ZORAlloc(HEAP_ID_PAGES, 100), 0u);
  EXPECT_EQ(ZORGetLastError(&why), 1);
  EXPECT_EQ(why.last_error, ZOR_ERR_MEMORY);
  const std::string told = capture.Finish();
  if (GetParam() == Listening::kMessageLine) {
    // Position 0 means nothing was printed ahead of the engine's own message.
    EXPECT_EQ(told.find("[Fail to start ZOR engine !]"), 0u) << told;
    const size_t cause = told.find("[pagelode] the page-provider arena " + arena.name());
    EXPECT_NE(cause, std::string::npos) << told;
    EXPECT_NE(told.find("not a page-provider arena"), std::string::npos) << told;
    // Searching from one past the first match finds a second telling of the cause, if the failed
    // page block had repeated it.
    EXPECT_EQ(told.find("[pagelode]", cause + 1), std::string::npos) << "the cause is told once: " << told;
    EXPECT_NE(told.find("[Global memory allocation fails !]"), std::string::npos) << told;
  } else {
    EXPECT_EQ(told, "");
  }
  if (GetParam() == Listening::kSilencingHandler) {
    // Exactly two reports, in order: the heap creation with -1, as no heap exists yet, then the
    // page block with HEAP_ID_PAGES. The device's cause must not arrive as a third call.
    EXPECT_EQ(g_handled, (std::vector<std::pair<int32_t, int32_t>>{{-1, ZOR_ERR_ENGINE_START},
                                                                   {HEAP_ID_PAGES, ZOR_ERR_MEMORY}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Listeners, UnusableArenaReport,
                         ::testing::Values(Listening::kMessageLine, Listening::kMessagesOff,
                                           Listening::kSilencingHandler),
                         ListeningName);

}  // namespace
}  // namespace zavozi95
