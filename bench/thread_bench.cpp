// Threads of one process calling the library at once, in one run, every
// configuration taking turns round by round (each figure the median):
//   1. the churn of 64-byte blocks (one live block per thread, heaps with
//      HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST): one thread on its own heap,
//      8 threads each on a heap of its own, and 2 threads on one heap; the
//      throughput (alloc+free pairs per second, all threads together) over
//      that of the one thread;
//   2. a program of 16 threads, each building and churning a std::map of
//      std::string keys and values, both through zor::HeapAllocator on a heap
//      of the thread's own, against the same program with std::allocator
//      (glibc malloc): the wall time over glibc's.
//   thread_bench [--smoke] [--json FILE]
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rounds.h"
#include "zavozi95.h"
#include "zavozi95.hpp"

namespace {

using bench::Clock;
using bench::Median;

// Starts `threads` threads on `work(thread index)` at once (each waits for
// the others to be ready) and answers the wall time in seconds.
template <typename Work>
double Together(int threads, const Work& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      work(t);
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (std::thread& t : running) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::atomic<uint64_t> g_failed{0};

void Churn(int32_t heap, uint32_t pairs) {
  for (uint32_t i = 0; i < pairs; ++i) {
    const ZORFlat p = ZORAlloc(heap, 64);
    if (p == 0) {
      g_failed.fetch_add(1);
      continue;
    }
    auto* bytes = reinterpret_cast<volatile char*>(static_cast<uintptr_t>(p));
    bytes[0] = 1;
    bytes[63] = 1;
    ZORFree(heap, p);
  }
}

constexpr uint32_t kChurnHeap = HEAP_ATTR_GROW | HEAP_ATTR_KEEP_LAST;

// Pairs per second of `threads` threads on `heaps` heaps (thread t on heap
// t % heaps), each thread doing `pairs` pairs.
double ChurnThroughput(int threads, int heaps, uint32_t pairs) {
  std::vector<int32_t> numbers;
  for (int h = 0; h < heaps; ++h) {
    numbers.push_back(ZORCreateHeap(65000, kChurnHeap));
    if (numbers.back() < 2) abort();
  }
  const double seconds = Together(threads, [&](int t) { Churn(numbers[t % heaps], pairs); });
  for (const int32_t h : numbers) ZORDestroyHeap(h);
  return double(threads) * pairs / seconds;
}

// One thread's share of the string/map program: keys and values longer than
// a string keeps inside itself, inserted, looked up and erased so that about
// `live` entries stay.
template <typename String, typename Map>
uint64_t StringMapWork(Map& map, const typename Map::allocator_type& allocator, uint32_t steps, uint32_t live) {
  uint64_t found = 0;
  char text[64];
  const auto make = [&](const char* what, uint32_t n) {
    const int length = snprintf(text, sizeof text, "%s-%020u-of-the-map", what, n);
    return String(text, static_cast<size_t>(length), allocator);
  };
  for (uint32_t i = 0; i < steps; ++i) {
    map.emplace(make("key", i), make("value", i));
    if (i >= live) map.erase(make("key", i - live));
    if (map.find(make("key", i / 2)) != map.end()) ++found;
  }
  map.clear();
  return found;
}

template <typename T>
using ZorAllocator = zor::HeapAllocator<T>;
using ZorString = std::basic_string<char, std::char_traits<char>, ZorAllocator<char>>;
using ZorMap = std::map<ZorString, ZorString, std::less<ZorString>, ZorAllocator<std::pair<const ZorString, ZorString>>>;
using PlainMap = std::map<std::string, std::string>;

double StringMapOnZor(int threads, uint32_t steps, uint32_t live) {
  std::atomic<uint64_t> found{0};
  const double seconds = Together(threads, [&](int) {
    zor::Heap heap(65000, HEAP_ATTR_GROW);
    const ZorAllocator<std::pair<const ZorString, ZorString>> allocator(heap);
    ZorMap map(allocator);
    found.fetch_add(StringMapWork<ZorString>(map, allocator, steps, live));
  });
  if (found.load() == 0) abort();
  return seconds;
}

double StringMapOnMalloc(int threads, uint32_t steps, uint32_t live) {
  std::atomic<uint64_t> found{0};
  const double seconds = Together(threads, [&](int) {
    PlainMap map;
    found.fetch_add(StringMapWork<std::string>(map, map.get_allocator(), steps, live));
  });
  if (found.load() == 0) abort();
  return seconds;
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
      fprintf(stderr, "usage: thread_bench [--smoke] [--json FILE]\n");
      return 2;
    }
  }
  const std::string arena = "/zor-bench-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  const int rounds = smoke ? 1 : 5;
  const uint32_t pairs = smoke ? 2000 : 400000;
  const uint32_t steps = smoke ? 2000 : 60000;
  const uint32_t live = smoke ? 200 : 2000;
  const int map_threads = 16;

  std::vector<double> one, eight, two_on_one, on_zor, on_malloc;
  for (int r = 0; r < rounds; ++r) {
    one.push_back(ChurnThroughput(1, 1, pairs));
    eight.push_back(ChurnThroughput(8, 8, pairs));
    two_on_one.push_back(ChurnThroughput(2, 1, pairs));
    on_zor.push_back(StringMapOnZor(map_threads, steps, live));
    on_malloc.push_back(StringMapOnMalloc(map_threads, steps, live));
  }
  const double one_m = Median(one) / 1e6, eight_m = Median(eight) / 1e6, two_m = Median(two_on_one) / 1e6;
  const double zor_s = Median(on_zor), malloc_s = Median(on_malloc);
  printf("threads of one process (medians of %d rounds taking turns; %u cores online)\n", rounds,
         std::thread::hardware_concurrency());
  printf("1. churn 64 B, live 1 per thread, KEEP_LAST (alloc+free pairs per second, all threads together)\n");
  printf("  %-36s %8.2f M/s\n", "1 thread, its own heap", one_m);
  printf("  %-36s %8.2f M/s  %5.2fx one thread  target >= 5.00  %s\n", "8 threads, each its own heap", eight_m,
         eight_m / one_m, eight_m / one_m >= 5 ? "met" : "not met");
  printf("  %-36s %8.2f M/s  %5.2fx one thread  target >= 0.80  %s\n", "2 threads on one heap", two_m, two_m / one_m,
         two_m / one_m >= 0.8 ? "met" : "not met");
  printf("2. %d threads, each a std::map of %u std::string keys and values churned %u times\n", map_threads, live,
         steps);
  printf("  %-36s %8.3f s\n", "glibc malloc (std::allocator)", malloc_s);
  printf("  %-36s %8.3f s   %5.2fx glibc       target <= 3.00  %s\n", "zor::HeapAllocator, a heap each", zor_s,
         zor_s / malloc_s, zor_s / malloc_s <= 3 ? "met" : "not met");
  printf("  failed allocations: %llu\n", static_cast<unsigned long long>(g_failed.load()));
  if (json != nullptr) {
    if (FILE* f = fopen(json, "w"); f != nullptr) {
      fprintf(f,
              "{\"churn_mops\": {\"one_thread\": %.3f, \"eight_threads_own_heaps\": %.3f, \"two_threads_one_heap\": %.3f},\n"
              " \"churn_over_one_thread\": {\"eight_threads_own_heaps\": %.3f, \"two_threads_one_heap\": %.3f},\n"
              " \"string_map_seconds\": {\"threads\": %d, \"zavozi95\": %.4f, \"malloc\": %.4f, \"ratio\": %.3f},\n"
              " \"failed\": %llu}\n",
              one_m, eight_m, two_m, eight_m / one_m, two_m / one_m, map_threads, zor_s, malloc_s, zor_s / malloc_s,
              static_cast<unsigned long long>(g_failed.load()));
      fclose(f);
    }
  }
  shm_unlink(arena.c_str());
  printf("thread benchmark complete\n");
  return 0;
}
