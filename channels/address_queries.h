// What channels/ answers about an address: the handle kinds and the heap
// that holds it.
#pragma once

#include <cstdint>

#include "zavozi95.h"

namespace zavozi95 {

// The services behind the exports of the same name (exports/): each
// runs inside the export prologue the export opened.
uint32_t ServeGetHandle(int32_t kind, ZORFlat address);
int32_t ServeFindHeap(int32_t any, ZORFlat address);

}  // namespace zavozi95
