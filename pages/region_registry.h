// The regions this process holds, and the region layer the rest of the
// library uses: reserve, commit and alias in one step, and give back.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr int kRegistryEntries = 2048;
// The registry's lookup by region: open addressing over twice as many slots.
inline constexpr uint32_t kRegistryLookupSlots = 2 * kRegistryEntries;
// Regions the full registry leaves out are still the process's own: it
// keeps their page counts and far bases in a table of this many slots (open
// addressing, filled at most three quarters), so that they too can be kept
// and taken back without the device. They are not released at detach.
inline constexpr uint32_t kUnrecordedSlots = 16384;

// A process keeps up to this many regions it has given up, of this many
// bytes in all, to hand out again for a request of the same size; they go
// back to the device when the arena runs short, when the library detaches,
// and at the first request after this long without one.
inline constexpr int kKeptRegions = 16;
inline constexpr uint32_t kKeptRegionBytes = 1u << 20;
inline constexpr int64_t kKeptRegionIdleMilliseconds = 1000;

struct KeptRegion {
  uint32_t region;
  uint32_t pages;
  // How many bytes from its start may be non-zero; every byte past them is
  // as zero as the fresh pages it was made of.
  uint32_t dirty_bytes;
  // Kept without a request to the device, and so taken back without one,
  // with the far base the process knew it by.
  uint32_t kept_privately;
  uint32_t far_base;
};

// Entry 0 is empty; any other value is a region this process reserved and
// has not freed. Searched from index 0 for insertion, removal and release.
// A kept region is still reserved: it stays in `entries` too.
struct RegionRegistry {
  uint32_t entries[kRegistryEntries];
  // Beside each entry: the region's page count and far base as the device
  // answered them when it was made.
  uint32_t entry_pages[kRegistryEntries];
  uint32_t entry_far_base[kRegistryEntries];
  // The entries by region (entry index + 1; 0: an empty slot), so that a
  // region is found without a walk over the entries: a process with many
  // regions fills them all.
  uint16_t lookup[kRegistryLookupSlots];
  // How many entries hold a region, and an index below which every entry
  // does: insertion starts there, and a full registry is known without a
  // walk (a process with thousands of page blocks fills it).
  uint32_t used_entries;
  uint32_t lowest_empty;
  // The regions left out of the entries (0: an empty slot), with their page
  // counts and far bases.
  uint32_t unrecorded[kUnrecordedSlots];
  uint32_t unrecorded_pages[kUnrecordedSlots];
  uint32_t unrecorded_far_base[kUnrecordedSlots];
  uint32_t unrecorded_count;
  KeptRegion kept[kKeptRegions];  // the oldest first
  uint32_t kept_count;
  uint32_t kept_pages;
  int64_t last_request_ms;
  // 1 once this process has published a name: a region it gives up may then
  // hold one, which only the device can drop.
  uint32_t names_published;
};

// This process's registry. It lives in the engine state of the process
// (frame/engine_state.h), which defines this accessor: pages/ stands below
// frame/ and reaches the state through it alone.
RegionRegistry& Registry();

// Puts a region in the first empty entry; a full registry leaves it out (the
// region still works; only the release at detach misses it).
void RecordRegion(uint32_t region, uint32_t pages);
// Empties the first entry that holds the region, if any.
void ForgetRegion(uint32_t region);

// 1 with region, base and far_base filled; 0 on failure (region then holds
// what the reservation answered, base is untouched, far_base is 0).
// With region recycling on, a kept region of the same page count is handed
// out again, every byte zeroed as fresh pages are; when the reservation
// fails, the kept regions are given back and it is tried once more.
int32_t AllocateRegion(uint32_t bytes, uint32_t* region, uint32_t* base, uint16_t page_attributes,
                       uint32_t* far_base);
// The same for a heap segment, whose free bytes nobody reads before the
// engine has written them: a kept region that was a segment is zeroed only
// as far as it may be dirty (with the reach_zeroing switch); past that it
// is zero already, unless something wrote where no block ever was.
int32_t AllocateSegmentRegion(uint32_t bytes, uint32_t* region, uint32_t* base, uint16_t page_attributes,
                              uint32_t* far_base);
// The result of freeing the region; 0 with no request for region 0.
// With region recycling on, a region of at most kKeptRegionBytes is kept
// instead (older kept ones go back to make room); 1 when the device agrees,
// and a region that is kept already answers 0, as a freed one would. With
// the private_region_keeping switch, a region the registry holds is kept
// without a device request while the process has published no name.
int32_t ReleaseRegion(uint32_t region, uint32_t far_base);
// The same for the region of an emptied heap segment of `segment_bytes`,
// of which at most the first `written_bytes` were ever written; both come
// from the engine's own record of the segment, never from shared memory.
// With the private_region_keeping switch, and while this process has
// published no name, the region is kept without a device request.
int32_t ReleaseSegmentRegion(uint32_t region, uint32_t far_base, uint32_t segment_bytes, uint32_t written_bytes);
// The region's far base once its selectors are in this process's descriptor
// table, so that they can be loaded into a segment register; 0 when it has
// none or is no region of this process.
uint32_t InstallSelectorsOfRegion(uint32_t region);
// Frees every region in the registry, in index order, kept ones among
// them, and then the kept regions the full registry left out; always 1.
int32_t ReleaseAllRegions();
// Gives every kept region back to the device.
void ReleaseKeptRegions();
// The kept region that holds `address`, 0 when none does. A kept region is
// no block of the process any more, whatever the device says of it.
uint32_t KeptRegionHolding(uint32_t address);

}  // namespace zavozi95
