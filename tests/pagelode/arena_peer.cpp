// A second process for the arena tests. Each mode does one thing and tells
// the test on standard output; every mode ends by itself within a bound.
//   expect ADDRESS TEXT           exit 0 when the bytes at ADDRESS are TEXT (read before any call)
//   expect-far FAR TEXT           the same, read through the selector of FAR
//   expect-far-public FAR TEXT    the same, the selectors installed by zorx_install_selectors
//   hold COUNT BYTES              take COUNT regions, print their addresses, wait
//   lock                          take the arena's lock, print "locked", wait
//   stress ITERATIONS SEED        reserve, fill, check and free regions at random
//   free ADDRESS                  print the result of freeing ADDRESS
//   engine-free ADDRESS           print ZORFree(-1, ADDRESS) and the error it left
//   poke (ADDRESS VALUE COUNT)... write the 32-bit VALUE at ADDRESS, COUNT words, for each
//                                 triple in turn, then print "poked"
//   open                          make or open the arena, print "ok" or the cause it cannot
//   reclaim                       print the regions and pages reclaimed from ended owners
//   hold-exit COUNT BYTES         take COUNT regions, print their addresses, exit normally
//   hold-quit COUNT BYTES         the same, but end with _exit (no unload of the library)
//   make-stall                    create the arena's object, hold its maker lock, print "making", wait
//   truncate BYTES                cut or grow the arena's object to BYTES with ftruncate, print "sized"
//   publish NAME                  take a page block, publish NAME for it, print the result, wait
//   produce NAME KEPT BLOCKS      a heap of BLOCKS painted blocks and a page block that lists them
//                                 (published_list.h), published as NAME (kept when KEPT is 1); print the
//                                 list's address; once its go word is set, BLOCKS more in new segments of
//                                 the heap, print "grown", wait
//   produce-exit NAME KEPT BLOCKS the same without growing, then exit normally
//   find NAME                     find NAME (holding its publisher's regions), print the address, wait
//   hold-byte SLOT                take the hold byte of owner slot SLOT without finding anything, print
//                                 "held", wait
#if defined(_WIN32)
#include <windows.h>
// Win16's pointer qualifiers, empty macros that would swallow names such as `far`.
#undef far
#undef near

#include <thread>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "pagelode/arena.h"
#include "pagelode/arena_layout.h"
#include "pagelode/device.h"
#include "pagelode/selectors.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/published_list.h"
#include "zavozi95.h"

using namespace zavozi95;

namespace {

constexpr unsigned kLifetimeSeconds = 60;

uint32_t Number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

void WaitToBeKilled() {
#if defined(_WIN32)
  for (;;) Sleep(INFINITE);
#else
  for (;;) pause();
#endif
}

// Every mode ends by itself within the bound, whatever the test does.
void EndAfterLifetime() {
#if defined(_WIN32)
  std::thread([] {
    Sleep(kLifetimeSeconds * 1000);
    TerminateProcess(GetCurrentProcess(), 128 + 14);
  }).detach();
#else
  alarm(kLifetimeSeconds);
#endif
}

// The library mapped the shared arena when it was loaded: a block another
// process handed over can be read before any call.
int Expect(uint32_t address, const char* text) {
  return memcmp(FlatToPointer(address), text, strlen(text)) == 0 ? 0 : 1;
}

// This process has no heaps of its own: it cannot free another's block.
int EngineFree(uint32_t address) {
  const int32_t result = ZORFree(-1, address);
  printf("%d %d\n", result, Engine().last_error);
  return 0;
}

int ExpectFar(uint32_t far, const char* text, bool through_export) {
  if ((through_export ? zorx_install_selectors() : pagelode::InstallSelectors()) <= 0) return 2;
  const auto selector = static_cast<uint16_t>(far >> 16);
  for (size_t i = 0; text[i] != '\0'; ++i) {
    uint8_t byte = 0;
    if (!pagelode::ReadThroughSelector(selector, static_cast<uint16_t>((far & 0xFFFF) + i), &byte)) return 2;
    if (byte != static_cast<uint8_t>(text[i])) return 1;
  }
  return 0;
}

int Hold(uint32_t count, uint32_t bytes) {
  std::string line;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t region = 0, base = 0, far_base = 0;
    if (!AllocateRegion(bytes, &region, &base, 2, &far_base)) return 2;
    memset(FlatToPointer(base), 0x5A, bytes);
    line += std::to_string(base) + " ";
  }
  printf("%s\n", line.c_str());
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

int Lock() {
  pagelode::Arena* arena = pagelode::OpenArena();
  if (arena == nullptr) return 2;
  const auto* lock = new pagelode::ArenaLock(*arena);  // held until the process is killed
  // A lock that could not be taken is said, with its cause, so that a test
  // waiting for "locked" fails on the real reason.
  printf("%s\n", lock->held() ? "locked" : ("not locked: " + pagelode::DeviceFailure()).c_str());
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

// Every region is filled with a pattern of its own and checked before it is
// freed: two regions that overlapped would spoil each other's pattern.
int Stress(uint32_t iterations, uint32_t seed) {
  struct Live {
    uint32_t base;
    uint32_t bytes;
    uint8_t pattern;
  };
  std::mt19937 random(seed);
  std::vector<Live> live;
  for (uint32_t i = 0; i < iterations; ++i) {
    if (live.size() < 8 && (live.empty() || random() % 2 == 0)) {
      const uint32_t bytes = (1 + random() % 12) * 4096 - random() % 100;
      uint32_t region = 0, base = 0, far_base = 0;
      if (!AllocateRegion(bytes, &region, &base, 2, &far_base)) continue;  // the arena may be full for a moment
      const auto pattern = static_cast<uint8_t>(random());
      memset(FlatToPointer(base), pattern, bytes);
      live.push_back({base, bytes, pattern});
    } else {
      const size_t k = random() % live.size();
      const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(live[k].base));
      for (uint32_t j = 0; j < live[k].bytes; ++j) {
        if (bytes[j] != live[k].pattern) return 3;
      }
      if (!ReleaseRegion(live[k].base, 0)) return 4;
      live.erase(live.begin() + static_cast<long>(k));
    }
  }
  for (const Live& l : live) ReleaseRegion(l.base, 0);
  return 0;
}

// A careless or hostile process of the same user: it writes one word into
// the arena's bookkeeping and leaves.
int Poke(int argc, char** argv) {
  if (pagelode::OpenExistingArena() == nullptr) return 2;
  for (int k = 2; k + 2 < argc; k += 3) {
    const uint32_t address = Number(argv[k]);
    const uint32_t value = Number(argv[k + 1]);
    for (uint32_t i = 0; i < Number(argv[k + 2]); ++i) memcpy(FlatToPointer(address + 4 * i), &value, sizeof value);
  }
  printf("poked\n");
  return 0;
}

int Open() {
  const bool ok = pagelode::OpenArena() != nullptr;
  printf("%s\n", ok ? "ok" : pagelode::DeviceFailure().c_str());
  return 0;
}

int Reclaim() {
  const pagelode::Reclaimed back = pagelode::ReclaimRegionsOfDeadProcesses();
  printf("%u %u\n", back.regions, back.pages);
  return 0;
}

// Ends normally (the library's unload runs at exit and leaves the regions to
// the reclamation of dead owners) or cut short, without the unload.
// Its regions are page blocks taken through the library's interface, as a
// program takes them.
int HoldThenExit(uint32_t count, uint32_t bytes, bool normally) {
  std::string line;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t block = ZORAlloc(HEAP_ID_PAGES, bytes);
    if (block == 0) return 2;
    line += std::to_string(block) + " ";
  }
  printf("%s\n", line.c_str());
  fflush(stdout);
  if (normally) exit(0);
  _exit(0);
}

// A publisher that keeps running, so that its name stays held.
int Publish(const char* name) {
  const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 4096);
  if (block == 0) return 2;
  printf("%d\n", zorx_publish(name, block));
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

bool AddPaintedBlocks(int32_t heap, test::PublishedList* list, uint32_t count) {
  for (uint32_t i = 0; i < count && list->count < test::kListedBlocks; ++i) {
    const uint32_t block = ZORAlloc(heap, test::kListedBlockBytes);
    if (block == 0) return false;
    memset(FlatToPointer(block), test::PaintOf(list->count), test::kListedBlockBytes);
    list->blocks[list->count] = block;
    __atomic_store_n(&list->count, list->count + 1, __ATOMIC_RELEASE);
  }
  return true;
}

int Produce(const char* name, bool kept, uint32_t blocks, bool grow) {
  const int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW);
  const uint32_t at = ZORAlloc(HEAP_ID_PAGES, sizeof(test::PublishedList));
  if (heap < 0 || at == 0) return 2;
  auto* list = static_cast<test::PublishedList*>(FlatToPointer(at));
  memset(list, 0, sizeof *list);
  if (!AddPaintedBlocks(heap, list, blocks)) return 2;
  if ((kept ? zorx_publish_kept(name, at) : zorx_publish(name, at)) != ZORX_DONE) return 3;
  printf("%u\n", at);
  fflush(stdout);
  if (!grow) exit(0);
  while (__atomic_load_n(&list->go, __ATOMIC_ACQUIRE) == 0) {
#if defined(_WIN32)
    Sleep(5);
#else
    usleep(5000);
#endif
  }
  if (!AddPaintedBlocks(heap, list, blocks)) return 2;
  printf("grown\n");
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

int Find(const char* name) {
  printf("%u\n", zorx_find(name));
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

#if !defined(_WIN32)
// A maker that stops half way: the object exists, its maker lock is held,
// nothing is written.
int MakeStall() {
  const char* name = getenv("PAGELODE_ARENA");
  if (name == nullptr) return 2;
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 2;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return 2;
  printf("making\n");
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

int HoldByte(uint32_t slot) {
  const char* name = getenv("PAGELODE_ARENA");
  const int fd = name != nullptr ? shm_open(name, O_RDWR, 0) : -1;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(pagelode::kHoldFirstByte + slot);
  lock.l_len = 1;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) return 2;
  printf("held\n");
  fflush(stdout);
  WaitToBeKilled();
  return 0;
}

int Truncate(uint32_t bytes) {
  const char* name = getenv("PAGELODE_ARENA");
  const int fd = name != nullptr ? shm_open(name, O_RDWR, 0) : -1;
  if (fd < 0 || ftruncate(fd, bytes) != 0) return 2;
  printf("sized\n");
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  EndAfterLifetime();
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "expect" && argc == 4) return Expect(Number(argv[2]), argv[3]);
  if (mode == "expect-far" && argc == 4) return ExpectFar(Number(argv[2]), argv[3], false);
  if (mode == "expect-far-public" && argc == 4) return ExpectFar(Number(argv[2]), argv[3], true);
  if (mode == "hold" && argc == 4) return Hold(Number(argv[2]), Number(argv[3]));
  if (mode == "lock") return Lock();
  if (mode == "stress" && argc == 4) return Stress(Number(argv[2]), Number(argv[3]));
  if (mode == "engine-free" && argc == 3) return EngineFree(Number(argv[2]));
  if (mode == "poke" && argc >= 5 && (argc - 2) % 3 == 0) return Poke(argc, argv);
  if (mode == "open") return Open();
  if (mode == "publish" && argc == 3) return Publish(argv[2]);
  if (mode == "reclaim") return Reclaim();
  if (mode == "hold-exit" && argc == 4) return HoldThenExit(Number(argv[2]), Number(argv[3]), true);
  if (mode == "hold-quit" && argc == 4) return HoldThenExit(Number(argv[2]), Number(argv[3]), false);
  if ((mode == "produce" || mode == "produce-exit") && argc == 5) {
    return Produce(argv[2], Number(argv[3]) == 1, Number(argv[4]), mode == "produce");
  }
  if (mode == "find" && argc == 3) return Find(argv[2]);
#if !defined(_WIN32)
  if (mode == "make-stall") return MakeStall();
  if (mode == "truncate" && argc == 3) return Truncate(Number(argv[2]));
  if (mode == "hold-byte" && argc == 3) return HoldByte(Number(argv[2]));
#endif
  if (mode == "free" && argc == 3) {
    printf("%d\n", FreePages(Number(argv[2])));
    return 0;
  }
  return 64;
}
