#include "pages/region_registry.h"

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
  r.kept[--r.kept_count] = KeptRegion{0, 0};
}

int FindKept(const RegionRegistry& r, uint32_t region) {
  for (uint32_t i = 0; i < r.kept_count; ++i) {
    if (r.kept[i].region == region) return static_cast<int>(i);
  }
  return -1;
}

// Kept regions wait only while the process keeps asking: the first request
// after a quiet spell gives them back.
void GiveBackIdleKept(RegionRegistry& r) {
  if (r.kept_count == 0) return;
  const int64_t now = MonotonicMilliseconds();
  if (now - r.last_request_ms > kKeptRegionIdleMilliseconds) ReleaseKeptRegions();
  r.last_request_ms = now;
}

// A kept region of `pages` pages, checked with the device and zeroed; the
// most recently kept first, since its pages are the likeliest in cache.
bool TakeKept(RegionRegistry& r, uint32_t pages, uint32_t* region, uint32_t* far_base) {
  for (uint32_t i = r.kept_count; i-- > 0;) {
    if (r.kept[i].pages != pages) continue;
    const uint32_t candidate = r.kept[i].region;
    DropKept(r, i);
    // A region the device no longer calls this process's, whole and
    // committed, is never written; it stays in the registry for detach.
    if (!ReuseKeptRegion(candidate, pages, far_base)) return false;
    memset(FlatToPointer(candidate), 0, size_t{pages} * kPageBytes);
    *region = candidate;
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

void RecordRegion(uint32_t region) {
  for (uint32_t& entry : Registry().entries) {
    if (entry == 0) {
      entry = region;
      return;
    }
  }
}

void ForgetRegion(uint32_t region) {
  for (uint32_t& entry : Registry().entries) {
    if (entry == region) {
      entry = 0;
      return;
    }
  }
}

int32_t AllocateRegion(uint32_t bytes, uint32_t* region, uint32_t* base, uint16_t /*page_attributes*/,
                       uint32_t* far_base) {
  // 32-bit arithmetic on purpose: byte counts within a page of 4 GiB wrap to
  // 0 pages and are refused without a request.
  const uint32_t pages = (bytes + (kPageBytes - 1)) >> kPageShift;
  *far_base = 0;
  RegionRegistry& registry = Registry();
  if (Switches().region_recycling && pages != 0) {
    GiveBackIdleKept(registry);
    if (TakeKept(registry, pages, region, far_base)) {
      *base = *region;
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
  const uint32_t selector = CreateAlias(*region, pages * kPageBytes);
  *far_base = selector << 16;  // only the low 16 bits of the cell are the selector
  *base = *region;
  if (!Switches().lazy_descriptors && *far_base != 0) InstallRegionSelectors(*region);
  return 1;
}

int32_t ReleaseRegion(uint32_t region, uint32_t /*far_base*/) {
  if (region == 0) return 0;
  RegionRegistry& registry = Registry();
  if (Switches().region_recycling) {
    GiveBackIdleKept(registry);
    if (FindKept(registry, region) >= 0) return 0;
    const uint32_t pages = KeepRegionForReuse(region, kKeptRegionBytes / kPageBytes);
    if (pages != 0) {
      MakeRoomForKept(registry, pages);
      registry.kept[registry.kept_count++] = KeptRegion{region, pages};
      registry.kept_pages += pages;
      registry.last_request_ms = MonotonicMilliseconds();
      return 1;
    }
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
  for (KeptRegion& k : registry.kept) k = KeptRegion{0, 0};
  registry.kept_count = 0;
  registry.kept_pages = 0;
  for (uint32_t& entry : registry.entries) {
    if (entry != 0) FreePages(entry);
  }
  return 1;
}

}  // namespace zavozi95
