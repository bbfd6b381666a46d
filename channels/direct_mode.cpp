#include "channels/direct_mode.h"

#include "channels/special_heaps.h"
#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "heap/format.h"
#include "heap/heap_table.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/byte_order.h"
#include "zavozi95_checked.hpp"

namespace zavozi95 {

uint32_t DirectAlloc(uint32_t size) {
  BeginOperation(ZOR_OP_FREE);  // the code of the region step replaces the 8
  uint32_t region = 0, base = 0, far_base = 0, bytes = 0;
  // A size whose header does not fit 32 bits would wrap to a short region.
  if (!zor::checked_add(size, kDirectHeaderBytes, &bytes) ||
      !AllocateRegion(bytes, &region, &base, kPageAttributes, &far_base)) {
    ReportError(-1, ZOR_ERR_MEMORY);
    return 0;
  }
  *BytesAt(base) = CHANNEL_TAG_DIRECT;
  uint8_t far_bytes[4];
  StoreU32(far_bytes, far_base);
  CopyBytes(BytesAt(base + 1), far_bytes, 4);
  return base + kDirectHeaderBytes;
}

int32_t DirectFree(uint32_t address) {
  const uint32_t start = address - kDirectHeaderBytes;
  // The header is read only where this process holds a region that starts
  // there; anything else is no direct block.
  if (address < kDirectHeaderBytes || RegionHolding(start) != start || *BytesAt(start) != CHANNEL_TAG_DIRECT) {
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  uint8_t far_bytes[4];
  CopyBytes(far_bytes, BytesAt(start + 1), 4);
  return ReleaseRegion(start, LoadU32(far_bytes));
}

}  // namespace zavozi95
