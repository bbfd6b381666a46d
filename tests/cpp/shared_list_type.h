// The container both the test and its peer see: a std::list of ints whose
// nodes live in a shared heap.
#pragma once

#include <list>

#include "zavozi95.hpp"

using SharedInts = std::list<int, zor::HeapAllocator<int>>;
