#include "pages/region_registry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "pages/device_channel.h"
#include "platform/address.h"
#include "platform/clock.h"

namespace zavozi95 {

namespace {
RegionRegistry& Registry() { return Engine().region_registry; }

void DropKept(RegionRegistry& r, uint32_t index) {
  r.kept_pages -= r.kept[index].pages;
  for (uint32_t i = index + 1; i < r.kept_count; ++i) r.kept[i - 1] = r.kept[i];
  r.kept[--r.kept_count] = KeptRegion{};
}


// The high bits of the page number times a large odd number: neighbouring
// regions spread over the whole table.
uint32_t LookupHome(uint32_t region) {
  static_assert(kRegistryLookupSlots == 1u << 12, "the home takes 12 bits");
  return ((region >> kPageShift) * 2654435761u) >> (32 - 12);
}

// Erasing from a table with linear probing: the slot at `next`, whose key's
// home is `home`, stays where it is when that home lies after the hole (up
// to `next`, around the end of the table), since a lookup from its home
// still reaches it without passing the hole.
bool StaysInItsRun(uint32_t home, uint32_t hole, uint32_t next) {
  return hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
}

void LookupInsert(RegionRegistry& r, uint32_t region, int entry) {
  uint32_t slot = LookupHome(region);
  while (r.lookup[slot] != 0) slot = (slot + 1) & (kRegistryLookupSlots - 1);
  r.lookup[slot] = static_cast<uint16_t>(entry + 1);
}

// Takes the entry's slot out, moving later slots of the same probe run back
// so that every lookup still reaches its entry.
void LookupErase(RegionRegistry& r, int entry) {
  const uint32_t mask = kRegistryLookupSlots - 1;
  uint32_t hole = LookupHome(r.entries[entry]);
  while (r.lookup[hole] != entry + 1) {
    if (r.lookup[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  r.lookup[hole] = 0;
  for (uint32_t next = (hole + 1) & mask; r.lookup[next] != 0; next = (next + 1) & mask) {
    if (StaysInItsRun(LookupHome(r.entries[r.lookup[next] - 1]), hole, next)) continue;
    r.lookup[hole] = r.lookup[next];
    r.lookup[next] = 0;
    hole = next;
  }
}

// An entry that holds the region; -1 when none does.
int FindEntry(const RegionRegistry& r, uint32_t region) {
  if (region == 0) return -1;
  for (uint32_t slot = LookupHome(region); r.lookup[slot] != 0; slot = (slot + 1) & (kRegistryLookupSlots - 1)) {
    if (r.entries[r.lookup[slot] - 1] == region) return r.lookup[slot] - 1;
  }
  return -1;
}

// The regions left out of the full registry, by region, with linear probing.
uint32_t UnrecordedHome(uint32_t region) {
  static_assert(kUnrecordedSlots == 1u << 14, "the home takes 14 bits");
  return ((region >> kPageShift) * 2654435761u) >> (32 - 14);
}

int FindUnrecorded(const RegionRegistry& r, uint32_t region) {
  if (region == 0) return -1;
  for (uint32_t slot = UnrecordedHome(region); r.unrecorded[slot] != 0; slot = (slot + 1) & (kUnrecordedSlots - 1)) {
    if (r.unrecorded[slot] == region) return static_cast<int>(slot);
  }
  return -1;
}

void RecordUnrecorded(RegionRegistry& r, uint32_t region, uint32_t pages) {
  if (r.unrecorded_count >= kUnrecordedSlots / 4 * 3 || FindUnrecorded(r, region) >= 0) return;
  uint32_t slot = UnrecordedHome(region);
  while (r.unrecorded[slot] != 0) slot = (slot + 1) & (kUnrecordedSlots - 1);
  r.unrecorded[slot] = region;
  r.unrecorded_pages[slot] = pages;
  r.unrecorded_far_base[slot] = 0;
  ++r.unrecorded_count;
}

// Empties the slot, moving later slots of its probe run back so that every
// region left is still reached from its home.
void EraseUnrecorded(RegionRegistry& r, uint32_t hole) {
  const uint32_t mask = kUnrecordedSlots - 1;
  r.unrecorded[hole] = 0;
  --r.unrecorded_count;
  for (uint32_t next = (hole + 1) & mask; r.unrecorded[next] != 0; next = (next + 1) & mask) {
    if (StaysInItsRun(UnrecordedHome(r.unrecorded[next]), hole, next)) continue;
    r.unrecorded[hole] = r.unrecorded[next];
    r.unrecorded_pages[hole] = r.unrecorded_pages[next];
    r.unrecorded_far_base[hole] = r.unrecorded_far_base[next];
    r.unrecorded[next] = 0;
    hole = next;
  }
}

// The first entry that holds the region, in index order; -1 when none. Every
// entry of a region lies in the probe run from the region's home to the next
// empty slot (erasing moves later slots back), so the run is all to look at.
int FirstEntryOf(const RegionRegistry& r, uint32_t region) {
  int first = -1;
  for (uint32_t slot = LookupHome(region); r.lookup[slot] != 0; slot = (slot + 1) & (kRegistryLookupSlots - 1)) {
    const int entry = r.lookup[slot] - 1;
    if (r.entries[entry] == region && (first < 0 || entry < first)) first = entry;
  }
  return first;
}

int FindKept(const RegionRegistry& r, uint32_t region) {
  for (uint32_t i = 0; i < r.kept_count; ++i) {
    if (r.kept[i].region == region) return static_cast<int>(i);
  }
  return -1;
}

// The idle check reads a clock on every request: the coarse one is enough
// against a spell of a second.
int64_t IdleClockMilliseconds() {
  return Switches().coarse_idle_clock ? CoarseMonotonicMilliseconds() : MonotonicMilliseconds();
}

// Kept regions wait only while the process keeps asking: the first request
// after a quiet spell gives them back.
void GiveBackIdleKept(RegionRegistry& r, int64_t now) {
  if (r.kept_count == 0) return;
  if (now - r.last_request_ms > kKeptRegionIdleMilliseconds) ReleaseKeptRegions();
  r.last_request_ms = now;
}

// A kept region of `pages` pages, checked with the device (unless it was
// kept without it) and zeroed; the most recently kept first, since its
// pages are the likeliest in cache.
bool TakeKept(RegionRegistry& r, uint32_t pages, bool for_segment, uint32_t* region, uint32_t* far_base) {
  for (uint32_t i = r.kept_count; i-- > 0;) {
    if (r.kept[i].pages != pages) continue;
    const KeptRegion kept = r.kept[i];
    DropKept(r, i);
    if (kept.kept_privately != 0) {
      *far_base = kept.far_base;
    } else if (!ReuseKeptRegion(kept.region, pages, far_base)) {
      // A region the device no longer calls this process's, whole and
      // committed, is never written; it stays in the registry for detach.
      return false;
    }
    // Memory handed to a caller as it is (a page block) is zeroed whole, so
    // that it reads as fresh pages even after a stray write into the kept
    // region; a segment only as far as it may be dirty.
    const uint32_t region_bytes = pages * kPageBytes;
    const bool by_reach = for_segment && Switches().reach_zeroing;
    memset(FlatToPointer(kept.region), 0, by_reach ? std::min(kept.dirty_bytes, region_bytes) : region_bytes);
    *region = kept.region;
    return true;
  }
  return false;
}

// Makes room for `pages` more kept pages by giving the oldest back.
void MakeRoomForKept(RegionRegistry& r, uint32_t pages) {
  while (r.kept_count > 0 && (r.kept_count == kKeptRegions || r.kept_pages + pages > kKeptRegionBytes / kPageBytes)) {
    const uint32_t oldest = r.kept[0].region;
    DropKept(r, 0);
    FreePages(oldest);
  }
}
}  // namespace

void RecordRegion(uint32_t region, uint32_t pages) {
  RegionRegistry& registry = Registry();
  if (registry.used_entries >= kRegistryEntries) {
    RecordUnrecorded(registry, region, pages);
    return;
  }
  for (int i = static_cast<int>(registry.lowest_empty); i < kRegistryEntries; ++i) {
    if (registry.entries[i] == 0) {
      registry.entries[i] = region;
      registry.entry_pages[i] = pages;
      registry.entry_far_base[i] = 0;
      LookupInsert(registry, region, i);
      ++registry.used_entries;
      registry.lowest_empty = static_cast<uint32_t>(i) + 1;
      return;
    }
  }
}

void ForgetRegion(uint32_t region) {
  if (region == 0) return;
  RegionRegistry& registry = Registry();
  const int i = FirstEntryOf(registry, region);
  if (i < 0) {
    if (const int slot = FindUnrecorded(registry, region); slot >= 0) EraseUnrecorded(registry, static_cast<uint32_t>(slot));
    return;
  }
  LookupErase(registry, i);
  registry.entries[i] = 0;
  registry.entry_pages[i] = 0;
  registry.entry_far_base[i] = 0;
  --registry.used_entries;
  registry.lowest_empty = std::min(registry.lowest_empty, static_cast<uint32_t>(i));
}

namespace {

// The region's far base from a new alias (0 when no selector is free),
// kept beside the region in the registry for its release.
uint32_t MakeAlias(RegionRegistry& registry, uint32_t region, uint32_t pages) {
  const uint32_t selector = CreateAlias(region, pages * kPageBytes);
  const uint32_t far_base = selector << 16;  // only the low 16 bits of the cell are the selector
  if (const int entry = FindEntry(registry, region); entry >= 0) {
    registry.entry_far_base[entry] = far_base;
  } else if (const int slot = FindUnrecorded(registry, region); slot >= 0) {
    registry.unrecorded_far_base[slot] = far_base;
  }
  return far_base;
}

int32_t AllocateRegionFor(uint32_t bytes, bool for_segment, uint32_t* region, uint32_t* base, uint32_t* far_base) {
  // 32-bit arithmetic on purpose: byte counts within a page of 4 GiB wrap to
  // 0 pages and are refused without a request.
  const uint32_t pages = (bytes + (kPageBytes - 1)) >> kPageShift;
  *far_base = 0;
  RegionRegistry& registry = Registry();
  if (Switches().region_recycling && pages != 0) {
    GiveBackIdleKept(registry, IdleClockMilliseconds());
    if (TakeKept(registry, pages, for_segment, region, far_base)) {
      *base = *region;
      // A region made while every selector was taken has no alias; one may
      // be free by now, so its new use gets one as a fresh region would.
      if (*far_base == 0) *far_base = MakeAlias(registry, *region, pages);
      if (!Switches().lazy_descriptors && *far_base != 0) InstallRegionSelectors(*region);
      return 1;
    }
  }
  *region = ReservePages(pages);
  if (*region == 0 && registry.kept_count > 0) {
    // The arena may be short only because of what this process keeps.
    ReleaseKeptRegions();
    *region = ReservePages(pages);
  }
  if (*region == 0) return 0;
  if (CommitPages(*region, pages) == 0) {
    FreePages(*region);
    return 0;
  }
  *far_base = MakeAlias(registry, *region, pages);
  *base = *region;
  if (!Switches().lazy_descriptors && *far_base != 0) InstallRegionSelectors(*region);
  return 1;
}

// Keeps the region instead of freeing it; false when it cannot be kept
// (one kept already is never kept twice).
// `known_pages` is 0 when only the device can tell the region's size (and
// drop what lies in it); otherwise the process's own count of its pages.
bool KeepForReuse(uint32_t region, uint32_t known_pages, uint32_t far_base, uint32_t dirty_bytes, int64_t now) {
  RegionRegistry& registry = Registry();
  const uint32_t most_pages = kKeptRegionBytes / kPageBytes;
  // Nothing of the arena changes when a region of the process's own that
  // holds no name is kept: the device is asked only to drop names.
  const bool privately = Switches().private_region_keeping && known_pages != 0 && known_pages <= most_pages &&
                         registry.names_published == 0;
  const uint32_t pages = privately ? known_pages : KeepRegionForReuse(region, most_pages);
  if (pages == 0) return false;
  MakeRoomForKept(registry, pages);
  registry.kept[registry.kept_count++] =
      KeptRegion{region, pages, std::min(dirty_bytes, pages * kPageBytes), privately ? 1u : 0u, far_base};
  registry.kept_pages += pages;
  registry.last_request_ms = now;
  return true;
}

}  // namespace

int32_t AllocateRegion(uint32_t bytes, uint32_t* region, uint32_t* base, uint16_t /*page_attributes*/,
                       uint32_t* far_base) {
  return AllocateRegionFor(bytes, false, region, base, far_base);
}

int32_t AllocateSegmentRegion(uint32_t bytes, uint32_t* region, uint32_t* base, uint16_t /*page_attributes*/,
                              uint32_t* far_base) {
  return AllocateRegionFor(bytes, true, region, base, far_base);
}

int32_t ReleaseRegion(uint32_t region, uint32_t far_base) {
  if (region == 0) return 0;
  if (Switches().region_recycling) {
    const int64_t now = IdleClockMilliseconds();
    GiveBackIdleKept(Registry(), now);
    if (FindKept(Registry(), region) >= 0) return 0;
    // What the process recorded when it made the region, if it did.
    const RegionRegistry& registry = Registry();
    const int entry = FindEntry(registry, region);
    const int slot = entry >= 0 ? -1 : FindUnrecorded(registry, region);
    const uint32_t known_pages = entry >= 0 ? registry.entry_pages[entry] : slot >= 0 ? registry.unrecorded_pages[slot] : 0;
    const uint32_t known_far_base =
        entry >= 0 ? registry.entry_far_base[entry] : slot >= 0 ? registry.unrecorded_far_base[slot] : far_base;
    if (KeepForReuse(region, known_pages, known_far_base, UINT32_MAX, now)) return 1;
  }
  return FreePages(region);
}

int32_t ReleaseSegmentRegion(uint32_t region, uint32_t far_base, uint32_t segment_bytes, uint32_t written_bytes) {
  if (region == 0) return 0;
  if (Switches().region_recycling) {
    const int64_t now = IdleClockMilliseconds();
    GiveBackIdleKept(Registry(), now);
    if (FindKept(Registry(), region) >= 0) return 0;
    const uint32_t pages = static_cast<uint32_t>((uint64_t{segment_bytes} + kPageBytes - 1) >> kPageShift);
    if (KeepForReuse(region, pages, far_base, written_bytes, now)) return 1;
  }
  return FreePages(region);
}

uint32_t InstallSelectorsOfRegion(uint32_t region) { return InstallRegionSelectors(region); }

void ReleaseKeptRegions() {
  RegionRegistry& registry = Registry();
  while (registry.kept_count > 0) {
    const uint32_t oldest = registry.kept[0].region;
    DropKept(registry, 0);
    FreePages(oldest);
  }
}

uint32_t KeptRegionHolding(uint32_t address) {
  const RegionRegistry& registry = Registry();
  for (uint32_t i = 0; i < registry.kept_count; ++i) {
    const KeptRegion& k = registry.kept[i];
    if (address >= k.region && address - k.region < k.pages * kPageBytes) return k.region;
  }
  return 0;
}

int32_t ReleaseAllRegions() {
  RegionRegistry& registry = Registry();
  // A kept region the full registry left out was given up by the caller: it
  // goes back too, after the entries, as it would have at its free without
  // recycling.
  KeptRegion left_out[kKeptRegions];
  uint32_t left_out_count = 0;
  for (uint32_t i = 0; i < registry.kept_count; ++i) {
    if (FindEntry(registry, registry.kept[i].region) < 0) left_out[left_out_count++] = registry.kept[i];
  }
  for (KeptRegion& k : registry.kept) k = KeptRegion{};
  registry.kept_count = 0;
  registry.kept_pages = 0;
  for (uint32_t& entry : registry.entries) {
    if (entry != 0) FreePages(entry);
  }
  for (uint32_t i = 0; i < left_out_count; ++i) FreePages(left_out[i].region);
  return 1;
}

}  // namespace zavozi95
