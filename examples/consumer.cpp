// Walks, in another process, the list a producer built, at the very
// addresses the producer used.
//   consumer FLAT_ADDRESS
#include <cstdio>
#include <cstdlib>

#include "shared_list.h"
#include "zavozi95.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer FLAT_ADDRESS\n");
    return 2;
  }
  const auto first = static_cast<zor::Flat>(strtoul(argv[1], nullptr, 0));
  ZORVersion();  // any call maps the shared arena into this process
  unsigned nodes = 0, sum = 0;
  for (zor::Flat at = first; at != 0 && nodes < 1000000; ++nodes) {
    const auto* node = zor::to_pointer<const SharedNode>(at);
    printf("%s = %u\n", node->label, node->value);
    sum += node->value;
    at = node->next;
  }
  printf("%u nodes, sum %u\n", nodes, sum);
  return 0;
}
