// A second process for the lock tests; finds a LockedPair by name.
//   lock_peer hold NAME           takes the mutex, breaks the pair, prints
//                                 "holding", waits to be killed
//   lock_peer hold-writer NAME    the same with the reader-writer lock
//   lock_peer hold-reader NAME    reads under the reader-writer lock twice
//                                 over, prints "holding", waits to be killed
//   lock_peer count NAME N        N times under the mutex: both words + 1
//   lock_peer read NAME MS        readers for MS ms: prints "<reads> <torn>"
//   lock_peer write NAME MS       a writer for MS ms: prints "<writes>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lock_data.h"

namespace {

bool Before(std::chrono::steady_clock::time_point end) { return std::chrono::steady_clock::now() < end; }

// Waits to be killed, holding whatever it holds.
[[noreturn]] void Hold() {
  std::printf("holding\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {  // ends by itself whatever happens
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(9);
  }).detach();
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto* pair = zor::find<LockedPair>(argv[2]);
  if (pair == nullptr) return 3;
  const long number = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(number);
  if (mode == "hold" || mode == "hold-writer") {
    if (mode == "hold") {
      pair->mutex.lock();
    } else {
      pair->shared.lock();
    }
    pair->first += 1;  // the second never follows: the pair stays broken
    Hold();
  }
  if (mode == "hold-reader") {
    pair->shared.lock_shared();
    pair->shared.lock_shared();  // two holds of one process: both go with it
    Hold();
  }
  if (mode == "count") {
    for (long i = 0; i < number; ++i) {
      std::lock_guard<zor::Mutex> hold(pair->mutex);
      const std::uint32_t seen = pair->first;
      if (i % 64 == 0) std::this_thread::yield();  // let another process in between a read and its write
      pair->first = seen + 1;
      pair->second = seen + 1;
    }
    return 0;
  }
  if (mode == "read") {
    long reads = 0, torn = 0;
    while (Before(end)) {
      std::shared_lock<zor::SharedMutex> hold(pair->shared);
      const std::uint32_t a = __atomic_load_n(&pair->first, __ATOMIC_RELAXED);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // readers overlap: one is always inside
      if (__atomic_load_n(&pair->second, __ATOMIC_RELAXED) != a) ++torn;
      ++reads;
    }
    std::printf("%ld %ld\n", reads, torn);
    return 0;
  }
  if (mode == "write") {
    long writes = 0;
    while (Before(end)) {
      std::unique_lock<zor::SharedMutex> hold(pair->shared);
      __atomic_store_n(&pair->first, pair->first + 1, __ATOMIC_RELAXED);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      __atomic_store_n(&pair->second, pair->first, __ATOMIC_RELAXED);
      ++writes;
    }
    std::printf("%ld\n", writes);
    return 0;
  }
  return 2;
}
