// Walks, in another process, a list a test built in a shared heap.
//   cpp_peer ADDRESS   prints "<size> <sum>"
#include <cstdio>
#include <cstdlib>

#include "shared_list_type.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ZORVersion();  // maps the shared arena
  const auto* list = zor::to_pointer<const SharedInts>(static_cast<zor::Flat>(strtoul(argv[1], nullptr, 0)));
  long long sum = 0;
  for (int v : *list) sum += v;
  printf("%zu %lld\n", list->size(), sum);
  return 0;
}
