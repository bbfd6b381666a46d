// Every speed switch off and on, in one run, over the workloads the
// switches are for: the list of switches is the switch table itself
// (frame/speed_switches.h), so a new switch is measured without a line here.
//
// Each workload runs under every variant in turn, round by round: every
// switch on, every switch off, and each switch off alone (its dependents
// then act off with it). Every measurement makes a heap of its own after the
// switches are set and destroys it before they change, so no index built
// under one variant serves another, and kept regions are given back between
// variants. Each figure is the median of the rounds; the ratio is the
// variant's time over every switch on (above 1: the switch off is slower,
// so the switch gains that much there).
//   switch_bench [--smoke] [--json FILE]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame/speed_switches.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "rounds.h"
#include "zavozi95.h"

using namespace zavozi95;

namespace {

using bench::Clock;
using bench::Median;

struct Run {
  double ns = 0;
  uint64_t failed = 0;
  uint32_t segments = 0;  // the most segments the heap held
};

void Touch(ZORFlat p, uint32_t size) {
  auto* bytes = static_cast<volatile char*>(FlatToPointer(p));
  bytes[0] = 1;
  bytes[size - 1] = 1;
}

uint32_t Segments(int32_t heap) {
  uint32_t n = 0;
  ZORQuery(heap, ZOR_QUERY_HEAP_SEGMENTS, &n);
  return n;
}

// A fast variant's cycles go on until the round has lasted long enough for
// the clock and the machine's moods to matter little (the clock is read
// every 256 cycles); a slow one stops at its count of cycles.
double g_least_ms = 30;
bool LongEnough(Clock::time_point start, uint32_t done) {
  return done % 256 == 0 && std::chrono::duration<double, std::milli>(Clock::now() - start).count() >= g_least_ms;
}

// 64-byte blocks allocated and freed with one live block.
Run Churn(uint32_t attributes, uint32_t ops) {
  const int32_t heap = ZORCreateHeap(65000, attributes);
  if (heap < 2) abort();
  Run run;
  const ZORFlat first = ZORAlloc(heap, 64);  // the heap's segment, with KEEP_LAST, before the clock
  if (first != 0) ZORFree(heap, first);
  const auto start = Clock::now();
  uint32_t done = 0;
  for (; done < ops || !LongEnough(start, done); ++done) {
    const ZORFlat p = ZORAlloc(heap, 64);
    if (p == 0) {
      ++run.failed;
      continue;
    }
    Touch(p, 64);
    ZORFree(heap, p);
  }
  run.ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / done;
  run.segments = Segments(heap);
  ZORDestroyHeap(heap);
  return run;
}

// Random sizes 16..1024 with `live` blocks live, each step freeing a random
// one (by the heap's number, or by -1) and allocating in its place; the
// same seed for every variant.
Run RandomSizes(uint32_t live, uint32_t ops, bool free_with_any) {
  const int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST);
  if (heap < 2) abort();
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> size_of(16, 1024);
  std::uniform_int_distribution<uint32_t> slot_of(0, live - 1);
  std::vector<ZORFlat> slots(live, 0);
  Run run;
  for (ZORFlat& slot : slots) {
    const uint32_t size = size_of(random);
    slot = ZORAlloc(heap, size);
    if (slot == 0) ++run.failed;
  }
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    ZORFlat& slot = slots[slot_of(random)];
    const uint32_t size = size_of(random);
    if (slot != 0) ZORFree(free_with_any ? -1 : heap, slot);
    slot = ZORAlloc(heap, size);
    if (slot == 0) {
      ++run.failed;
      continue;
    }
    Touch(slot, size);
  }
  run.ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
  run.segments = Segments(heap);
  ZORDestroyHeap(heap);
  return run;
}

// A page block allocated and freed while `others` page blocks stay live.
Run PageBlocks(uint32_t others, uint32_t ops) {
  std::vector<ZORFlat> live;
  Run run;
  for (uint32_t i = 0; i < others; ++i) {
    const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
    if (p == 0) ++run.failed;
    live.push_back(p);
  }
  const auto start = Clock::now();
  uint32_t done = 0;
  for (; done < ops || !LongEnough(start, done); ++done) {
    const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
    if (p == 0) {
      ++run.failed;
      continue;
    }
    Touch(p, 100);
    ZORFree(HEAP_ID_PAGES, p);
  }
  run.ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / done;
  for (const ZORFlat p : live) {
    if (p != 0) ZORFree(HEAP_ID_PAGES, p);
  }
  return run;
}

struct Variant {
  std::string name;
  SpeedSwitches switches;
};

std::vector<Variant> Variants() {
  std::vector<Variant> v = {{"every switch on", EverySwitch(true)}, {"every switch off", EverySwitch(false)}};
  for (const SpeedSwitchEntry& entry : kSpeedSwitchTable) {
    SpeedSwitches s = EverySwitch(true);
    s.*entry.field = false;
    v.push_back({entry.name, s});
  }
  return v;
}

void Use(const Variant& v) {
  SwitchesForTest() = v.switches;
  ReleaseKeptRegions();  // no variant inherits another's kept regions
}

struct Workload {
  std::string name;
  std::function<Run()> run;
};

struct Row {
  std::string variant;
  double ns;
  double spread;  // the slowest round over the fastest
  uint64_t failed;
  uint32_t segments;
};

std::vector<Row> Measure(const Workload& w, const std::vector<Variant>& variants, int rounds) {
  std::vector<std::vector<double>> times(variants.size());
  std::vector<uint64_t> failed(variants.size(), 0);
  std::vector<uint32_t> segments(variants.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    // Each round starts at another variant: the first run after another
    // workload is slower, and that must not fall on one variant always.
    for (size_t k = 0; k < variants.size(); ++k) {
      const size_t v = (k + static_cast<size_t>(r) * 5) % variants.size();
      Use(variants[v]);
      const Run run = w.run();
      times[v].push_back(run.ns);
      failed[v] += run.failed;
      segments[v] = std::max(segments[v], run.segments);
    }
  }
  std::vector<Row> rows;
  for (size_t v = 0; v < variants.size(); ++v) {
    const auto [fastest, slowest] = std::minmax_element(times[v].begin(), times[v].end());
    rows.push_back({variants[v].name, Median(times[v]), *slowest / *fastest, failed[v], segments[v]});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  const char* json = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--json" && i + 1 < argc) {
      json = argv[++i];
    } else {
      fprintf(stderr, "usage: switch_bench [--smoke] [--json FILE]\n");
      return 2;
    }
  }
  const std::string arena = "/zor-bench-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  if (getenv("PAGELODE_SIZE") == nullptr) setenv("PAGELODE_SIZE", "1G", 1);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  const int rounds = smoke ? 1 : 7;
  if (smoke) g_least_ms = 0;
  const uint32_t scale = smoke ? 100 : 1;  // the smoke run does a hundredth
  // About 16 and 256 segments of 65000 bytes at 16..1024 bytes a block.
  const uint32_t live16 = smoke ? 200 : 1900;
  const uint32_t live256 = smoke ? 400 : 30000;

  // The page blocks come last: a process's descriptor table never shrinks.
  const std::vector<Workload> workloads = {
      {"churn 64 B, live 1, KEEP_LAST", [&] { return Churn(HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST, 20000 / scale); }},
      {"churn 64 B, live 1, GROW alone", [&] { return Churn(HEAP_ATTR_GROW, 2000 / scale); }},
      {"random 16..1024 B, 16 segments", [&] { return RandomSizes(live16, 40000 / scale, false); }},
      {"random 16..1024 B, 256 segments", [&] { return RandomSizes(live256, 20000 / scale, false); }},
      {"same, 256 segments, freed with -1", [&] { return RandomSizes(live256, 20000 / scale, true); }},
      {"page block, 1000 other page blocks", [&] { return PageBlocks(smoke ? 20 : 1000, 500 / scale); }},
  };
  const std::vector<Variant> variants = Variants();
  std::vector<std::vector<Row>> results;
  for (const Workload& w : workloads) results.push_back(Measure(w, variants, rounds));
  Use(variants.front());

  printf("speed switches, ns per operation (alloc+free); in brackets the variant over every switch on\n");
  for (size_t w = 0; w < workloads.size(); ++w) {
    printf("\n%s (up to %u segments)\n", workloads[w].name.c_str(), results[w].front().segments);
    const double on = results[w].front().ns;
    for (const Row& row : results[w]) {
      printf("  %-28s %10.1f ns  (%5.2fx)  rounds' spread %.2f", row.variant.c_str(), row.ns, row.ns / on, row.spread);
      if (row.failed != 0) printf("  failed: %llu", static_cast<unsigned long long>(row.failed));
      printf("\n");
    }
  }
  // Each switch's best showing: the workload where turning it off costs most.
  // A figure within the rounds' spread of every switch on is no gain.
  printf("\neach switch off over on, at the workload where it matters most (its needs in brackets),\n"
         "beside the spread of the rounds with every switch on there:\n");
  for (size_t v = 2; v < variants.size(); ++v) {
    const SpeedSwitchEntry& entry = kSpeedSwitchTable[v - 2];
    size_t best = 0;
    for (size_t w = 0; w < workloads.size(); ++w) {
      if (results[w][v].ns / results[w][0].ns > results[best][v].ns / results[best][0].ns) best = w;
    }
    const std::string needs = std::string(entry.needs) == "always" ? "" : std::string(" (") + entry.needs + ")";
    printf("  %-42s %6.2fx  %-36s spread %.2f\n", (entry.name + needs).c_str(),
           results[best][v].ns / results[best][0].ns, workloads[best].name.c_str(), results[best][0].spread);
  }

  if (json != nullptr) {
    if (FILE* f = fopen(json, "w"); f != nullptr) {
      fprintf(f, "{\"rounds\": %d, \"workloads\": [\n", rounds);
      for (size_t w = 0; w < workloads.size(); ++w) {
        fprintf(f, "  {\"workload\": \"%s\", \"segments\": %u, \"ns\": {", workloads[w].name.c_str(),
                results[w].front().segments);
        for (size_t v = 0; v < results[w].size(); ++v) {
          fprintf(f, "%s\"%s\": %.1f", v == 0 ? "" : ", ", results[w][v].variant.c_str(), results[w][v].ns);
        }
        fprintf(f, "}}%s\n", w + 1 < workloads.size() ? "," : "");
      }
      fprintf(f, "]}\n");
      fclose(f);
    }
  }
  shm_unlink(arena.c_str());
  printf("switch benchmark complete\n");
  return 0;
}
