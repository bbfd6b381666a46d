#include "channels/special_heaps.h"

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "heap/format.h"
#include "heap/heap_table.h"
#include "heap/release.h"
#include "heap/segment_index.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/byte_order.h"
#include "platform/local_memory.h"
#include "zavozi95_checked.hpp"

namespace zavozi95 {

namespace {

void WriteFarBase(uint32_t at, uint32_t far_base) {
  uint8_t bytes[4];
  StoreU32(bytes, far_base);
  CopyBytes(BytesAt(at), bytes, 4);
}

uint32_t ReadFarBase(uint32_t at) {
  uint8_t bytes[4];
  CopyBytes(bytes, BytesAt(at), 4);
  return LoadU32(bytes);
}

// Whether `start` is the first byte of a live region of this process that
// is no segment of the engine: only then is its header read. A segment's
// first bytes (lock count, block header) could pass for a channel header,
// and releasing a segment's region under its heap would corrupt the heap.
bool IsChannelRegionStart(uint32_t start) {
  if (start == 0 || RegionHolding(start) != start) return false;
  int32_t heap = -1;
  const uint32_t d = SegmentOfPointer(&heap, start);
  return d == 0 || KnownSegmentOf(d)->base != start;
}

// A region for a channel block of `bytes` (header included); 0 after the
// channel's report. `fits` is false when the byte count did not fit 32 bits.
uint32_t RegionForBlock(int32_t heap, bool fits, uint32_t bytes, uint16_t page_attributes, uint32_t* far_base) {
  BeginOperation(ZOR_OP_FREE);  // the code of the region step replaces the 8
  uint32_t region = 0, base = 0;
  if (!fits || !AllocateRegion(bytes, &region, &base, page_attributes, far_base)) {
    ReportError(heap, ZOR_ERR_MEMORY);
    return 0;
  }
  return base;
}

// The start of a local block, once the platform knows a block there; 0
// when it does not (then nothing is read).
uint32_t LocalBlockStart(uint32_t address) {
  const uint32_t start = address - kLocalHeaderBytes;
  return address >= kLocalHeaderBytes && LocalHandle(start) != 0 ? start : 0;
}

}  // namespace

void CopyBytes(uint8_t* destination, const uint8_t* source, uint32_t count) {
  while (count > 0) {
    --count;
    destination[count] = source[count];
  }
}

uint32_t PagesAlloc(int32_t heap, uint32_t size) {
  uint32_t far_base = 0, bytes = 0;
  const bool fits = zor::checked_add(size, kPagesHeaderBytes, &bytes);
  const uint32_t base = RegionForBlock(heap, fits, bytes, kPageAttributesFlagged, &far_base);
  if (base == 0) return 0;
  WriteFarBase(base, far_base);
  return base + kPagesHeaderBytes;
}

int32_t PagesFree(int32_t /*heap*/, uint32_t address) {
  // The header holds no tag; a page block is a region of its own whose first
  // word is the region's far base. Anything else releases nothing, untold.
  if (ChannelOfPointer(address) != HEAP_ID_PAGES) return 0;
  const uint32_t start = address - kPagesHeaderBytes;
  return ReleaseRegion(start, ReadFarBase(start));
}

uint32_t TaggedAlloc(int32_t heap, uint32_t count) {
  uint32_t far_base = 0, units = 0, bytes = 0;
  const bool fits = zor::checked_mul(count, kTaggedUnitBytes, &units) && zor::checked_add(units, kTaggedHeaderBytes, &bytes);
  const uint32_t base = RegionForBlock(heap, fits, bytes, kPageAttributes, &far_base);
  if (base == 0) return 0;
  *BytesAt(base) = CHANNEL_TAG_TAGGED;
  WriteFarBase(base + 1, far_base);
  return base + kTaggedHeaderBytes;
}

int32_t TaggedFree(int32_t heap, uint32_t address) {
  const uint32_t start = address - kTaggedHeaderBytes;
  if (address < kTaggedHeaderBytes || !IsChannelRegionStart(start) || *BytesAt(start) != CHANNEL_TAG_TAGGED) {
    ReportError(heap, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  return ReleaseRegion(start, ReadFarBase(start + 1));
}

uint32_t LocalChannelAlloc(int32_t heap, uint32_t size) {
  // A size whose header does not fit 32 bits would wrap to a short block.
  LocalHandleValue handle = 0;
  if (uint32_t bytes = 0; zor::checked_add(size, kLocalHeaderBytes, &bytes)) {
    handle = LocalAlloc(LMEM_ZEROINIT, bytes);
    if (handle == 0) {
      LocalCompact(bytes);
      handle = LocalAlloc(LMEM_ZEROINIT, bytes);
    }
  }
  if (handle == 0) {
    ReportError(heap, ZOR_ERR_MEMORY);
    return 0;
  }
  const uint32_t start = LocalLock(handle);
  *BytesAt(start) = CHANNEL_TAG_LOCAL;
  return start + kLocalHeaderBytes;
}

uint32_t LocalChannelReAlloc(int32_t heap, uint32_t address, uint32_t size) {
  const uint32_t start = LocalBlockStart(address);
  if (start == 0 || *BytesAt(start) != CHANNEL_TAG_LOCAL) {
    ReportError(heap, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  const LocalHandleValue handle = LocalHandle(start);
  LocalUnlock(handle);
  uint32_t bytes = 0;
  const LocalHandleValue moved =
      zor::checked_add(size, kLocalHeaderBytes, &bytes) ? LocalReAlloc(handle, bytes, LMEM_MOVEABLE | LMEM_ZEROINIT) : 0;
  if (moved == 0) {
    LocalLock(handle);
    ReportError(heap, ZOR_ERR_REALLOC);
    return 0;
  }
  return LocalLock(moved) + kLocalHeaderBytes;
}

int32_t LocalChannelFree(int32_t heap, uint32_t address) {
  const uint32_t start = LocalBlockStart(address);
  if (start == 0) return 0;  // the platform knows no block there
  if (*BytesAt(start) != CHANNEL_TAG_LOCAL) {
    ReportError(heap, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  const LocalHandleValue handle = LocalHandle(start);
  LocalUnlock(handle);
  LocalFree(handle);
  return 1;
}

int32_t ChannelOfPointer(uint32_t address) {
  if (address >= kTaggedHeaderBytes) {
    const uint32_t start = address - kTaggedHeaderBytes;
    if (IsChannelRegionStart(start) && *BytesAt(start) == CHANNEL_TAG_TAGGED &&
        ReadFarBase(start + 1) == FarBaseOfRegion(start)) {
      return HEAP_ID_TAGGED_PAGES;
    }
  }
  if (address >= kPagesHeaderBytes) {
    const uint32_t start = address - kPagesHeaderBytes;
    if (IsChannelRegionStart(start) && ReadFarBase(start) == FarBaseOfRegion(start)) return HEAP_ID_PAGES;
  }
  return 0;
}

}  // namespace zavozi95
