// Finds, in another process, the list a producer published by name and walks
// it at the very addresses the producer used. Nothing else is needed: the
// library mapped the shared arena when it was loaded.
//   consumer [NAME]              NAME defaults to "shared-list"
#include <cstdio>

#include "shared_list.h"
#include "zavozi95.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: consumer [NAME]\n");
    return 2;
  }
  const char* name = argc > 1 ? argv[1] : kSharedListName;
  const SharedNode* node = zor::find<const SharedNode>(name);
  if (node == nullptr) {
    fprintf(stderr, "consumer: no running process has published '%s'\n", name);
    return 1;
  }
  unsigned nodes = 0, sum = 0;
  for (; node != nullptr && nodes < 1000000; ++nodes) {
    printf("%s = %u\n", node->label, node->value);
    sum += node->value;
    node = zor::to_pointer<const SharedNode>(node->next);
  }
  printf("%u nodes, sum %u\n", nodes, sum);
  return 0;
}
