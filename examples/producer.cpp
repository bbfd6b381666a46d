// Builds a linked list in a shared heap and publishes the flat address of its
// first node on standard output, then keeps the heap alive until it is told
// to stop (SIGTERM or SIGINT) or a minute has passed.
//   producer [COUNT]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared_list.h"
#include "zavozi95.hpp"

int main(int argc, char** argv) {
  const unsigned count = argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 5;
  try {
    zor::Heap heap(4096, HEAP_ATTR_GROW);
    zor::Flat first = 0;
    for (unsigned i = count; i > 0; --i) {  // built back to front, so the list reads 1, 2, 3 ...
      SharedNode* node = heap.allocate<SharedNode>();
      node->next = first;
      node->value = i * i;
      snprintf(node->label, sizeof node->label, "node %u", i);
      first = zor::to_flat(node);
    }
    printf("%u\n", first);
    fflush(stdout);
    signal(SIGTERM, [](int) {});
    signal(SIGINT, [](int) {});
    alarm(60);
    pause();  // the heap and its blocks live until here
  } catch (const zor::Error& e) {
    fprintf(stderr, "producer: %s\n", e.what());
    return 1;
  }
  return 0;
}
