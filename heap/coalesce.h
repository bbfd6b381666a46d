// The coalescing pass: merges neighbouring free blocks in a heap's
// unsettled segments and rebuilds their free-block index.
#pragma once

#include <cstdint>

namespace zavozi95 {

// 1 when something merged, so that a repeated search may now succeed; 0 when
// nothing merged or the pass stopped on a damaged segment (error 5 for the
// heap). Segments finished before an error keep what the pass did to them.
int32_t CoalesceHeap(int32_t heap);

}  // namespace zavozi95
