// What the tests and their peer share: containers whose elements live in a
// shared heap, found by name in the other process.
#pragma once

#include <list>
#include <map>
#include <vector>

#include "zavozi95.hpp"

using SharedInts = std::list<int, zor::HeapAllocator<int>>;

struct SharedContainers {
  using Vector = std::vector<int, zor::HeapAllocator<int>>;
  using List = std::list<int, zor::HeapAllocator<int>>;
  using Map = std::map<int, long long, std::less<int>, zor::HeapAllocator<std::pair<const int, long long>>>;

  explicit SharedContainers(const zor::Heap& heap)
      : vector(Vector::allocator_type(heap)), list(List::allocator_type(heap)), map(Map::allocator_type(heap)) {}

  Vector vector;
  List list;
  Map map;
};
