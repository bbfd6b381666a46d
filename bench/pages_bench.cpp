// The page provider's costs with its speed switches off and on, side by
// side in one run, every variant taking turns round by round (each figure
// the median of the rounds):
//   1. one page region (reserve, commit, alias, free) beside one page from the
//      kernel (mmap and munmap), each cycle touching the page once;
//   2. churn of 64-byte blocks with one live block in a heap made with
//      HEAP_ATTR_GROW alone, where every free gives the segment back and
//      every allocation takes a new one;
//   3. a page block (heap 32765) allocated and freed with no other page
//      block, and with 8 000 live ones (every round without others runs
//      before any round with them: a process's descriptor table never
//      shrinks);
//   4. churn of 64-byte blocks with one live block and HEAP_ATTR_KEEP_LAST,
//      with the export prologue's attach step called on every export and
//      skipped once the thread has attached;
//   5. the one-page region of 1 beside 64 and 256 other live owners (child
//      processes that each hold a region), recycling off and on: every
//      reservation and free sweeps the owner slots for owners that are gone;
//   6. the cost of the kernel's holds of regions: the one-page region of 1
//      alone and beside 64 and 256 other live owners, with recycling off (so
//      that every cycle reserves and frees through the device), the holds
//      off (the test library's switch: no lock is taken, asked or given
//      back, the records alone decide) and on.
//   7. the churn of 4 with the block record (each segment's private map of
//      its blocks, and the checks of the shared headers against it) off and
//      on: what the record's upkeep and checks add to an alloc+free pair.
// "before" is region recycling and lazy descriptors off, as every region
// once went; "after" is every switch on. The one-page region and the GROW
// churn also run with recycling as it first was (a kept region zeroed
// whole, kept and taken back through the device, the idle check on the
// fine clock).
//   pages_bench [--json FILE] [--smoke]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "rounds.h"
#include "frame/speed_switches.h"
#include "pages/region_registry.h"
#include "pagelode/page_map.h"
#include "platform/address.h"
#include "zavozi95.h"

namespace zavozi95 {
SpeedSwitches& SwitchesForTest();
}

using namespace zavozi95;

namespace {

using bench::Median;

int g_cycles = 20000;
int g_rounds = 7;

struct Variant {
  const char* name;
  bool recycling;
  bool lazy;
  bool inline_prologue;
  bool kept_segments;  // reach_zeroing, private_region_keeping, coarse_idle_clock
  bool kernel_holds = true;
  bool block_record = true;
};
constexpr Variant kBefore{"before (recycling off, descriptors at once)", false, false, true, true};
constexpr Variant kLazyOnly{"recycling off, lazy descriptors", false, true, true, true};
constexpr Variant kPlainKeeping{"recycling: whole zeroing, device keeps, fine clock", true, true, true, false};
constexpr Variant kAfter{"after (every switch on)", true, true, true, true};
constexpr Variant kPrologueCall{"before (the attach step called every time)", true, true, false, true};
constexpr Variant kHoldsOff{"recycling off, kernel holds off", false, true, true, true, false};
constexpr Variant kHoldsOn{"recycling off, kernel holds on", false, true, true, true, true};
constexpr Variant kRecordOff{"block record off", true, true, true, true, true, false};
constexpr Variant kRecordOn{"block record on (every switch on)", true, true, true, true, true, true};

void Use(const Variant& v) {
  SwitchesForTest().region_recycling = v.recycling;
  SwitchesForTest().lazy_descriptors = v.lazy;
  SwitchesForTest().inline_prologue = v.inline_prologue;
  SwitchesForTest().reach_zeroing = v.kept_segments;
  SwitchesForTest().private_region_keeping = v.kept_segments;
  SwitchesForTest().coarse_idle_clock = v.kept_segments;
  SwitchesForTest().block_record = v.block_record;
  ReleaseKeptRegions();  // no variant inherits another's kept regions
  pagelode::SetKernelHoldsForMeasurement(v.kernel_holds);
}

double OneRound(const std::function<void()>& cycle, int cycles) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) cycle();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / cycles;
}

void RegionCycle() {
  uint32_t region = 0, base = 0, far_base = 0;
  if (!AllocateRegion(4096, &region, &base, 2, &far_base)) abort();
  *static_cast<volatile char*>(FlatToPointer(base)) = 1;
  ReleaseRegion(region, far_base);
}

void MmapCycle() {
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  *static_cast<volatile char*>(p) = 1;
  munmap(p, 4096);
}

int32_t g_grow_heap = 0;
void GrowChurnCycle() {
  const ZORFlat p = ZORAlloc(g_grow_heap, 64);
  if (p == 0) abort();
  static_cast<volatile char*>(FlatToPointer(p))[0] = 1;
  static_cast<volatile char*>(FlatToPointer(p))[63] = 1;
  ZORFree(g_grow_heap, p);
}

int32_t g_keep_heap = 0;
void KeepLastChurnCycle() {
  const ZORFlat p = ZORAlloc(g_keep_heap, 64);
  if (p == 0) abort();
  static_cast<volatile char*>(FlatToPointer(p))[0] = 1;
  static_cast<volatile char*>(FlatToPointer(p))[63] = 1;
  ZORFree(g_keep_heap, p);
}

void PageBlockCycle() {
  const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
  if (p == 0) abort();
  static_cast<volatile char*>(FlatToPointer(p))[0] = 1;
  ZORFree(HEAP_ID_PAGES, p);
}

// Child processes that each take an owner slot and hold one region until
// they are killed.
std::vector<pid_t> StartOwners(int count) {
  std::vector<pid_t> owners;
  int ready[2];
  if (pipe(ready) != 0) abort();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
      close(ready[0]);
      uint32_t region = 0, base = 0, far_base = 0;
      const char held = AllocateRegion(4096, &region, &base, 2, &far_base) == 1 ? 1 : 0;
      if (write(ready[1], &held, 1) != 1) _exit(1);
      for (;;) pause();
    }
    owners.push_back(pid);
  }
  close(ready[1]);
  for (int i = 0; i < count; ++i) {
    char held = 0;
    if (read(ready[0], &held, 1) != 1 || held != 1) abort();
  }
  close(ready[0]);
  return owners;
}

void StopOwners(const std::vector<pid_t>& owners) {
  for (const pid_t pid : owners) kill(pid, SIGKILL);
  for (const pid_t pid : owners) waitpid(pid, nullptr, 0);
}

struct Measured {
  std::string row;
  std::vector<std::pair<const char*, double>> cells;
};

// Each variant in turn, round by round; the medians in the variants' order.
Measured Measure(const std::string& row, const std::vector<Variant>& variants, const std::function<void()>& cycle,
                 int cycles) {
  std::vector<std::vector<double>> times(variants.size());
  for (int r = 0; r < g_rounds; ++r) {
    for (size_t v = 0; v < variants.size(); ++v) {
      Use(variants[v]);
      cycle();  // the first cycle after a switch is not measured
      times[v].push_back(OneRound(cycle, cycles));
    }
  }
  Measured m{row, {}};
  for (size_t v = 0; v < variants.size(); ++v) m.cells.emplace_back(variants[v].name, Median(times[v]));
  return m;
}

void Print(const Measured& m) {
  printf("%s\n", m.row.c_str());
  for (const auto& [name, ns] : m.cells) {
    printf("  %-46s %10.0f ns  (%.2fx before)\n", name, ns, ns / m.cells[0].second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* json = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json" && i + 1 < argc) json = argv[++i];
    if (a == "--smoke") g_cycles = 50, g_rounds = 1;
  }
  const int many = g_rounds == 1 ? 100 : 8000;
  const std::string arena = "/zor-bench-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  ZORSetOption(1, 0);  // no message lines
  RegionCycle();       // makes the arena outside the measurement

  // Every round whose descriptor table stays small comes first: the rounds
  // with 8 000 live page blocks grow it for the rest of the process.
  const Measured region = Measure("1. one-page region: reserve+commit+alias+free",
                                  {kBefore, kLazyOnly, kAfter, kPlainKeeping}, RegionCycle, g_cycles);
  std::vector<double> kernels;
  for (int r = 0; r < g_rounds; ++r) kernels.push_back(OneRound(MmapCycle, g_cycles));
  const double kernel = Median(kernels);

  std::vector<Measured> holds;
  holds.push_back(Measure("6. kernel holds: one-page region alone", {kHoldsOff, kHoldsOn}, RegionCycle, g_cycles));

  // Other owners, each a process of its own that maps the arena (and holds
  // its region in the kernel).
  std::vector<Measured> beside;
  for (const int owners : {g_rounds == 1 ? 4 : 64, g_rounds == 1 ? 8 : 256}) {
    Use(kAfter);
    const std::vector<pid_t> children = StartOwners(owners);
    beside.push_back(Measure("5. one-page region beside " + std::to_string(owners) + " other live owners",
                             {kLazyOnly, kAfter}, RegionCycle, std::max(1, g_cycles / 4)));
    holds.push_back(Measure("6. kernel holds: one-page region beside " + std::to_string(owners) + " other live owners",
                            {kHoldsOff, kHoldsOn}, RegionCycle, std::max(1, g_cycles / 4)));
    StopOwners(children);
  }
  Use(kAfter);
  RegionCycle();  // the gone owners' regions come back here, outside the measurement

  g_grow_heap = ZORCreateHeap(65000, HEAP_ATTR_GROW);
  if (g_grow_heap <= 0) abort();
  const Measured grow = Measure("2. churn 64 B, live 1, HEAP_ATTR_GROW alone (alloc+free)", {kBefore, kPlainKeeping, kAfter},
                                GrowChurnCycle, std::max(1, g_cycles / 4));
  ZORDestroyHeap(g_grow_heap);

  g_keep_heap = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST);
  if (g_keep_heap <= 0) abort();
  const Measured keep = Measure("4. churn 64 B, live 1, HEAP_ATTR_KEEP_LAST (alloc+free; the test library's switches)",
                                {kPrologueCall, kAfter}, KeepLastChurnCycle, g_cycles * 10);
  ZORDestroyHeap(g_keep_heap);

  const Measured none = Measure("3. page block allocate+free, no other page block", {kBefore, kLazyOnly, kAfter},
                                PageBlockCycle, g_cycles);
  std::vector<ZORFlat> live;
  Use(kAfter);
  for (int i = 0; i < many; ++i) live.push_back(ZORAlloc(HEAP_ID_PAGES, 100));
  const Measured crowded =
      Measure("3. page block allocate+free, " + std::to_string(many) + " live page blocks",
              {kBefore, kLazyOnly, kAfter}, PageBlockCycle, std::max(1, g_cycles / 10));
  Use(kAfter);
  for (ZORFlat p : live) ZORFree(HEAP_ID_PAGES, p);

  // The block record last, each variant in a heap of its own made while the
  // record is on: a heap churned with the record off has a map that is no
  // longer kept, so it is left as it is, and nothing else runs after it.
  Measured record{"7. churn 64 B, live 1, HEAP_ATTR_KEEP_LAST, the block record off and on (alloc+free)", {}};
  {
    Use(kAfter);
    int32_t heaps[2];
    for (int32_t& h : heaps) {
      h = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST);
      if (h <= 0) abort();
    }
    std::vector<double> times[2];
    for (int r = 0; r < g_rounds; ++r) {
      for (int v = 0; v < 2; ++v) {
        Use(v == 0 ? kRecordOff : kRecordOn);
        g_keep_heap = heaps[v];
        KeepLastChurnCycle();
        times[v].push_back(OneRound(KeepLastChurnCycle, g_cycles * 10));
      }
    }
    record.cells = {{kRecordOff.name, Median(times[0])}, {kRecordOn.name, Median(times[1])}};
  }

  Print(region);
  printf("  %-46s %10.0f ns\n", "one page from the kernel: mmap+munmap", kernel);
  printf("  ratio region / mmap: before %.2f, recycling off %.2f (target <= 1.50: %s), every switch on %.2f\n",
         region.cells[0].second / kernel, region.cells[1].second / kernel,
         region.cells[1].second / kernel <= 1.5 ? "met" : "not met", region.cells[2].second / kernel);
  Print(grow);
  Print(none);
  Print(crowded);
  const double crowd_before = crowded.cells[0].second / none.cells[0].second;
  const double crowd_lazy = crowded.cells[1].second / none.cells[1].second;
  const double crowd_after = crowded.cells[2].second / none.cells[2].second;
  printf("  ratio %d live / none: before %.2f, lazy descriptors %.2f (target <= 1.50: %s), every switch on %.2f\n",
         many, crowd_before, crowd_lazy, crowd_lazy <= 1.5 ? "met" : "not met", crowd_after);
  Print(keep);
  for (const Measured& m : beside) Print(m);
  for (const Measured& m : holds) Print(m);
  printf("  cost of the holds per cycle (reserve and free, one lock call each):");
  for (const Measured& m : holds) printf(" %+.0f ns", m.cells[1].second - m.cells[0].second);
  printf("\n");
  Print(record);
  printf("  the block record adds %.1f ns per alloc+free (target <= 5: %s)\n",
         record.cells[1].second - record.cells[0].second,
         record.cells[1].second - record.cells[0].second <= 5.0 ? "met" : "not met");

  if (json != nullptr) {
    if (FILE* f = fopen(json, "w"); f != nullptr) {
      fprintf(f,
              "{\"region_ns\": {\"before\": %.1f, \"recycling_off\": %.1f, \"after\": %.1f}, \"mmap_ns\": %.1f,\n"
              " \"region_over_mmap\": {\"before\": %.3f, \"recycling_off\": %.3f, \"after\": %.3f}, \"target\": 1.5,\n"
              " \"grow_churn_ns\": {\"before\": %.1f, \"plain_keeping\": %.1f, \"after\": %.1f},\n"
              " \"page_block_ns\": {\"none\": {\"before\": %.1f, \"lazy\": %.1f, \"after\": %.1f},"
              " \"crowded\": {\"before\": %.1f, \"lazy\": %.1f, \"after\": %.1f}, \"live\": %d},\n"
              " \"page_block_crowded_over_none\": {\"before\": %.3f, \"lazy\": %.3f, \"after\": %.3f},\n"
              " \"keep_last_churn_ns\": {\"before\": %.1f, \"after\": %.1f},\n"
              " \"region_beside_owners_ns\": {\"owners\": [%d, %d], \"recycling_off\": [%.1f, %.1f],"
              " \"after\": [%.1f, %.1f]},\n"
              " \"kernel_holds_ns\": {\"owners\": [0, %d, %d], \"off\": [%.1f, %.1f, %.1f], \"on\": [%.1f, %.1f, %.1f]},\n"
              " \"block_record_churn_ns\": {\"off\": %.1f, \"on\": %.1f}}\n",
              region.cells[0].second, region.cells[1].second, region.cells[2].second, kernel,
              region.cells[0].second / kernel, region.cells[1].second / kernel, region.cells[2].second / kernel,
              grow.cells[0].second, grow.cells[1].second, grow.cells[2].second, none.cells[0].second, none.cells[1].second,
              none.cells[2].second, crowded.cells[0].second, crowded.cells[1].second, crowded.cells[2].second, many,
              crowd_before, crowd_lazy, crowd_after, keep.cells[0].second, keep.cells[1].second,
              g_rounds == 1 ? 4 : 64, g_rounds == 1 ? 8 : 256, beside[0].cells[0].second, beside[1].cells[0].second,
              beside[0].cells[1].second, beside[1].cells[1].second, g_rounds == 1 ? 4 : 64, g_rounds == 1 ? 8 : 256,
              holds[0].cells[0].second, holds[1].cells[0].second, holds[2].cells[0].second, holds[0].cells[1].second,
              holds[1].cells[1].second, holds[2].cells[1].second, record.cells[0].second, record.cells[1].second);
      fclose(f);
    }
  }
  shm_unlink(arena.c_str());
  printf("pages benchmark complete\n");
  return 0;
}
