// This library beside the allocators people use instead, in one run: glibc
// malloc, Boost.Interprocess managed shared memory (with its default mutex
// and with a null mutex) and mimalloc. Prints one table of ns/op and this
// library's ratio to each peer (below 1 = faster), memory ratios, and writes
// the same as JSON.
//   heap_bench [--smoke] [--trace FILE] [--json FILE] [--only WORKLOAD]
// --only runs one workload (1 to 4) alone and prints its rows, for profiling.
#include <malloc.h>
#include <mimalloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/null_mutex.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zavozi95.h"

namespace bip = boost::interprocess;

namespace {

// ------------------------------------------------------------------ peers

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual const char* name() const = 0;
  virtual void* Alloc(uint32_t size) = 0;
  virtual void Free(void* p, uint32_t size) = 0;
  virtual void* Realloc(void* p, uint32_t old_size, uint32_t size) = 0;
  // Bytes taken from the system for the blocks now; 0 when not known.
  virtual uint64_t SystemBytes() = 0;
};

class Malloc final : public Allocator {
 public:
  const char* name() const override { return "malloc"; }
  void* Alloc(uint32_t size) override { return malloc(size); }
  void Free(void* p, uint32_t) override { free(p); }
  void* Realloc(void* p, uint32_t, uint32_t size) override { return realloc(p, size); }
  uint64_t SystemBytes() override {
    const struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
  }
};

class Mimalloc final : public Allocator {
 public:
  const char* name() const override { return "mimalloc"; }
  void* Alloc(uint32_t size) override { return mi_malloc(size); }
  void Free(void* p, uint32_t) override { mi_free(p); }
  void* Realloc(void* p, uint32_t, uint32_t size) override { return mi_realloc(p, size); }
  uint64_t SystemBytes() override {
    size_t elapsed, user, system, rss, peak_rss, commit, peak_commit, faults;
    mi_process_info(&elapsed, &user, &system, &rss, &peak_rss, &commit, &peak_commit, &faults);
    return commit;
  }
};

template <typename Segment>
class BoostShm final : public Allocator {
 public:
  BoostShm(const char* label, size_t bytes) : label_(label), object_("zor-bench-boost-" + std::to_string(getpid())) {
    bip::shared_memory_object::remove(object_.c_str());
    segment_ = std::make_unique<Segment>(bip::create_only, object_.c_str(), bytes);
  }
  ~BoostShm() override {
    segment_.reset();
    bip::shared_memory_object::remove(object_.c_str());
  }
  const char* name() const override { return label_; }
  void* Alloc(uint32_t size) override { return segment_->allocate(size, std::nothrow); }
  void Free(void* p, uint32_t) override { segment_->deallocate(p); }
  void* Realloc(void* p, uint32_t old_size, uint32_t size) override {
    void* q = Alloc(size);
    if (q == nullptr) return nullptr;
    memcpy(q, p, std::min(old_size, size));
    Free(p, old_size);
    return q;
  }
  uint64_t SystemBytes() override { return segment_->get_size() - segment_->get_free_memory(); }

 private:
  const char* label_;
  std::string object_;
  std::unique_ptr<Segment> segment_;
};

using BoostDefault = bip::managed_shared_memory;
using BoostNullMutex =
    bip::basic_managed_shared_memory<char, bip::rbtree_best_fit<bip::null_mutex_family>, bip::iset_index>;

// Blocks up to the segment size come from one heap of 65000-byte segments
// that keeps its last segment (so a live set of one block does not give its
// segment back on every free); larger blocks get a page region of their own.
class Zavozi95 final : public Allocator {
 public:
  explicit Zavozi95(bool free_with_any = false) : free_with_any_(free_with_any) {
    heap_ = ZORCreateHeap(kSegment, HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST);
  }
  ~Zavozi95() override {
    if (heap_ >= 2) ZORDestroyHeap(heap_);
  }
  bool ok() const { return heap_ >= 2; }
  int32_t heap() const { return heap_; }
  const char* name() const override { return "zavozi95"; }
  void* Alloc(uint32_t size) override {
    const bool large = size > kSegment;
    const ZORFlat p = ZORAlloc(large ? HEAP_ID_PAGES : heap_, size);
    if (large && p != 0) page_bytes_ += RoundToPages(size + 4);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(p));
  }
  void Free(void* p, uint32_t size) override {
    const auto flat = static_cast<ZORFlat>(reinterpret_cast<uintptr_t>(p));
    if (size > kSegment) {
      ZORFree(HEAP_ID_PAGES, flat);
      page_bytes_ -= RoundToPages(size + 4);
    } else {
      ZORFree(free_with_any_ ? -1 : heap_, flat);
    }
  }
  void* Realloc(void* p, uint32_t old_size, uint32_t size) override {
    if (old_size <= kSegment && size <= kSegment) {
      const auto flat = static_cast<ZORFlat>(reinterpret_cast<uintptr_t>(p));
      return reinterpret_cast<void*>(static_cast<uintptr_t>(ZORReAlloc(heap_, flat, size)));
    }
    void* q = Alloc(size);
    if (q == nullptr) return nullptr;
    memcpy(q, p, std::min(old_size, size));
    Free(p, old_size);
    return q;
  }
  // Segment bytes plus one descriptor block (3 + 25 + 4 x 10) per segment,
  // plus the page regions of large blocks.
  uint64_t SystemBytes() override {
    uint32_t segment_bytes = 0, segments = 0;
    ZORQuery(heap_, ZOR_QUERY_HEAP_SEGMENT_BYTES, &segment_bytes);
    ZORQuery(heap_, ZOR_QUERY_HEAP_SEGMENTS, &segments);
    return uint64_t{segment_bytes} + uint64_t{segments} * 68 + page_bytes_;
  }
  uint32_t Segments() {
    uint32_t n = 0;
    ZORQuery(heap_, ZOR_QUERY_HEAP_SEGMENTS, &n);
    return n;
  }

 private:
  static constexpr uint32_t kSegment = 65000;
  static uint64_t RoundToPages(uint64_t n) { return (n + 4095) / 4096 * 4096; }
  int32_t heap_ = -1;
  bool free_with_any_;
  uint64_t page_bytes_ = 0;
};

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------- workloads

struct Settings {
  bool smoke = false;
  int repetitions = 5;
  uint32_t ops = 400000;
  uint32_t live = 10000;
  std::string trace;
  std::string json = "bench/results/bench.json";
  int only = 0;  // run this workload alone (for profiling); 0: all
  bool Runs(int workload) const { return only == 0 || only == workload; }
};

struct Live {
  void* p;
  uint32_t size;
};

// Allocate and free one size with a live set of `live` blocks.
double Churn(Allocator& a, uint32_t size, uint32_t live, uint32_t ops) {
  std::vector<Live> set;
  set.reserve(live);
  for (uint32_t i = 0; i + 1 < live; ++i) set.push_back({a.Alloc(size), size});
  std::mt19937 random(7);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    void* p = a.Alloc(size);
    *static_cast<volatile char*>(p) = 1;
    if (set.empty()) {
      a.Free(p, size);
    } else {
      const size_t k = random() % set.size();
      a.Free(set[k].p, size);
      set[k].p = p;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (2.0 * ops);
  for (const Live& l : set) a.Free(l.p, l.size);
  return ns;
}

struct RandomResult {
  double ns;
  uint64_t peak_system;
  uint64_t peak_live;
};

// Random sizes 16..1024 with a live set of `live` blocks and random frees.
RandomResult RandomSizes(Allocator& a, uint32_t live, uint32_t ops, bool sample_memory) {
  std::mt19937 random(11);
  std::uniform_int_distribution<uint32_t> sizes(16, 1024);
  std::vector<Live> set;
  set.reserve(live);
  uint64_t live_bytes = 0, peak_live = 0, peak_system = 0;
  for (uint32_t i = 0; i < live; ++i) {
    const uint32_t n = sizes(random);
    set.push_back({a.Alloc(n), n});
    live_bytes += n;
  }
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    const size_t k = random() % set.size();
    a.Free(set[k].p, set[k].size);
    live_bytes -= set[k].size;
    const uint32_t n = sizes(random);
    set[k] = {a.Alloc(n), n};
    live_bytes += n;
    if (sample_memory && i % 512 == 0) {
      peak_live = std::max(peak_live, live_bytes);
      peak_system = std::max(peak_system, a.SystemBytes());
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (2.0 * ops);
  for (const Live& l : set) a.Free(l.p, l.size);
  return {ns, peak_system, peak_live};
}

// How many random-size blocks fill `segments` segments of this library's
// heap: the block that would open one more is not counted.
uint32_t LiveSetForSegments(uint32_t segments) {
  Zavozi95 z;
  std::mt19937 random(11);
  std::uniform_int_distribution<uint32_t> sizes(16, 1024);
  std::vector<Live> set;
  while (true) {
    const uint32_t n = sizes(random);
    void* p = z.Alloc(n);
    if (p == nullptr) break;
    set.push_back({p, n});
    if (z.Segments() > segments) break;
  }
  for (const Live& l : set) z.Free(l.p, l.size);
  return static_cast<uint32_t>(set.size()) - 1;
}

struct TraceRecord {
  uint8_t op;
  uint8_t spare[3];
  uint32_t size;
  uint64_t first;
  uint64_t second;
};
static_assert(sizeof(TraceRecord) == 24);

std::vector<TraceRecord> LoadTrace(const std::string& path) {
  std::vector<TraceRecord> trace;
  std::ifstream in(path, std::ios::binary);
  TraceRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r)) trace.push_back(r);
  return trace;
}

// A short trace made up here, so that the smoke run needs no recording.
std::vector<TraceRecord> SyntheticTrace(uint32_t calls) {
  std::vector<TraceRecord> trace;
  std::mt19937 random(3);
  std::vector<uint64_t> live;
  uint64_t next = 1;
  for (uint32_t i = 0; i < calls; ++i) {
    if (live.empty() || random() % 3 != 0) {
      const uint32_t size = random() % 10 == 0 ? 100000 : 1 + random() % 300;
      trace.push_back({'M', {0, 0, 0}, size, next, 0});
      live.push_back(next++);
    } else if (random() % 4 == 0) {
      const size_t k = random() % live.size();
      trace.push_back({'R', {0, 0, 0}, 1 + static_cast<uint32_t>(random() % 500), live[k], next});
      live[k] = next++;
    } else {
      const size_t k = random() % live.size();
      trace.push_back({'F', {0, 0, 0}, 0, live[k], 0});
      live.erase(live.begin() + static_cast<long>(k));
    }
  }
  return trace;
}

struct ReplayResult {
  double ns;
  uint64_t peak_system;
  uint64_t peak_live;
  uint64_t failed;
};

ReplayResult Replay(Allocator& a, const std::vector<TraceRecord>& trace, bool sample_memory) {
  std::unordered_map<uint64_t, Live> live;
  live.reserve(trace.size());
  uint64_t live_bytes = 0, peak_live = 0, peak_system = 0, failed = 0, calls = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < trace.size(); ++i) {
    const TraceRecord& r = trace[i];
    if (r.op == 'M' || r.op == 'C') {
      const uint32_t size = std::max<uint32_t>(r.size, 1);
      void* p = a.Alloc(size);
      ++calls;
      if (p == nullptr) {
        ++failed;
        continue;
      }
      live[r.first] = {p, size};
      live_bytes += size;
    } else if (r.op == 'F') {
      auto it = live.find(r.first);
      if (it == live.end()) continue;  // memory the trace got elsewhere
      a.Free(it->second.p, it->second.size);
      ++calls;
      live_bytes -= it->second.size;
      live.erase(it);
    } else if (r.op == 'R') {
      const uint32_t size = std::max<uint32_t>(r.size, 1);
      auto it = live.find(r.first);
      void* p;
      if (it == live.end()) {
        p = a.Alloc(size);
      } else {
        p = a.Realloc(it->second.p, it->second.size, size);
        if (p == nullptr) {
          ++failed;
          continue;
        }
        live_bytes -= it->second.size;
        live.erase(it);
      }
      ++calls;
      if (p == nullptr) {
        ++failed;
        continue;
      }
      live[r.second] = {p, size};
      live_bytes += size;
    }
    if (sample_memory && i % 1024 == 0) {
      peak_live = std::max(peak_live, live_bytes);
      peak_system = std::max(peak_system, a.SystemBytes());
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / std::max<uint64_t>(calls, 1);
  for (auto& [id, l] : live) a.Free(l.p, l.size);
  return {ns, peak_system, peak_live, failed};
}

// Free through any heap (-1) against free through the heap's number, with
// `heaps` live heaps and the blocks in the last one made.
double FreeCost(uint32_t heaps, bool any, uint32_t ops) {
  std::vector<int32_t> made;
  for (uint32_t i = 0; i < heaps; ++i) made.push_back(ZORCreateHeap(4096, HEAP_ATTR_GROW));
  const int32_t heap = made.back();
  for (uint32_t i = 0; i + 1 < heaps; ++i) ZORAlloc(made[i], 16);  // every heap keeps its segment
  ZORAlloc(heap, 16);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    const ZORFlat p = ZORAlloc(heap, 64);
    ZORFree(any ? -1 : heap, p);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
  for (int32_t h : made) ZORDestroyHeap(h);
  return ns;
}

// ------------------------------------------------------------------ output

struct Row {
  std::string workload;
  std::vector<std::pair<std::string, double>> ns;  // allocator -> ns/op
};

struct MemoryRow {
  std::string workload;
  std::vector<std::pair<std::string, double>> overhead;  // allocator -> peak system / peak live
};

std::vector<std::unique_ptr<Allocator>> MakePeers(size_t boost_bytes) {
  std::vector<std::unique_ptr<Allocator>> peers;
  peers.push_back(std::make_unique<Zavozi95>());
  peers.push_back(std::make_unique<Malloc>());
  peers.push_back(std::make_unique<BoostShm<BoostDefault>>("boost-shm", boost_bytes));
  peers.push_back(std::make_unique<BoostShm<BoostNullMutex>>("boost-shm-nullmutex", boost_bytes));
  peers.push_back(std::make_unique<Mimalloc>());
  return peers;
}

template <typename Measure>
Row Measured(const std::string& workload, const Settings& s, Measure measure) {
  Row row{workload, {}};
  auto peers = MakePeers(s.smoke ? (64u << 20) : (1024u << 20));
  for (auto& peer : peers) {
    std::vector<double> runs;
    for (int r = 0; r < s.repetitions; ++r) runs.push_back(measure(*peer));
    row.ns.emplace_back(peer->name(), Median(runs));
  }
  return row;
}

void Print(const std::vector<Row>& rows, const std::vector<MemoryRow>& memory, const Settings& s) {
  printf("%-34s", "workload (ns/op)");
  for (const auto& [name, ns] : rows.front().ns) printf(" %12s", name.c_str());
  printf("   ratio of zavozi95 to each peer (below 1 = faster)\n");
  for (const Row& row : rows) {
    printf("%-34s", row.workload.c_str());
    for (const auto& [name, ns] : row.ns) printf(" %12.1f", ns);
    const double mine = row.ns.front().second;
    printf("  ");
    for (size_t i = 1; i < row.ns.size(); ++i) printf(" %s %.2f", row.ns[i].first.c_str(), mine / row.ns[i].second);
    printf("\n");
  }
  printf("\n%-34s", "memory (peak system / peak live)");
  for (const auto& [name, v] : memory.front().overhead) printf(" %12s", name.c_str());
  printf("\n");
  for (const MemoryRow& m : memory) {
    printf("%-34s", m.workload.c_str());
    for (const auto& [name, v] : m.overhead) printf(" %12.2f", v);
    printf("\n");
  }
  FILE* json = fopen(s.json.c_str(), "w");
  if (json == nullptr) return;
  fprintf(json, "{\n  \"timings_ns_per_op\": [\n");
  for (size_t r = 0; r < rows.size(); ++r) {
    fprintf(json, "    {\"workload\": \"%s\"", rows[r].workload.c_str());
    for (const auto& [name, ns] : rows[r].ns) fprintf(json, ", \"%s\": %.2f", name.c_str(), ns);
    fprintf(json, "}%s\n", r + 1 < rows.size() ? "," : "");
  }
  fprintf(json, "  ],\n  \"memory_overhead\": [\n");
  for (size_t r = 0; r < memory.size(); ++r) {
    fprintf(json, "    {\"workload\": \"%s\"", memory[r].workload.c_str());
    for (const auto& [name, v] : memory[r].overhead) fprintf(json, ", \"%s\": %.3f", name.c_str(), v);
    fprintf(json, "}%s\n", r + 1 < memory.size() ? "," : "");
  }
  fprintf(json, "  ]\n}\n");
  fclose(json);
  printf("\nwritten to %s\n", s.json.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      s.smoke = true;
      s.repetitions = 1;
      s.ops = 2000;
      s.live = 200;
    } else if (arg == "--trace" && i + 1 < argc) {
      s.trace = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      s.only = atoi(argv[++i]);
    } else if (arg == "--json" && i + 1 < argc) {
      s.json = argv[++i];
    } else {
      fprintf(stderr, "usage: heap_bench [--smoke] [--trace FILE] [--json FILE] [--only WORKLOAD]\n");
      return 2;
    }
  }
  // An arena of the run's own, large enough for the biggest live sets.
  const std::string arena = "/zor-bench-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  if (getenv("PAGELODE_SIZE") == nullptr) setenv("PAGELODE_SIZE", "1G", 1);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  if (!Zavozi95().ok()) {
    fprintf(stderr, "heap_bench: no heap could be made\n");
    return 1;
  }

  std::vector<Row> rows;
  std::vector<MemoryRow> memory;
  if (s.Runs(1)) {
    rows.push_back(Measured("1. churn 64 B, live 1", s, [&](Allocator& a) { return Churn(a, 64, 1, s.ops); }));
    rows.push_back(Measured("1. churn 64 B, live " + std::to_string(s.live), s,
                            [&](Allocator& a) { return Churn(a, 64, s.live, s.ops); }));
  }
  if (s.Runs(2)) {
    rows.push_back(Measured("2. random 16..1024 B, live " + std::to_string(s.live), s,
                            [&](Allocator& a) { return RandomSizes(a, s.live, s.ops, false).ns; }));
  }

  std::vector<double> scale;
  for (uint32_t segments : !s.Runs(3) ? std::vector<uint32_t>{} : s.smoke ? std::vector<uint32_t>{1, 4} : std::vector<uint32_t>{1, 16, 256, 900}) {
    const uint32_t live = LiveSetForSegments(segments);
    rows.push_back(Measured("3. scale: " + std::to_string(segments) + " segments (" + std::to_string(live) + " live)",
                            s, [&](Allocator& a) { return RandomSizes(a, live, s.ops / 2, false).ns; }));
    scale.push_back(rows.back().ns.front().second);
  }

  std::vector<std::pair<uint32_t, double>> free_ratios;
  for (uint32_t heaps : !s.Runs(4) ? std::vector<uint32_t>{} : s.smoke ? std::vector<uint32_t>{1, 10} : std::vector<uint32_t>{1, 10, 100, 900}) {
    std::vector<double> any, numbered;
    for (int r = 0; r < s.repetitions; ++r) {
      any.push_back(FreeCost(heaps, true, s.ops / 4));
      numbered.push_back(FreeCost(heaps, false, s.ops / 4));
    }
    free_ratios.emplace_back(heaps, Median(any) / Median(numbered));
    rows.push_back(Row{"4. alloc+free, " + std::to_string(heaps) + " heaps", {{"zavozi95 (-1)", Median(any)}, {"zavozi95 (heap)", Median(numbered)}}});
  }

  if (s.only != 0) {
    for (const Row& r : rows) {
      printf("%-40s", r.workload.c_str());
      for (const auto& [name, ns] : r.ns) printf("  %s %.1f", name.c_str(), ns);
      printf("\n");
    }
    shm_unlink(arena.c_str());
    return 0;
  }
  const std::vector<TraceRecord> trace = s.trace.empty() ? SyntheticTrace(s.smoke ? 3000 : 300000) : LoadTrace(s.trace);
  const std::string trace_name = s.trace.empty() ? "synthetic" : "recorded";
  rows.push_back(Measured("5. trace (" + trace_name + ", " + std::to_string(trace.size()) + " calls)", s,
                          [&](Allocator& a) { return Replay(a, trace, false).ns; }));

  MemoryRow random_memory{"6. memory, workload 2", {}};
  MemoryRow trace_memory{"6. memory, workload 5", {}};
  uint64_t failed = 0;
  auto peers = MakePeers(s.smoke ? (64u << 20) : (1024u << 20));
  for (auto& peer : peers) {
    // malloc's and mimalloc's figures are the whole process's, this
    // harness's own bookkeeping included: only the shared heaps are compared.
    const std::string name = peer->name();
    if (name == "mimalloc" || name == "malloc") continue;
    const RandomResult r = RandomSizes(*peer, s.live, s.ops, true);
    random_memory.overhead.emplace_back(peer->name(), double(r.peak_system) / double(std::max<uint64_t>(r.peak_live, 1)));
    const ReplayResult t = Replay(*peer, trace, true);
    trace_memory.overhead.emplace_back(peer->name(), double(t.peak_system) / double(std::max<uint64_t>(t.peak_live, 1)));
    if (std::string(peer->name()) == "zavozi95") failed = t.failed;
  }
  memory.push_back(random_memory);
  memory.push_back(trace_memory);

  // Workload 4 has no peers: its rows hold the two ways of freeing.
  std::vector<Row> peers_rows, free_rows;
  for (const Row& r : rows) (r.ns.size() == 2 ? free_rows : peers_rows).push_back(r);
  Print(peers_rows, memory, s);
  printf("\nworkload 3: growth of zavozi95's ns/op from the fewest to the most segments: %.2fx\n",
         scale.back() / scale.front());
  printf("workload 4: free with heap -1 / free with the heap number:");
  for (const auto& [heaps, ratio] : free_ratios) printf("  %u heaps %.2f", heaps, ratio);
  printf("\n");
  for (const Row& r : free_rows) printf("  %-30s -1: %.1f ns   number: %.1f ns\n", r.workload.c_str(), r.ns[0].second, r.ns[1].second);
  if (failed != 0) printf("zavozi95 refused %llu trace allocations (heap full)\n", static_cast<unsigned long long>(failed));
  shm_unlink(arena.c_str());
  return 0;
}
