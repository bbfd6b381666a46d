// Regions of the arena: reserve, commit, alias, free and reclaim. Every
// function takes the arena's lock itself and acts for the calling process,
// which is known by its owner slot (owners.h).
//
// A region record is checked before it is used, by one test shared by every
// walk, the rebuild, the drop and reclamation: its pages lie inside the data
// pages and no other region starts among them or on the page after. The
// caller's own regions are also checked against what this process reserved.
// A record that fails is told once and left alone.
#pragma once

#include <cstdint>
#include <vector>

#include "pagelode/arena.h"
#include "pagelode/owners.h"

namespace zavozi95::pagelode {

// The first run of free pages that holds the region and one free page after
// it, so that two live regions are never adjacent; 0 when there is none,
// even after the regions of dead processes have been reclaimed.
// Before it searches, the regions of owners that are gone are given back.
uint32_t ReserveRegion(Arena& arena, uint32_t pages);

// Backs the region's first `pages` pages with memory for real, so a region
// that the system cannot back fails here rather than on first touch.
bool CommitRegion(Arena& arena, uint32_t region, uint32_t pages);

// Consecutive selectors for `bytes` of the region, one per 64 KB, in the
// shared selector table; answers the first selector, 0 when none can be had.
// The caller's descriptor table gets them only when asked (below), since
// every change of it costs a copy of the whole table in the kernel.
uint16_t AliasRegion(Arena& arena, uint32_t region, uint32_t bytes);

// Puts the selectors of the caller's region into its descriptor table, where
// the kernel allows it and the entry does not hold them already; answers the
// first selector, 0 when the region has none or is no region of the caller,
// or when the host program holds one of its entries (which is left as it is:
// the far pointer cannot be loaded in this process).
uint16_t InstallRegionDescriptors(Arena& arena, uint32_t region);

// Refuses (false) an address that starts no region and a region of another
// live process; otherwise gives the memory back and releases the alias.
// The regions of owners that are gone are given back too.
bool FreeRegion(Arena& arena, uint32_t region);

// A region of the caller that it keeps to hand out again: its names go as
// with a free, the region stays live. Its page count; 0 (nothing changed)
// unless it is the caller's live region of at most `max_pages` pages.
uint32_t KeepRegion(Arena& arena, uint32_t region, uint32_t max_pages);

// Whether a region the caller kept is still its live, committed region of
// `pages` pages; its first selector in *selector (0: none).
bool ReuseRegion(Arena& arena, uint32_t region, uint32_t pages, uint16_t* selector);

// The first page of the caller's live region that holds `address`, as an
// address; 0 when there is none.
uint32_t RegionHoldingAddress(Arena& arena, uint32_t address);
// The same with the lock held.
uint32_t RegionHoldingAddressLocked(Arena& arena, uint32_t address);

// With the lock held: whether `address` lies inside a live region whose
// record names the owner (slot index + 1, generation) and whose owner still
// holds that slot. Any region's record is read, checked as every walk
// checks it.
bool AddressInLiveRegionOf(const Arena& arena, uint32_t address, uint32_t owner_slot, uint32_t owner_generation);

// Whether the owner a slot reference names (slot index + 1, generation) is
// gone: its slot was taken again since, or no process holds it.
bool OwnerIsGone(const Arena& arena, uint32_t owner_slot, uint32_t owner_generation);

// With the lock held: whether `address` lies in a region whose record names
// the owner that slot `owner_slot` (index + 1) held at `owner_generation`,
// and that no running process owns (the kernel's answer where it keeps one).
bool EndedOwnersRegionHoldsLocked(const Arena& arena, uint32_t address, uint32_t owner_slot,
                                  uint32_t owner_generation);

// The first selector of the caller's region that starts at `region`; 0 when
// it has no alias or is no such region.
uint16_t AliasOfRegion(Arena& arena, uint32_t region);

struct RegionView {
  uint32_t start;
  uint32_t pages;
  bool committed;
  ProcessIdentity owner;  // as the owner wrote it: shown, not trusted
  uint32_t owner_slot;    // index + 1; 0 when the record names none
  bool owner_alive;       // a running process holds it (the kernel's answer where it keeps one)
  uint16_t first_selector;  // 0: no alias
  uint32_t selector_count;
  bool held;  // a process that found a name of its owner holds it: it stays after its owner ended
  bool kept;  // a kept name of its owner holds it
};

struct ArenaView {
  // The arena's lock could not be taken (the device's failure says why):
  // nothing but base, size and the object's size is known.
  bool unlocked;
  uint32_t base;
  uint32_t size;
  uint64_t object_bytes;  // the object's size now: another than `size` means a peer cut or grew it
  uint32_t page_count;
  uint32_t first_data_page;
  uint32_t pages_in_use;
  uint32_t free_pages;  // data pages that no region and no separating page takes
  uint32_t live_regions;
  std::vector<RegionView> regions;  // ascending by address
};

ArenaView ViewArena(Arena& arena);

struct Reclaimed {
  uint32_t regions;
  uint32_t pages;
  uint32_t names;  // entries of the name directory dropped with their owners
  bool complete = true;  // false: the lock could not be taken, nothing was looked at
};

// Frees the regions of processes that ended without freeing them (every
// region whose owner no longer holds its slot).
Reclaimed ReclaimDeadRegions(Arena& arena);

#ifdef ZAVOZI95_TEST_HOOKS
// For the benchmark alone: with `on` false, regions are reserved and freed
// without the kernel's holds, as they once were (the records decide).
void SetKernelHoldsForMeasurement(bool on);
#endif

// The flat address of `offset` under selector `index`, through the shared
// selector table; 0 when the selector is not live or its entry lies outside
// a sound region.
uint32_t FlatOfSelector(Arena& arena, uint32_t index, uint16_t offset);

// Puts every live selector of the arena into this process's descriptor
// table; the number installed, -1 where the table cannot be changed, or
// kSomeSelectorsHeldByHost when the host program holds the entry of a live
// selector (the others are installed; the host's entries stay as they are).
inline constexpr int kSomeSelectorsHeldByHost = -2;
int InstallLiveSelectors(Arena& arena);

}  // namespace zavozi95::pagelode
