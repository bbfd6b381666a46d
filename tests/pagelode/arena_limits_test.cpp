// The arena at the system's limits and with hostile settings: every limit is
// an error with its cause, never a signal; a start that fails leaves nothing
// behind; a passing failure is tried again by a later call; the arena is
// used only with mode 0600; a maker that died half way does not block it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "pagelode/device.h"
#include "pagelode/settings.h"
#include "pages/region_registry.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

using test::PeerProcess;

bool Allocates() {
  uint32_t region = 0, base = 0, far_base = 0;
  return AllocateRegion(4096, &region, &base, 2, &far_base) == 1;
}

bool ObjectExists(const test::TestArena& arena) {
  struct stat st;
  return stat(arena.path().c_str(), &st) == 0;
}

// Whether this process maps anything of the object.
bool MapsObject(const test::TestArena& arena) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(arena.path()) != std::string::npos) return true;
  }
  return false;
}

std::string Cause() { return pagelode::DeviceFailure(); }

// Settings: digits (or 0x and hex digits) with an optional K/M/G for the
// size; no sign, no blank, no overflow; the arena ends strictly below 4 GiB.
struct SettingCase {
  const char* base;  // nullptr: the default
  const char* size;
  bool accepted;
};

void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << "BASE=" << (c.base ? c.base : "(default)") << " SIZE=" << (c.size ? c.size : "(default)");
}

class Settings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(Settings, AreReadStrictlyAndARefusedStartLeavesNothing) {
  test::TestArena arena("1M");
  const SettingCase& c = GetParam();
  if (c.base != nullptr) setenv("PAGELODE_BASE", c.base, 1);
  if (c.size != nullptr) setenv("PAGELODE_SIZE", c.size, 1);
  pagelode::ArenaSettings read{};
  std::string why;
  EXPECT_EQ(pagelode::ReadArenaSettings(&read, &why), c.accepted) << why;
  if (c.accepted) {
    EXPECT_LT(uint64_t{read.base} + read.size, 1ull << 32);
    return;
  }
  EXPECT_FALSE(Allocates());
  EXPECT_NE(Cause().find("PAGELODE_"), std::string::npos) << Cause();
  EXPECT_FALSE(ObjectExists(arena)) << "no object is left behind";
  EXPECT_FALSE(MapsObject(arena)) << "no mapping is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Settings,
    ::testing::Values(SettingCase{nullptr, "18446744073709547520", false}, SettingCase{nullptr, " -4096", false},
                      SettingCase{nullptr, "-4096", false}, SettingCase{nullptr, "+1048576", false},
                      SettingCase{nullptr, "1048576 ", false}, SettingCase{nullptr, "4294967296", false},
                      SettingCase{nullptr, "4G", false}, SettingCase{nullptr, "0x", false},
                      SettingCase{nullptr, "1.5M", false}, SettingCase{nullptr, "010M", false},
                      SettingCase{nullptr, "1M1", false}, SettingCase{nullptr, "99999999999999999999999", false},
                      SettingCase{"18446744073709547520", nullptr, false}, SettingCase{" -4096", nullptr, false},
                      SettingCase{"0x-1000", nullptr, false}, SettingCase{"0xFFDFE000", "2105344", false},
                      SettingCase{"0xFFFFF000", "1M", false}, SettingCase{"536870912", "1M", true},
                      SettingCase{"0xFFDFD000", "2105344", true}, SettingCase{"0x20000000", "0x100000", true},
                      SettingCase{nullptr, "16M", true}));

TEST(SettingsWait, IsANumberOfMillisecondsAboveZero) {
  for (const char* bad : {"0", "-1", "10s", " 5", "5000000000"}) {
    setenv("PAGELODE_WAIT_MS", bad, 1);
    pagelode::ArenaSettings read{};
    std::string why;
    EXPECT_FALSE(pagelode::ReadArenaSettings(&read, &why)) << bad;
    EXPECT_NE(why.find("PAGELODE_WAIT_MS"), std::string::npos) << why;
  }
  setenv("PAGELODE_WAIT_MS", "250", 1);
  pagelode::ArenaSettings read{};
  std::string why;
  ASSERT_TRUE(pagelode::ReadArenaSettings(&read, &why)) << why;
  EXPECT_EQ(read.wait_milliseconds, 250u);
  unsetenv("PAGELODE_WAIT_MS");
  ASSERT_TRUE(pagelode::ReadArenaSettings(&read, &why));
  EXPECT_EQ(read.wait_milliseconds, pagelode::kDefaultWaitMilliseconds);
}

// A shared-memory file system that is full before the first call: the
// tables cannot be backed, which is an error (no SIGBUS), nothing is left,
// and once there is room a later call makes the arena.
TEST(ArenaLimits, AFullFileSystemIsAnErrorAndALaterCallTriesAgain) {
  test::TestArena arena("16M");
  const int status = test::RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) return 77;
    if (Allocates()) return 1;
    if (Cause().find("no room for its tables") == std::string::npos) return 2;
    if (ObjectExists(arena) || MapsObject(arena)) return 3;
    if (umount("/dev/shm") != 0 || mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m") != 0) return 77;
    return Allocates() ? 0 : 4;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here (needs root): cannot fill a file system";
  EXPECT_EQ(status, 0) << "1: served anyway, 2: wrong cause, 3: left behind, 4: not tried again, 135: SIGBUS";
}

// ulimit -f below the arena's size: an error naming the limit, no SIGXFSZ.
TEST(ArenaLimits, AFileSizeLimitIsAnErrorNotASignal) {
  test::TestArena arena("16M");
  const int status = test::RunInChild([&] {
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit low{1 << 20, limit.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) return 77;
    if (Allocates()) return 1;
    if (Cause().find("ulimit -f") == std::string::npos) return 2;
    if (ObjectExists(arena) || MapsObject(arena)) return 3;
    setrlimit(RLIMIT_FSIZE, &limit);
    return Allocates() ? 0 : 4;
  });
  if (status == 77) GTEST_SKIP() << "the file-size limit cannot be set here";
  EXPECT_EQ(status, 0) << "1: served anyway, 2: wrong cause, 3: left behind, 4: not tried again, 153: SIGXFSZ";
}

// An arena whose mode was widened is refused at every open.
TEST(ArenaLimits, AnArenaOtherUsersCouldWriteIsRefused) {
  test::TestArena arena("4M");
  ASSERT_TRUE(Allocates());
  ASSERT_EQ(chmod(arena.path().c_str(), 0666), 0);
  PeerProcess fresh({ZOR_PEER_PATH, "open"});
  const std::string told = fresh.ReadLine(10000);
  EXPECT_NE(told.find("its mode is 0666, not 0600"), std::string::npos) << told;
  EXPECT_EQ(fresh.Wait(10000), 0);
  ASSERT_EQ(chmod(arena.path().c_str(), 0600), 0);
  PeerProcess again({ZOR_PEER_PATH, "open"});
  EXPECT_EQ(again.ReadLine(10000), "ok");
}

// A maker that ended before it finished left an object with no size, or a
// full size and no header: the next process makes it afresh.
class HalfMade : public ::testing::TestWithParam<off_t> {};

TEST_P(HalfMade, IsMadeAfresh) {
  test::TestArena arena("4M");
  const int fd = shm_open(arena.name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, GetParam()), 0);
  close(fd);
  EXPECT_TRUE(Allocates()) << Cause();
  PeerProcess fresh({ZOR_PEER_PATH, "open"});
  EXPECT_EQ(fresh.ReadLine(10000), "ok");
}

INSTANTIATE_TEST_SUITE_P(Sizes, HalfMade, ::testing::Values(off_t{0}, off_t{4} << 20),
                         [](const auto& info) { return info.param == 0 ? "NoSize" : "NoHeader"; });

// A maker that is stopped half way: the wait for it is bounded, and a later
// call, once it is gone, makes the arena.
TEST(ArenaLimits, AStalledMakerIsWaitedForInBoundAndALaterCallGoesOn) {
  test::TestArena arena("4M");
  setenv("PAGELODE_WAIT_MS", "300", 1);
  PeerProcess maker({ZOR_PEER_PATH, "make-stall"});
  ASSERT_EQ(maker.ReadLine(10000), "making");
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_FALSE(Allocates());
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_LT(end.tv_sec - start.tv_sec, 5) << "the wait is bounded";
  EXPECT_NE(Cause().find("another process has been making it for more than 300 ms"), std::string::npos) << Cause();
  maker.Kill(SIGKILL);
  maker.Wait(10000);
  EXPECT_TRUE(Allocates()) << "the failure passed: " << Cause();
  unsetenv("PAGELODE_WAIT_MS");
}

// One call of the library waits for the maker when it attaches and again in
// each device request it makes: all those waits share one bound.
TEST(ArenaLimits, OneCallWaitsForAStalledMakerWithinOneBound) {
  test::TestArena arena("4M");
  setenv("PAGELODE_WAIT_MS", "1000", 1);
  PeerProcess maker({ZOR_PEER_PATH, "make-stall"});
  ASSERT_EQ(maker.ReadLine(10000), "making");
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_LT(ZORCreateHeap(4096, HEAP_ATTR_GROW), 2);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long took = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
  EXPECT_GE(took, 900) << "the call waited for the maker";
  EXPECT_LT(took, 1800) << "one bound for the whole call, not one for each of its waits";
  maker.Kill(SIGKILL);
  maker.Wait(10000);
  EXPECT_GE(ZORCreateHeap(4096, HEAP_ATTR_GROW), 2) << "the next call has a bound of its own: " << Cause();
  unsetenv("PAGELODE_WAIT_MS");
}

}  // namespace
}  // namespace zavozi95
