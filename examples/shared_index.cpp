// A shared index guarded by a reader-writer lock between processes: the
// producer builds a map of keys in its heap, publishes it with its lock, and
// goes on inserting and erasing; consumers, started on their own, look keys
// up while it does.
//
//   ./build/examples/shared_index produce my-index 5 1 & sleep 1
//   ./build/examples/shared_index consume my-index 100000
//
// A consumer reads only under the shared lock, so it never sees a change half
// made. The index lives in the producer's heap, so the producer destroys it
// only once as many consumers as it was told of have said they are done (or
// a minute has passed): a consumer still reading then would read freed
// memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "zavozi95.hpp"

namespace {

using Entry = std::pair<const std::uint64_t, std::uint64_t>;
using Map = std::unordered_map<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                               zor::HeapAllocator<Entry>>;

// What is published: the lock beside what it guards.
struct SharedIndex {
  explicit SharedIndex(const zor::Heap& heap) : map(zor::HeapAllocator<Entry>(heap)) {}
  zor::SharedMutex lock;
  zor::Mutex stats_lock;  // robust: a consumer killed while counting leaves it usable
  std::uint64_t lookups = 0;
  std::uint32_t consumers_done = 0;
  Map map;
};

constexpr std::uint64_t kKeys = 200000;
std::uint64_t ValueOf(std::uint64_t key) { return key * 2654435761u + 1; }

int Produce(const char* name, int seconds, std::uint32_t consumers) {
  zor::Heap heap(65000);
  auto* index = heap.construct_named<SharedIndex>(name, heap);
  {
    std::unique_lock<zor::SharedMutex> writing(index->lock);
    for (std::uint64_t k = 0; k < kKeys; ++k) index->map.emplace(k, ValueOf(k));
  }
  std::printf("published %s: %zu keys\n", name, index->map.size());
  std::fflush(stdout);
  std::mt19937_64 random(7);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t changes = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::uint64_t key = random() % (2 * kKeys);
    std::unique_lock<zor::SharedMutex> writing(index->lock);
    if (!index->map.erase(key)) index->map.emplace(key, ValueOf(key));
    ++changes;
  }
  std::printf("%llu inserts and erases\n", static_cast<unsigned long long>(changes));
  std::fflush(stdout);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    {
      std::lock_guard<zor::Mutex> counting(index->stats_lock);
      if (index->stats_lock.owner_died()) index->stats_lock.consistent();
      if (index->consumers_done >= consumers) break;
    }
    if (std::chrono::steady_clock::now() > patience) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  heap.destroy_named(name, index);
  return 0;
}

int Consume(const char* name, long lookups) {
  const auto* found = zor::find<SharedIndex>(name);
  if (found == nullptr) {
    std::fprintf(stderr, "nothing is published as %s\n", name);
    return 1;
  }
  auto* index = const_cast<SharedIndex*>(found);  // the locks change; the map is only read
  std::mt19937_64 random(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  long hits = 0, wrong = 0;
  for (long i = 0; i < lookups; ++i) {
    const std::uint64_t key = random() % (2 * kKeys);
    std::shared_lock<zor::SharedMutex> reading(index->lock);
    const auto at = index->map.find(key);
    if (at == index->map.end()) continue;
    ++hits;
    if (at->second != ValueOf(key)) ++wrong;
  }
  {
    std::lock_guard<zor::Mutex> counting(index->stats_lock);
    if (index->stats_lock.owner_died()) index->stats_lock.consistent();  // a count may be lost, nothing worse
    index->lookups += static_cast<std::uint64_t>(lookups);
    ++index->consumers_done;  // the last word this consumer reads or writes there
  }
  std::printf("%ld lookups: %ld found, %ld wrong\n", lookups, hits, wrong);
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "produce") {
      return Produce(argv[2], argc > 3 ? std::atoi(argv[3]) : 5,
                     argc > 4 ? static_cast<std::uint32_t>(std::atoi(argv[4])) : 0);
    }
    if (mode == "consume") return Consume(argv[2], argc > 3 ? std::atol(argv[3]) : 100000);
    std::fprintf(stderr, "usage: shared_index produce NAME [SECONDS [CONSUMERS]] | consume NAME [LOOKUPS]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
