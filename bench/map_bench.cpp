// A std::map of a million keys through the C++ layer (past the segments one
// process's heaps can hold, so its last nodes come from page blocks) beside
// the same map with std::allocator (glibc malloc) and in Boost.Interprocess
// managed_shared_memory (null_mutex_family, with Boost's own map); then the locks between
// processes uncontended, beside std::mutex and Boost's interprocess mutexes.
// The allocators take turns round by round; each figure is the median.
//   map_bench [--smoke] [--json FILE]
#include <sys/mman.h>
#include <unistd.h>

#include <boost/container/map.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rounds.h"
#include "zavozi95.hpp"

namespace {

namespace bip = boost::interprocess;
using bench::Clock;
using bench::Median;
using Key = std::uint64_t;
using Entry = std::pair<const Key, Key>;

struct Figures {
  double build_s = 0;    // inserting every key
  double lookup_ns = 0;  // one find of a random present key
  double erase_s = 0;    // erasing every key
  // Run clears this when the entry count after the build, the sum of the lookups or the emptiness
  // after the erase is not as expected.
  bool ok = true;
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times three phases on one map: build, random lookups, erase. The map must come in empty, since
// the size check expects exactly `keys` entries, and a correct run leaves it empty again. Making
// and destroying the map and its heap or segment is left to the caller, outside every timed phase.
template <typename Map>
Figures Run(Map& map, std::uint32_t keys, std::uint32_t lookups) {
  Figures f;
  auto start = Clock::now();
  // The product is taken in 64 bits and does not wrap for these counts, so the keys are distinct
  // and go in ascending order: k = 2 gives 5308871522. The lookups and the erase must use the same
  // multiplier to find them.
  for (std::uint32_t k = 0; k < keys; ++k) map.emplace(Key{k} * 2654435761u, k);
  f.build_s = Seconds(start);
  // A fixed seed gives every allocator and every round the same sequence of lookups.
  std::mt19937 random(11);
  std::uint64_t sum = 0;
  start = Clock::now();
  for (std::uint32_t i = 0; i < lookups; ++i) {
    const auto at = map.find(Key{random() % keys} * 2654435761u);
    sum += at != map.end() ? at->second : keys + 1;
  }
  // The mean includes drawing the random number and the modulo, the same work for each allocator.
  f.lookup_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lookups;
  // A hit adds its value, at most keys - 1, and a miss adds keys + 1. With 20000 keys and 20000
  // lookups, all hits come to at most 399980000, below the limit of 400000000. Reading the sum
  // here also keeps the finds from being optimised away.
  f.ok = map.size() == keys && sum < std::uint64_t{keys} * lookups;
  start = Clock::now();
  for (std::uint32_t k = 0; k < keys; ++k) map.erase(Key{k} * 2654435761u);
  f.erase_s = Seconds(start);
  f.ok = f.ok && map.empty();
  return f;
}

Figures WithMalloc(std::uint32_t keys, std::uint32_t lookups) {
  std::map<Key, Key> map;
  return Run(map, keys, lookups);
}

Figures WithLayer(std::uint32_t keys, std::uint32_t lookups) {
  using Map = std::map<Key, Key, std::less<Key>, zor::HeapAllocator<Entry>>;
  // Declared before the map, so that it is destroyed after it: the map's nodes live in this heap.
  zor::Heap heap(65000);
  Map map{zor::HeapAllocator<Entry>(heap)};
  return Run(map, keys, lookups);
}

Figures WithBoost(std::uint32_t keys, std::uint32_t lookups) {
  using Segment =
      bip::basic_managed_shared_memory<char, bip::rbtree_best_fit<bip::null_mutex_family>, bip::iset_index>;
  using Allocator = bip::allocator<Entry, Segment::segment_manager>;
  using Map = boost::container::map<Key, Key, std::less<Key>, Allocator>;  // std::map takes no offset pointers
  const std::string name = "zor-map-bench-" + std::to_string(getpid());
  // create_only throws when the name already exists, so a segment left under the same process id
  // is removed first.
  bip::shared_memory_object::remove(name.c_str());
  // Declared outside the block, so that the map and then the segment are gone before the name is
  // removed below.
  Figures f;
  {
    // The segment is made at a fixed size, with 96 bytes for each key and 1 MiB on top: a million
    // keys give 97048576 bytes. A larger node or more keys per entry needs this raised, or the
    // inserts run out of room and throw.
    Segment segment(bip::create_only, name.c_str(), std::size_t{keys} * 96 + (1u << 20));
    Map map{Allocator(segment.get_segment_manager())};
    f = Run(map, keys, lookups);
  }
  bip::shared_memory_object::remove(name.c_str());
  return f;
}

// One lock and unlock, uncontended, in ns.
template <typename Lock, typename Unlock>
double LockPair(std::uint32_t count, Lock lock, Unlock unlock) {
  // Lock and unlock are timed together, loop included, and divided by the number of pairs: 2000000
  // pairs in 40 ms give 20 ns.
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    lock();
    unlock();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::string json_path = "bench/results/map.json";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      // A --json without a file name after it ends up here too.
      std::fprintf(stderr, "usage: map_bench [--smoke] [--json FILE]\n");
      return 2;
    }
  }
  // An arena of its own, so that no other program's blocks share it.
  const std::string arena = "/zor-bench-map-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);  // the heap meets its reach once a round: no line for it
  const std::uint32_t keys = smoke ? 20000 : 1000000;
  const std::uint32_t lookups = smoke ? 20000 : 2000000;
  const int rounds = smoke ? 1 : 5;
  // One allocator and its figures, one entry per round. The order of the array matters: the ratios
  // below take index 1 as zavozi95 and index 2 as boost-null.
  struct Column {
    const char* name;
    Figures (*run)(std::uint32_t, std::uint32_t);
    std::vector<double> build, lookup, erase;
    bool ok = true;
  } columns[] = {{"malloc", WithMalloc, {}, {}, {}}, {"zavozi95", WithLayer, {}, {}, {}},
                 {"boost-null", WithBoost, {}, {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    // Taking turns within a round spreads any drift in the machine's speed over all the
    // allocators. One wrong round marks its column for good.
    for (Column& c : columns) {
      const Figures f = c.run(keys, lookups);
      c.build.push_back(f.build_s);
      c.lookup.push_back(f.lookup_ns);
      c.erase.push_back(f.erase_s);
      c.ok = c.ok && f.ok;
    }
  }
  std::printf("std::map of %u keys (medians of %d rounds)\n", keys, rounds);
  std::printf("%-12s %10s %12s %10s %s\n", "allocator", "build s", "lookup ns", "erase s", "");
  for (const Column& c : columns) {
    std::printf("%-12s %10.3f %12.1f %10.3f %s\n", c.name, Median(c.build), Median(c.lookup), Median(c.erase),
                c.ok ? "" : "WRONG RESULT");
  }
  // A ratio above 1 means zavozi95 was slower: 0.30 s against 0.20 s prints 1.50.
  const double layer_build = Median(columns[1].build), boost_build = Median(columns[2].build);
  const double layer_lookup = Median(columns[1].lookup), boost_lookup = Median(columns[2].lookup);
  std::printf("zavozi95 / boost-null: build %.2f, lookup %.2f\n", layer_build / boost_build,
              layer_lookup / boost_lookup);

  // The locks, uncontended.
  const std::uint32_t pairs = smoke ? 10000 : 2000000;
  zor::Heap heap(4096);
  // These two locks are placed in the heap's memory, while the std and Boost ones below are locals
  // of main.
  auto* mutex = heap.construct<zor::Mutex>();
  auto* shared = heap.construct<zor::SharedMutex>();
  std::mutex std_mutex;
  std::shared_mutex std_shared;
  bip::interprocess_mutex boost_mutex;
  bip::interprocess_sharable_mutex boost_shared;
  // Indexed like lock_names: 0 to 2 are exclusive locks, 3 to 5 the shared mode, each in the order
  // zor, std, Boost.
  std::vector<double> lock_figures[6];
  for (int r = 0; r < rounds; ++r) {
    lock_figures[0].push_back(LockPair(pairs, [&] { mutex->lock(); }, [&] { mutex->unlock(); }));
    lock_figures[1].push_back(LockPair(pairs, [&] { std_mutex.lock(); }, [&] { std_mutex.unlock(); }));
    lock_figures[2].push_back(LockPair(pairs, [&] { boost_mutex.lock(); }, [&] { boost_mutex.unlock(); }));
    lock_figures[3].push_back(LockPair(pairs, [&] { shared->lock_shared(); }, [&] { shared->unlock_shared(); }));
    lock_figures[4].push_back(LockPair(pairs, [&] { std_shared.lock_shared(); }, [&] { std_shared.unlock_shared(); }));
    lock_figures[5].push_back(
        LockPair(pairs, [&] { boost_shared.lock_sharable(); }, [&] { boost_shared.unlock_sharable(); }));
  }
  const char* lock_names[6] = {"zor::Mutex",        "std::mutex",        "boost interprocess_mutex",
                               "zor::SharedMutex (shared)", "std::shared_mutex (shared)",
                               "boost interprocess_sharable_mutex (sharable)"};
  std::printf("\nlock + unlock, uncontended, ns\n");
  for (int i = 0; i < 6; ++i) std::printf("%-46s %8.1f\n", lock_names[i], Median(lock_figures[i]));
  // Both go back before the heap itself is destroyed at the end of main.
  heap.destroy(mutex);
  heap.destroy(shared);

  // When the file cannot be opened, the JSON is skipped and the exit status stays as it was.
  if (FILE* json = std::fopen(json_path.c_str(), "w")) {
    std::fprintf(json, "{\n  \"keys\": %u,\n  \"map\": [\n", keys);
    for (int i = 0; i < 3; ++i) {
      const Column& c = columns[i];
      std::fprintf(json, "    {\"allocator\": \"%s\", \"build_s\": %.4f, \"lookup_ns\": %.1f, \"erase_s\": %.4f}%s\n",
                   c.name, Median(c.build), Median(c.lookup), Median(c.erase), i < 2 ? "," : "");
    }
    std::fprintf(json, "  ],\n  \"lock_unlock_ns\": [\n");
    for (int i = 0; i < 6; ++i) {
      std::fprintf(json, "    {\"lock\": \"%s\", \"ns\": %.1f}%s\n", lock_names[i], Median(lock_figures[i]),
                   i < 5 ? "," : "");
    }
    std::fprintf(json, "  ]\n}\n");
    std::fclose(json);
  }
  // Unlinking takes away only the name; memory already mapped stays usable, which matters because
  // `heap` is destroyed after this.
  shm_unlink(arena.c_str());
  // Only the map results decide the exit status; the lock timings have no right or wrong answer.
  bool ok = true;
  for (const Column& c : columns) ok = ok && c.ok;
  std::printf("%s\n", ok ? "map benchmark complete" : "map benchmark: a result was wrong");
  return ok ? 0 : 1;
}
