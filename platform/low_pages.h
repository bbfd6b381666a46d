// Fresh private pages below 4 GiB, the memory the low heap is made of.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Maps `bytes` (a multiple of the page size) of zero-filled read-write
// memory below 4 GiB, avoiding every range for which `refused` answers true;
// its flat address, or 0 when none can be had.
uint32_t MapLowPages(uint32_t bytes, bool (*refused)(uint64_t at, uint32_t bytes));

// Gives back pages MapLowPages returned.
void UnmapLowPages(uint32_t address, uint32_t bytes);

}  // namespace zavozi95
