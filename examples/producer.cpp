// Builds a linked list in a shared heap and publishes its first node under a
// name, so that any other process of the user finds it; prints the node's
// flat address, then keeps the heap alive until it is told to stop (SIGTERM
// or SIGINT) or a minute has passed.
//   producer [COUNT [NAME]]      NAME defaults to "shared-list"
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared_list.h"
#include "zavozi95.hpp"

int main(int argc, char** argv) {
  const unsigned count = argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 5;
  const char* name = argc > 2 ? argv[2] : kSharedListName;
  try {
    zor::Heap heap(4096, HEAP_ATTR_GROW);
    SharedNode* first = nullptr;
    for (unsigned i = count; i > 0; --i) {  // built back to front, so the list reads 1, 2, 3 ...
      SharedNode* node = heap.allocate<SharedNode>();
      node->next = zor::to_flat(first);
      node->value = i * i;
      snprintf(node->label, sizeof node->label, "node %u", i);
      first = node;
    }
    if (first != nullptr) zor::publish(name, first);
    printf("%u\n", zor::to_flat(first));
    fflush(stdout);
    signal(SIGTERM, [](int) {});
    signal(SIGINT, [](int) {});
    alarm(60);
    pause();  // the heap, its blocks and the name live until here
    if (first != nullptr) zor::withdraw(name);
  } catch (const zor::Error& e) {
    fprintf(stderr, "producer: %s\n", e.what());
    return 1;
  }
  return 0;
}
