// This library beside the allocators people use instead, in one run: glibc
// malloc, Boost.Interprocess managed shared memory (with its default mutex
// and with a null mutex), mimalloc, and a null allocator that hands out one
// scratch buffer and frees nothing, so that the harness's own cost shows.
//
// Every result is checked: a failed allocation is counted (and printed), its
// slot stays empty and is never freed, so every allocator keeps the same live
// set. The first and the last byte of every block are written. The
// allocators take turns round by round, so that a slow phase of the machine
// falls on all of them alike; each figure is the median of the rounds.
//
// Prints one table of ns/op with this library's ratio to each peer (below 1
// = faster), the failures, the growth with the number of segments (also as
// a data file for the curve), the capacity edge, page blocks, the targets'
// ratios and memory; writes the same as JSON.
//   heap_bench [--smoke] [--trace FILE] [--json FILE] [--curve FILE] [--only WORKLOAD [--segments N]]
// --only runs one workload (1 to 5, 7) alone and prints its rows, for a
// profiler; --segments runs workload 3 at that one number of segments.
#include <malloc.h>
#include <mimalloc.h>
#include <sys/mman.h>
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
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "rounds.h"
#include "zavozi95.h"

namespace bip = boost::interprocess;

namespace {

// ------------------------------------------------------------------ peers

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual const char* name() const = 0;
  // nullptr on failure.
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

// Hands out the same scratch buffer for every request and frees nothing:
// what is left of its time is the harness's own.
class NullAllocator final : public Allocator {
 public:
  NullAllocator() {
    void* p = mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    scratch_ = p == MAP_FAILED ? nullptr : p;
  }
  ~NullAllocator() override {
    if (scratch_ != nullptr) munmap(scratch_, kScratch);
  }
  const char* name() const override { return "null"; }
  void* Alloc(uint32_t size) override { return size <= kScratch ? scratch_ : nullptr; }
  void Free(void*, uint32_t) override {}
  void* Realloc(void* p, uint32_t, uint32_t size) override { return size <= kScratch ? p : nullptr; }
  uint64_t SystemBytes() override { return 0; }

 private:
  static constexpr uint32_t kScratch = 256u << 20;
  void* scratch_;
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

constexpr uint32_t kKeepLast = HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST;

// Blocks up to the segment size come from one heap of 65000-byte segments;
// larger blocks get a page region of their own. By default the heap keeps
// its last segment (so that a live set of one block does not give its
// segment back on every free); the README's first example uses
// HEAP_ATTR_GROW alone, which the churn also measures.
class Zavozi95 final : public Allocator {
 public:
  explicit Zavozi95(uint32_t attributes = kKeepLast, bool free_with_any = false)
      : free_with_any_(free_with_any) {
    heap_ = ZORCreateHeap(kSegment, attributes);
  }
  ~Zavozi95() override {
    if (heap_ >= 2) ZORDestroyHeap(heap_);
  }
  bool ok() const { return heap_ >= 2; }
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

using bench::Clock;
using bench::Median;

double NsSince(Clock::time_point start, double operations) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / std::max(operations, 1.0);
}

// Writes the first and the last byte of a block that was had.
void Touch(void* p, uint32_t size) {
  auto* bytes = static_cast<volatile char*>(p);
  bytes[0] = 1;
  bytes[size - 1] = 2;
}

// ------------------------------------------------------------- workloads

struct Settings {
  bool smoke = false;
  int rounds = 5;
  uint32_t ops = 400000;
  uint32_t live = 10000;
  std::string trace;
  std::string json = "bench/results/bench.json";
  std::string curve = "bench/results/growth.dat";
  int only = 0;           // run this workload alone (for profiling); 0: all
  uint32_t segments = 0;  // workload 3 at this one number of segments; 0: all
  bool Runs(int workload) const { return only == 0 || only == workload; }
};

struct Live {
  void* p;  // nullptr: the allocation failed, nothing to free
  uint32_t size;
};

// One timed run: ns per operation and the allocations that failed.
struct Run {
  double ns;
  uint64_t failed;
};

// Allocates one block into the set's slot, counting a failure.
void Fill(Allocator& a, Live& slot, uint32_t size, uint64_t& failed) {
  slot = {a.Alloc(size), size};
  if (slot.p == nullptr) {
    ++failed;
  } else {
    Touch(slot.p, size);
  }
}

void Release(Allocator& a, Live& slot) {
  if (slot.p != nullptr) a.Free(slot.p, slot.size);
  slot.p = nullptr;
}

// Allocate and free one size with a live set of `live` blocks.
Run Churn(Allocator& a, uint32_t size, uint32_t live, uint32_t ops) {
  uint64_t failed = 0;
  std::vector<Live> set(live > 0 ? live - 1 : 0);
  for (Live& l : set) Fill(a, l, size, failed);
  std::mt19937 random(7);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    Live fresh;
    Fill(a, fresh, size, failed);
    if (set.empty()) {
      Release(a, fresh);
    } else {
      Live& old = set[random() % set.size()];
      Release(a, old);
      old = fresh;
    }
  }
  const double ns = NsSince(start, 2.0 * ops);
  for (Live& l : set) Release(a, l);
  return {ns, failed};
}

struct RandomResult {
  Run run;
  uint64_t peak_system;
  uint64_t peak_live;
};

// Random sizes 16..1024 with a live set of `live` blocks and random frees.
// With `segments_of`, also the most segments that heap held (sampled).
RandomResult RandomSizes(Allocator& a, uint32_t live, uint32_t ops, bool sample_memory,
                         Zavozi95* segments_of = nullptr, uint32_t* peak_segments = nullptr) {
  std::mt19937 random(11);
  std::uniform_int_distribution<uint32_t> sizes(16, 1024);
  std::vector<Live> set(live);
  uint64_t live_bytes = 0, peak_live = 0, peak_system = 0, failed = 0;
  for (Live& l : set) {
    Fill(a, l, sizes(random), failed);
    if (l.p != nullptr) live_bytes += l.size;
  }
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    Live& l = set[random() % set.size()];
    if (l.p != nullptr) live_bytes -= l.size;
    Release(a, l);
    Fill(a, l, sizes(random), failed);
    if (l.p != nullptr) live_bytes += l.size;
    if (sample_memory && i % 512 == 0) {
      peak_live = std::max(peak_live, live_bytes);
      peak_system = std::max(peak_system, a.SystemBytes());
    }
    if (segments_of != nullptr && i % 256 == 0) *peak_segments = std::max(*peak_segments, segments_of->Segments());
  }
  const double ns = NsSince(start, 2.0 * ops);
  for (Live& l : set) Release(a, l);
  return {{ns, failed}, peak_system, peak_live};
}

// How many random-size blocks (the sequence RandomSizes starts with) fill
// `segments` segments of this library's heap: the block that would open one
// more is not counted. Also answers how many segments the heap reached when
// an allocation first failed (the capacity edge), when it did.
uint32_t LiveSetForSegments(uint32_t segments, uint32_t* edge = nullptr) {
  Zavozi95 z;
  std::mt19937 random(11);
  std::uniform_int_distribution<uint32_t> sizes(16, 1024);
  std::vector<Live> set;
  uint32_t counted = 0;
  while (true) {
    const uint32_t n = sizes(random);
    void* p = z.Alloc(n);
    if (p == nullptr) {
      if (edge != nullptr) *edge = z.Segments();
      counted = static_cast<uint32_t>(set.size());
      break;
    }
    set.push_back({p, n});
    if (z.Segments() > segments) {
      counted = static_cast<uint32_t>(set.size()) - 1;
      break;
    }
  }
  for (Live& l : set) Release(z, l);
  return counted;
}

// The live set that fills `segments` segments, and the most segments an
// untimed run of the churn then takes (freeing and allocating at random
// fragments the heap). With `within`, the fill is lowered until the churn
// stays within `segments`: the largest workload must stay below the
// capacity edge, or its allocations fail.
uint32_t LiveSetWithin(uint32_t segments, uint32_t ops, bool within, uint32_t* peak) {
  uint32_t live = LiveSetForSegments(segments);
  for (int attempt = 0; attempt < 6; ++attempt) {
    Zavozi95 z;
    *peak = 0;
    RandomSizes(z, live, ops, false, &z, peak);
    if (!within || *peak <= segments) break;
    live = static_cast<uint32_t>(uint64_t{live} * segments / *peak * 99 / 100);
  }
  return live;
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
  Run run;
  uint64_t peak_system;
  uint64_t peak_live;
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
      Live l;
      Fill(a, l, size, failed);
      ++calls;
      if (l.p == nullptr) continue;
      live[r.first] = l;
      live_bytes += size;
    } else if (r.op == 'F') {
      auto it = live.find(r.first);
      if (it == live.end()) continue;  // memory the trace got elsewhere, or an allocation that failed
      Release(a, it->second);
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
        if (p == nullptr) {  // the old block stays, under its old name
          ++failed;
          ++calls;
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
      Touch(p, size);
      live[r.second] = {p, size};
      live_bytes += size;
    }
    if (sample_memory && i % 1024 == 0) {
      peak_live = std::max(peak_live, live_bytes);
      peak_system = std::max(peak_system, a.SystemBytes());
    }
  }
  const double ns = NsSince(start, static_cast<double>(calls));
  for (auto& [id, l] : live) Release(a, l);
  return {{ns, failed}, peak_system, peak_live};
}

// Free through any heap (-1) against free through the heap's number, with
// `heaps` live heaps and the blocks in the last one made.
Run FreeCost(uint32_t heaps, bool any, uint32_t ops) {
  std::vector<int32_t> made;
  uint64_t failed = 0;
  for (uint32_t i = 0; i < heaps; ++i) made.push_back(ZORCreateHeap(4096, HEAP_ATTR_GROW));
  const int32_t heap = made.back();
  for (uint32_t i = 0; i + 1 < heaps; ++i) ZORAlloc(made[i], 16);  // every heap keeps its segment
  ZORAlloc(heap, 16);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    const ZORFlat p = ZORAlloc(heap, 64);
    if (p == 0) {
      ++failed;
      continue;
    }
    Touch(reinterpret_cast<void*>(static_cast<uintptr_t>(p)), 64);
    ZORFree(any ? -1 : heap, p);
  }
  const double ns = NsSince(start, ops);
  for (int32_t h : made) ZORDestroyHeap(h);
  return {ns, failed};
}

// Allocate+free of a page block (heap 32765, a region of its own) with
// `others` page blocks live beside it.
Run PageBlocks(uint32_t others, uint32_t ops) {
  uint64_t failed = 0;
  std::vector<ZORFlat> live;
  for (uint32_t i = 0; i < others; ++i) {
    const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
    if (p == 0) {
      ++failed;
    } else {
      live.push_back(p);
    }
  }
  const auto start = Clock::now();
  for (uint32_t i = 0; i < ops; ++i) {
    const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
    if (p == 0) {
      ++failed;
      continue;
    }
    Touch(reinterpret_cast<void*>(static_cast<uintptr_t>(p)), 100);
    ZORFree(HEAP_ID_PAGES, p);
  }
  const double ns = NsSince(start, ops);
  for (ZORFlat p : live) ZORFree(HEAP_ID_PAGES, p);
  return {ns, failed};
}

// ------------------------------------------------------------------ output

struct Cell {
  std::string allocator;
  double ns;
  uint64_t failed;
};

struct Row {
  std::string workload;
  std::vector<Cell> cells;  // zavozi95 first
  const Cell* Find(const std::string& allocator) const {
    for (const Cell& c : cells) {
      if (c.allocator == allocator) return &c;
    }
    return nullptr;
  }
};

struct MemoryRow {
  std::string workload;
  std::vector<std::pair<std::string, double>> overhead;  // allocator -> peak system / peak live
};

using Peers = std::vector<std::unique_ptr<Allocator>>;

Peers MakePeers(const Settings& s, uint32_t attributes = kKeepLast) {
  const size_t boost_bytes = s.smoke ? (64u << 20) : (1024u << 20);
  Peers peers;
  peers.push_back(std::make_unique<Zavozi95>(attributes));
  peers.push_back(std::make_unique<Malloc>());
  peers.push_back(std::make_unique<BoostShm<BoostDefault>>("boost-shm", boost_bytes));
  peers.push_back(std::make_unique<BoostShm<BoostNullMutex>>("boost-null", boost_bytes));
  peers.push_back(std::make_unique<Mimalloc>());
  peers.push_back(std::make_unique<NullAllocator>());
  return peers;
}

// Runs `measure` on every peer, round by round: in each round every peer
// takes its turn once. The figure is the median, the failures the sum.
Row Measured(const std::string& workload, Peers peers, int rounds,
             const std::function<Run(Allocator&)>& measure) {
  std::vector<std::vector<double>> runs(peers.size());
  std::vector<uint64_t> failed(peers.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < peers.size(); ++i) {
      const Run run = measure(*peers[i]);
      runs[i].push_back(run.ns);
      failed[i] += run.failed;
    }
  }
  Row row{workload, {}};
  for (size_t i = 0; i < peers.size(); ++i) row.cells.push_back({peers[i]->name(), Median(runs[i]), failed[i]});
  return row;
}

void PrintRow(const Row& row) {
  printf("%-40s", row.workload.c_str());
  for (const Cell& c : row.cells) printf(" %10.1f", c.ns);
  const double mine = row.cells.front().ns;
  printf("  ");
  for (const Cell& c : row.cells) {
    if (&c == &row.cells.front() || c.allocator == "null") continue;
    printf(" %s %.2f", c.allocator.c_str(), mine / c.ns);
  }
  std::string failures;
  for (const Cell& c : row.cells) {
    if (c.failed != 0) failures += " " + c.allocator + " " + std::to_string(c.failed);
  }
  printf("   failed:%s\n", failures.empty() ? " none" : failures.c_str());
}

struct Target {
  std::string workload;
  double ratio;
  double goal;
  std::string against;
};

struct Report {
  std::vector<Row> rows;
  std::vector<MemoryRow> memory;
  std::vector<std::pair<uint32_t, Row>> growth;  // segments -> row
  std::vector<Row> free_rows;
  std::vector<Row> page_rows;
  std::vector<Target> targets;
  uint32_t edge_segments = 0;
  uint32_t edge_live = 0;
};

void WriteCells(FILE* f, const std::vector<Cell>& cells) {
  for (const Cell& c : cells) fprintf(f, ", \"%s\": %.2f", c.allocator.c_str(), c.ns);
  fprintf(f, ", \"failed\": {");
  for (size_t i = 0; i < cells.size(); ++i) {
    fprintf(f, "%s\"%s\": %llu", i == 0 ? "" : ", ", cells[i].allocator.c_str(),
            static_cast<unsigned long long>(cells[i].failed));
  }
  fprintf(f, "}");
}

void WriteJson(const Report& r, const Settings& s) {
  FILE* json = fopen(s.json.c_str(), "w");
  if (json == nullptr) return;
  auto rows = [&](const char* key, const std::vector<Row>& list, bool comma) {
    fprintf(json, "  \"%s\": [\n", key);
    for (size_t i = 0; i < list.size(); ++i) {
      fprintf(json, "    {\"workload\": \"%s\"", list[i].workload.c_str());
      WriteCells(json, list[i].cells);
      fprintf(json, "}%s\n", i + 1 < list.size() ? "," : "");
    }
    fprintf(json, "  ]%s\n", comma ? "," : "");
  };
  fprintf(json, "{\n");
  rows("timings_ns_per_op", r.rows, true);
  fprintf(json, "  \"growth_ns_per_op\": [\n");
  for (size_t i = 0; i < r.growth.size(); ++i) {
    fprintf(json, "    {\"segments\": %u", r.growth[i].first);
    WriteCells(json, r.growth[i].second.cells);
    fprintf(json, "}%s\n", i + 1 < r.growth.size() ? "," : "");
  }
  fprintf(json, "  ],\n");
  fprintf(json, "  \"capacity_edge\": {\"segments\": %u, \"live_blocks\": %u},\n", r.edge_segments, r.edge_live);
  rows("free_any_vs_number", r.free_rows, true);
  rows("page_blocks", r.page_rows, true);
  fprintf(json, "  \"targets\": [\n");
  for (size_t i = 0; i < r.targets.size(); ++i) {
    const Target& t = r.targets[i];
    fprintf(json, "    {\"workload\": \"%s\", \"against\": \"%s\", \"ratio\": %.3f, \"target\": %.2f, \"met\": %s}%s\n",
            t.workload.c_str(), t.against.c_str(), t.ratio, t.goal, t.ratio <= t.goal ? "true" : "false",
            i + 1 < r.targets.size() ? "," : "");
  }
  fprintf(json, "  ],\n  \"memory_overhead\": [\n");
  for (size_t i = 0; i < r.memory.size(); ++i) {
    fprintf(json, "    {\"workload\": \"%s\"", r.memory[i].workload.c_str());
    for (const auto& [name, v] : r.memory[i].overhead) fprintf(json, ", \"%s\": %.3f", name.c_str(), v);
    fprintf(json, "}%s\n", i + 1 < r.memory.size() ? "," : "");
  }
  fprintf(json, "  ]\n}\n");
  fclose(json);
  printf("\nwritten to %s\n", s.json.c_str());
}

// The growth curve's data, one line per segment count, one column per allocator.
void WriteCurve(const Report& r, const Settings& s) {
  if (r.growth.empty()) return;
  FILE* f = fopen(s.curve.c_str(), "w");
  if (f == nullptr) return;
  fprintf(f, "segments");  // the header line names the columns of the curve
  for (const Cell& c : r.growth.front().second.cells) fprintf(f, " %s", c.allocator.c_str());
  fprintf(f, "\n");
  for (const auto& [segments, row] : r.growth) {
    fprintf(f, "%u", segments);
    for (const Cell& c : row.cells) fprintf(f, " %.2f", c.ns);
    fprintf(f, "\n");
  }
  fclose(f);
}

double RatioTo(const Row& row, const char* peer) {
  const Cell* c = row.Find(peer);
  return c == nullptr ? 0 : row.cells.front().ns / c->ns;
}

void PrintReport(const Report& r) {
  const Row& head = r.rows.empty() ? r.growth.front().second : r.rows.front();
  printf("%-40s", "workload (ns/op)");
  for (const Cell& c : head.cells) printf(" %10.10s", c.allocator.c_str());
  printf("   ratio of zavozi95 to each peer (below 1 = faster)\n");
  for (const Row& row : r.rows) PrintRow(row);
  if (!r.growth.empty()) {
    printf("\ngrowth with the number of segments (random 16..1024 B, the live set that fills them):\n");
    for (const auto& [segments, row] : r.growth) PrintRow(row);
    printf("zavozi95's ns/op from %u to %u segments: %.2fx\n", r.growth.front().first, r.growth.back().first,
           r.growth.back().second.cells.front().ns / r.growth.front().second.cells.front().ns);
  }
  if (r.edge_segments != 0) {
    printf("capacity edge: the first allocation fails at %u segments of 65024 bytes (%u live blocks)\n",
           r.edge_segments, r.edge_live);
  }
  if (!r.free_rows.empty()) {
    printf("\nfree with heap -1 against free with the heap's number (alloc+free, ns):\n");
    for (const Row& row : r.free_rows) {
      printf("  %-28s -1: %.1f   number: %.1f   ratio %.2f\n", row.workload.c_str(), row.cells[0].ns,
             row.cells[1].ns, row.cells[0].ns / row.cells[1].ns);
    }
  }
  if (!r.page_rows.empty()) {
    printf("\npage blocks (heap 32765), allocate+free (ns):\n");
    for (const Row& row : r.page_rows) {
      printf("  %-28s %.0f   failed: %llu\n", row.workload.c_str(), row.cells[0].ns,
             static_cast<unsigned long long>(row.cells[0].failed));
    }
  }
  if (!r.memory.empty()) {
    printf("\n%-40s", "memory (peak system / peak live)");
    for (const auto& [name, v] : r.memory.front().overhead) printf(" %10.10s", name.c_str());
    printf("\n");
    for (const MemoryRow& m : r.memory) {
      printf("%-40s", m.workload.c_str());
      for (const auto& [name, v] : m.overhead) printf(" %10.2f", v);
      printf("\n");
    }
  }
  if (!r.targets.empty()) {
    printf("\ntargets (ratio of zavozi95 to the peer named):\n");
    for (const Target& t : r.targets) {
      printf("  %-40s %-20s %7.2f  target <= %.2f  %s\n", t.workload.c_str(), t.against.c_str(), t.ratio, t.goal,
             t.ratio <= t.goal ? "met" : "not met");
    }
  }
}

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
    } else if (arg == "--trace" && i + 1 < argc) {
      s.trace = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      s.only = atoi(argv[++i]);
    } else if (arg == "--json" && i + 1 < argc) {
      s.json = argv[++i];
    } else if (arg == "--segments" && i + 1 < argc) {
      s.segments = static_cast<uint32_t>(atoi(argv[++i]));
    } else if (arg == "--curve" && i + 1 < argc) {
      s.curve = argv[++i];
    } else {
      fprintf(stderr, "usage: heap_bench [--smoke] [--trace FILE] [--json FILE] [--curve FILE] [--only WORKLOAD [--segments N]]\n");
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

  Report report;
  const std::string live = std::to_string(s.live);
  // Page blocks first: the local descriptor table of the process only grows,
  // so "none" means none only before anything else took selectors.
  if (s.Runs(7)) {
    const uint32_t many = s.smoke ? 100 : 8000;
    const uint32_t ops = s.smoke ? 200 : 2000;
    std::vector<double> none, crowded;
    uint64_t failed_none = 0, failed_crowded = 0;
    // All rounds without other page blocks come first: once a process has
    // had 8 000 selectors, its descriptor table stays that large, and a
    // round "with none" after them would measure the large table too.
    for (int r = 0; r < s.rounds; ++r) {
      const Run a = PageBlocks(0, ops);
      none.push_back(a.ns);
      failed_none += a.failed;
    }
    for (int r = 0; r < s.rounds; ++r) {
      const Run b = PageBlocks(many, ops);
      crowded.push_back(b.ns);
      failed_crowded += b.failed;
    }
    report.page_rows.push_back(Row{"7. no other page block", {{"zavozi95", Median(none), failed_none}}});
    report.page_rows.push_back(
        Row{"7. " + std::to_string(many) + " live page blocks", {{"zavozi95", Median(crowded), failed_crowded}}});
  }

  if (s.Runs(1)) {
    report.rows.push_back(Measured("1. churn 64 B, live 1, KEEP_LAST", MakePeers(s), s.rounds,
                                   [&](Allocator& a) { return Churn(a, 64, 1, s.ops); }));
    // Every free gives the segment back and every allocation takes a new
    // region: fewer operations, or this row would take minutes.
    report.rows.push_back(Measured("1. churn 64 B, live 1, GROW only", MakePeers(s, HEAP_ATTR_GROW), s.rounds,
                                   [&](Allocator& a) { return Churn(a, 64, 1, std::max(s.ops / 40, 100u)); }));
    report.rows.push_back(Measured("1. churn 64 B, live " + live, MakePeers(s), s.rounds,
                                   [&](Allocator& a) { return Churn(a, 64, s.live, s.ops); }));
  }
  if (s.Runs(2)) {
    report.rows.push_back(Measured("2. random 16..1024 B, live " + live, MakePeers(s), s.rounds,
                                   [&](Allocator& a) { return RandomSizes(a, s.live, s.ops, false).run; }));
  }

  if (s.Runs(3)) {
    // Each live set fills the number of segments named; the churn may then
    // take a few more (the peak is shown). The largest one stays below the
    // capacity edge (all descriptors live in the one root segment) all
    // through its churn, so that no allocation fails there.
    std::vector<uint32_t> points = s.smoke ? std::vector<uint32_t>{1, 4}
                                                 : std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 780};
    // The last point lies well inside the capacity edge (about 953 segments):
    // its churn must never meet the edge, or the row would time failures.
    const std::vector<uint32_t> in_table = {1, 16, 256, 780};
    if (s.segments != 0) points = {s.segments};
    for (uint32_t segments : points) {
      const bool table = s.smoke || std::find(in_table.begin(), in_table.end(), segments) != in_table.end();
      const uint32_t ops = table ? s.ops / 2 : s.ops / 8;
      uint32_t peak = 0;
      const uint32_t blocks = LiveSetWithin(segments, ops, segments == points.back(), &peak);
      Row row = Measured("3. scale: " + std::to_string(segments) + " segments (" + std::to_string(blocks) +
                             " live, peak " + std::to_string(peak) + ")",
                         MakePeers(s), table ? s.rounds : 3,
                         [&](Allocator& a) { return RandomSizes(a, blocks, ops, false).run; });
      if (table) report.rows.push_back(row);
      report.growth.emplace_back(segments, row);
    }
    if (!s.smoke) report.edge_live = LiveSetForSegments(100000, &report.edge_segments);
  }

  if (s.Runs(4)) {
    for (uint32_t heaps : s.smoke ? std::vector<uint32_t>{1, 10} : std::vector<uint32_t>{1, 10, 100, 850}) {
      std::vector<double> any, numbered;
      uint64_t failed_any = 0, failed_numbered = 0;
      for (int r = 0; r < s.rounds; ++r) {
        const Run a = FreeCost(heaps, true, s.ops / 4);
        const Run n = FreeCost(heaps, false, s.ops / 4);
        any.push_back(a.ns);
        numbered.push_back(n.ns);
        failed_any += a.failed;
        failed_numbered += n.failed;
      }
      report.free_rows.push_back(Row{"4. " + std::to_string(heaps) + " heaps",
                                     {{"zavozi95 (-1)", Median(any), failed_any},
                                      {"zavozi95 (heap)", Median(numbered), failed_numbered}}});
    }
  }

  if (s.Runs(5)) {
    const std::vector<TraceRecord> trace =
        s.trace.empty() ? SyntheticTrace(s.smoke ? 3000 : 300000) : LoadTrace(s.trace);
    const std::string trace_name = s.trace.empty() ? "synthetic" : "recorded";
    report.rows.push_back(Measured("5. trace (" + trace_name + ", " + std::to_string(trace.size()) + " calls)",
                                   MakePeers(s), s.rounds,
                                   [&](Allocator& a) { return Replay(a, trace, false).run; }));
  }

  if (s.only == 0) {
    const std::vector<TraceRecord> trace =
        s.trace.empty() ? SyntheticTrace(s.smoke ? 3000 : 300000) : LoadTrace(s.trace);
    MemoryRow random_memory{"6. memory, workload 2", {}};
    MemoryRow trace_memory{"6. memory, workload 5", {}};
    for (auto& peer : MakePeers(s)) {
      // malloc's and mimalloc's figures are the whole process's, this
      // harness's own bookkeeping included: only the shared heaps are compared.
      const std::string name = peer->name();
      if (name == "mimalloc" || name == "malloc" || name == "null") continue;
      const RandomResult r = RandomSizes(*peer, s.live, s.ops, true);
      random_memory.overhead.emplace_back(name, double(r.peak_system) / double(std::max<uint64_t>(r.peak_live, 1)));
      const ReplayResult t = Replay(*peer, trace, true);
      trace_memory.overhead.emplace_back(name, double(t.peak_system) / double(std::max<uint64_t>(t.peak_live, 1)));
    }
    report.memory.push_back(random_memory);
    report.memory.push_back(trace_memory);
  }

  // The targets: ratios against Boost with the null mutex.
  const char* null_mutex = "boost-null";  // Boost.Interprocess with the null mutex
  const std::vector<std::pair<std::string, double>> goals = {
      {"1. churn 64 B, live 1, KEEP_LAST", 0.30}, {"1. churn 64 B, live 1, GROW only", 0.8},
      {"1. churn 64 B, live " + live, 0.55},      {"2. random 16..1024 B, live " + live, 0.95},
      {"3. scale: 1 segments", 0.40},             {"3. scale: 16 segments", 0.65},
      {"3. scale: 256 segments", 1.8},            {"3. scale: 780 segments", 3.0},
      {"5. trace", 0.7}};
  for (const auto& [prefix, goal] : goals) {
    for (const Row& row : report.rows) {
      if (row.workload.rfind(prefix, 0) == 0) report.targets.push_back({prefix, RatioTo(row, null_mutex), goal, null_mutex});
    }
  }
  if (report.page_rows.size() == 2) {
    report.targets.push_back({"7. page block, 8000 live / none", report.page_rows[1].cells[0].ns / report.page_rows[0].cells[0].ns,
                              1.5, "itself with none"});
  }

  if (report.rows.empty() && report.growth.empty()) {
    for (const Row& row : report.free_rows) printf("%-30s -1 %.1f  number %.1f\n", row.workload.c_str(), row.cells[0].ns, row.cells[1].ns);
    for (const Row& row : report.page_rows) printf("%-30s %.1f\n", row.workload.c_str(), row.cells[0].ns);
  } else {
    PrintReport(report);
  }
  if (s.only == 0) {
    WriteJson(report, s);
    WriteCurve(report, s);
  }
  printf("\nbenchmark complete\n");
  shm_unlink(arena.c_str());
  return 0;
}
