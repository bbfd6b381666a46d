// The price of the export lock in a process whose exports only one thread
// calls: the churn workloads with the lock off and on, taking turns round by
// round in one run, and the difference in ns per call; then the same once a
// second thread has called an export (every call takes the mutex for good).
//   lock_bench [--smoke] [--json FILE]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/export_lock.h"
#include "rounds.h"
#include "zavozi95.h"

namespace {

using bench::Clock;
using bench::Median;

struct Settings {
  bool smoke = false;
  int rounds = 11;
  uint32_t ops = 400000;
  uint32_t live = 10000;
  std::string json = "bench/results/lock.json";
};

// Allocates and frees 64-byte blocks with a live set of `live`; answers ns
// per call (an operation is one ZORAlloc and one ZORFree), or a negative
// value when an allocation failed.
double Churn(int32_t heap, uint32_t live, uint32_t ops) {
  std::vector<ZORFlat> set(live > 0 ? live - 1 : 0);
  for (ZORFlat& p : set) p = ZORAlloc(heap, 64);
  std::mt19937 random(7);
  bool failed = false;
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    const ZORFlat p = ZORAlloc(heap, 64);
    failed |= p == 0;
    *reinterpret_cast<volatile char*>(static_cast<uintptr_t>(p)) = 1;
    if (set.empty()) {
      ZORFree(heap, p);
    } else {
      ZORFlat& old = set[random() % set.size()];
      ZORFree(heap, old);
      old = p;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (2.0 * ops);
  for (ZORFlat p : set) failed |= ZORFree(heap, p) != 1;
  return failed ? -1 : ns;
}

struct Row {
  std::string workload;
  double off;
  double on;
  double shared;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      s.smoke = true;
      s.rounds = 1;
      s.ops = 2000;
      s.live = 200;
    } else if (arg == "--json" && i + 1 < argc) {
      s.json = argv[++i];
    } else {
      fprintf(stderr, "usage: lock_bench [--smoke] [--json FILE]\n");
      return 2;
    }
  }
  const std::string arena = "/zor-bench-lock-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  const int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST);
  if (heap < 2) {
    fprintf(stderr, "lock_bench: no heap could be made\n");
    return 1;
  }
  const std::vector<std::pair<std::string, uint32_t>> workloads = {
      {"churn 64 B, live 1", 1}, {"churn 64 B, live " + std::to_string(s.live), s.live}};
  std::vector<Row> rows;
  for (const auto& [name, live] : workloads) {
    std::vector<double> off, on;
    for (int r = 0; r < s.rounds; ++r) {
      zavozi95::SetExportLockEnabled(false);
      off.push_back(Churn(heap, live, s.ops));
      zavozi95::SetExportLockEnabled(true);
      on.push_back(Churn(heap, live, s.ops));
    }
    rows.push_back({name, Median(off), Median(on), 0});
  }
  // A second thread calls once: from now on every call takes the mutex.
  std::thread([] { ZORVersion(); }).join();
  for (size_t w = 0; w < workloads.size(); ++w) {
    std::vector<double> shared;
    for (int r = 0; r < s.rounds; ++r) shared.push_back(Churn(heap, workloads[w].second, s.ops));
    rows[w].shared = Median(shared);
  }
  ZORDestroyHeap(heap);

  bool failed = false;
  printf("%-26s %10s %10s %12s %18s\n", "workload (ns per call)", "lock off", "lock on", "difference",
         "after 2nd thread");
  for (const Row& r : rows) {
    failed |= r.off < 0 || r.on < 0 || r.shared < 0;
    printf("%-26s %10.1f %10.1f %+12.1f %18.1f\n", r.workload.c_str(), r.off, r.on, r.on - r.off, r.shared);
  }
  printf("(one thread: no mutex until a second thread calls; medians of %d rounds, taking turns)\n", s.rounds);
  if (FILE* json = fopen(s.json.c_str(), "w")) {
    fprintf(json, "{\n  \"ns_per_call\": [\n");
    for (size_t i = 0; i < rows.size(); ++i) {
      fprintf(json, "    {\"workload\": \"%s\", \"lock_off\": %.2f, \"lock_on\": %.2f, \"difference\": %.2f, "
                    "\"after_second_thread\": %.2f}%s\n",
              rows[i].workload.c_str(), rows[i].off, rows[i].on, rows[i].on - rows[i].off, rows[i].shared,
              i + 1 < rows.size() ? "," : "");
    }
    fprintf(json, "  ]\n}\n");
    fclose(json);
  }
  shm_unlink(arena.c_str());
  if (failed) {
    printf("an allocation failed\n");
    return 1;
  }
  printf("lock benchmark complete\n");
  return 0;
}
