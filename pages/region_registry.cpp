#include "pages/region_registry.h"

#include "frame/engine_state.h"
#include "pages/device_channel.h"

namespace zavozi95 {

namespace {
RegionRegistry& Registry() { return Engine().region_registry; }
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
  *region = ReservePages(pages);
  if (*region == 0) return 0;
  if (CommitPages(*region, pages) == 0) {
    FreePages(*region);
    return 0;
  }
  const uint32_t selector = CreateAlias(*region, pages * kPageBytes);
  *far_base = selector << 16;  // only the low 16 bits of the cell are the selector
  *base = *region;
  return 1;
}

int32_t ReleaseRegion(uint32_t region, uint32_t /*far_base*/) {
  if (region == 0) return 0;
  return FreePages(region);
}

int32_t ReleaseAllRegions() {
  for (uint32_t& entry : Registry().entries) {
    if (entry != 0) FreePages(entry);
  }
  return 1;
}

}  // namespace zavozi95
