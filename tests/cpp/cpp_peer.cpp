// A second process for the C++ layer's tests; it makes no call before it
// reads (the library mapped the arena when it was loaded).
//   cpp_peer ADDRESS          walks the list at ADDRESS: prints "<size> <sum>"
//   cpp_peer read NAME        finds SharedContainers by NAME: prints a line of
//                             "<size> <sum>" for its vector, list and map
//   cpp_peer write NAME       tries to grow each container: prints a line per
//                             container, "refused: <text>" or "grew"
//   cpp_peer shrink NAME      with a heap of its own (so its number here is
//                             the maker's), copies the vector and shrinks it
//                             to fit: prints "<copy: refused or copied>
//                             <the vector's capacity before> <after>"
//   cpp_peer publish NAME TEXT  publishes TEXT in a block of its own under
//                             NAME, prints its address, waits to be killed
//   cpp_peer withdraw NAME    prints zorx_withdraw's result
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared_list_type.h"

namespace {

template <typename Container>
void PrintSizeAndSum(const Container& c) {
  long long sum = 0;
  for (const auto& v : c) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int>) {
      sum += v;
    } else {
      sum += v.second;
    }
  }
  printf("%zu %lld\n", c.size(), sum);
}

template <typename Grow>
void TryToGrow(Grow grow) {
  try {
    grow();
    printf("grew\n");
  } catch (const zor::Error& e) {
    printf("refused: %s\n", e.what());
  } catch (const std::exception& e) {
    printf("other exception: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);  // ends by itself whatever happens
  if (argc == 2) {
    const auto* list = zor::to_pointer<const SharedInts>(static_cast<zor::Flat>(strtoul(argv[1], nullptr, 0)));
    PrintSizeAndSum(*list);
    return 0;
  }
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const char* name = argv[2];
  if (mode == "read" || mode == "write") {
    auto* shared = zor::find<SharedContainers>(name);
    if (shared == nullptr) return 3;
    if (mode == "read") {
      PrintSizeAndSum(shared->vector);
      PrintSizeAndSum(shared->list);
      PrintSizeAndSum(shared->map);
      return 0;
    }
    ZORSetOption(ZOR_OPTION_MESSAGES, 0);
    // The vector is full to its capacity: growing it needs a new block.
    TryToGrow([&] { shared->vector.push_back(1); });
    TryToGrow([&] { shared->list.push_back(1); });
    TryToGrow([&] { shared->map.emplace(-1, 1); });
    fflush(stdout);
    return 0;
  }
  if (mode == "shrink") {
    auto* shared = zor::find<SharedContainers>(name);
    if (shared == nullptr) return 3;
    ZORSetOption(ZOR_OPTION_MESSAGES, 0);
    zor::Heap own(65000);
    const char* copy = "copied";
    try {
      const auto copied = shared->vector;
    } catch (const zor::Error&) {
      copy = "refused";
    }
    const size_t before = shared->vector.capacity();
    shared->vector.shrink_to_fit();  // swallows a refusal: the vector must stay as it was
    printf("%s %zu %zu\n", copy, before, shared->vector.capacity());
    fflush(stdout);
    return 0;
  }
  if (mode == "publish" && argc == 4) {
    zor::Heap heap(4096);
    char* text = static_cast<char*>(heap.allocate_bytes(strlen(argv[3]) + 1));
    strcpy(text, argv[3]);
    zor::publish(name, text);
    printf("%u\n", zor::to_flat(text));
    fflush(stdout);
    for (;;) pause();
  }
  if (mode == "withdraw") {
    printf("%d\n", zorx_withdraw(name));
    return 0;
  }
  return 2;
}
