// The regions this process holds, and the region layer the rest of the
// library uses: reserve, commit and alias in one step, and give back.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr int kRegistryEntries = 2048;

// Entry 0 is empty; any other value is a region this process reserved and
// has not freed. Searched from index 0 for insertion, removal and release.
struct RegionRegistry {
  uint32_t entries[kRegistryEntries];
};

// Puts a region in the first empty entry; a full registry leaves it out (the
// region still works; only the release at detach misses it).
void RecordRegion(uint32_t region);
// Empties the first entry that holds the region, if any.
void ForgetRegion(uint32_t region);

// 1 with region, base and far_base filled; 0 on failure (region then holds
// what the reservation answered, base is untouched, far_base is 0).
int32_t AllocateRegion(uint32_t bytes, uint32_t* region, uint32_t* base, uint16_t page_attributes,
                       uint32_t* far_base);
// The result of freeing the region; 0 with no request for region 0.
int32_t ReleaseRegion(uint32_t region, uint32_t far_base);
// Frees every region in the registry, in index order; always 1.
int32_t ReleaseAllRegions();

}  // namespace zavozi95
