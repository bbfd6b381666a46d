// A std::vector, a std::list and a std::map built by one process and read in
// place by another, found by name.
//   shared_containers make   builds them, says "ready", keeps them until SIGTERM or 60 s
//   shared_containers read   finds them in another process and prints what they hold
//   shared_containers make-kept  builds them, published as kept, says "ready" and ends: they stay
//   shared_containers hold   finds them, says "found", and once sent SIGTERM (or after 60 s)
//                            prints what they hold: what it found stays while it runs
//   shared_containers withdraw  withdraws the name, so that kept containers go
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <numeric>
#include <vector>

#include "zavozi95.hpp"

template <typename T>
using Shared = zor::HeapAllocator<T>;

struct Containers {
  explicit Containers(const zor::Heap& heap)
      : vector(Shared<int>(heap)), list(Shared<int>(heap)), map(Shared<std::pair<const int, int>>(heap)) {}
  std::vector<int, Shared<int>> vector;
  std::list<int, Shared<int>> list;
  std::map<int, int, std::less<int>, Shared<std::pair<const int, int>>> map;
};

namespace {

void Fill(Containers* c) {
  for (int i = 0; i < 200000; ++i) c->vector.push_back(i);
  for (int i = 0; i < 1000; ++i) {
    c->list.push_back(i);
    c->map[i] = i * i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "make") == 0) {
    zor::Heap heap;
    auto* c = heap.construct_named<Containers>("containers", heap);
    Fill(c);
    puts("ready");
    fflush(stdout);
    signal(SIGTERM, [](int) {});
    alarm(60);
    pause();
    heap.destroy_named("containers", c);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "make-kept") == 0) {
    zor::Heap heap;
    auto* c = heap.construct_kept<Containers>("containers", heap);
    Fill(c);
    puts("ready");
    return 0;
  }
  const bool hold = argc == 2 && strcmp(argv[1], "hold") == 0;
  if (hold || (argc == 2 && strcmp(argv[1], "read") == 0)) {
    const auto* c = zor::find<const Containers>("containers");
    if (c == nullptr) return 1;
    if (hold) {
      static volatile sig_atomic_t told = 0;
      signal(SIGTERM, [](int) { told = 1; });
      puts("found");
      fflush(stdout);
      for (int i = 0; i < 6000 && told == 0; ++i) usleep(10000);
    }
    printf("vector: %zu, sum %lld\n", c->vector.size(), std::accumulate(c->vector.begin(), c->vector.end(), 0LL));
    printf("list: %zu, map: %zu, map[999] = %d\n", c->list.size(), c->map.size(), c->map.at(999));
    zor::release("containers");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "withdraw") == 0) return zor::withdraw("containers") ? 0 : 1;
  fprintf(stderr, "usage: shared_containers make|make-kept|read|hold|withdraw\n");
  return 2;
}
