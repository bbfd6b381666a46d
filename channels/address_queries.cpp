// ZORGetHandle and ZORFindHeap: what an address belongs to.
#include "channels/special_heaps.h"
#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/options.h"
#include "heap/heap_table.h"
#include "heap/release.h"
#include "pages/device_channel.h"
#include "platform/local_memory.h"

namespace zavozi95 {

namespace {
// The one kind below the channel numbers that ZORGetHandle answers: the heap
// that holds an address.
constexpr int32_t kHeapOfAddress = 2;
}  // namespace

uint32_t ServeGetHandle(int32_t kind, ZORFlat address) {
  EngineState& e = Engine();
  if (kind > kLargestEngineHeapNumber) {
    switch (kind) {
      case HEAP_ID_PAGES:
      case HEAP_ID_TAGGED_PAGES:
        // The provider's handle of the memory: the region that holds it.
        return RegionHolding(address);
      case HEAP_ID_LOCAL:
        return address >= 1 ? LocalHandle(address - 1) : 0;
      default:
        ReportError(kind, ZOR_ERR_BAD_HEAP_HANDLE);
        return 0;
    }
  }
  if (e.direct_mode) {
    e.last_error = ZOR_ERR_NOT_IN_MODE;
    return 0;
  }
  if (!e.engine_started) {
    EnsureDefaults();
    return 0;
  }
  if (kind != kHeapOfAddress) {
    e.last_error = ZOR_ERR_BAD_HEAP_HANDLE;
    return 0;
  }
  int32_t heap = -1;
  if (SegmentOfPointer(&heap, address) == 0) {
    ReportError(-1, ZOR_ERR_INVALID_POINTER);
    return 0;
  }
  return static_cast<uint32_t>(heap);
}

int32_t ServeFindHeap(int32_t any, ZORFlat address) {
  EngineState& e = Engine();
  e.last_operation = ZOR_OP_HANDLE;
  if (any != -1) {
    e.last_error = ZOR_ERR_BAD_ARGUMENT;
    return 0;
  }
  e.last_error = 0;
  RefreshStampIfCounting();
  if (e.direct_mode) {
    e.last_error = ZOR_ERR_NOT_IN_MODE;
    return 0;
  }
  if (!e.engine_started) return ChannelOfPointer(address);
  int32_t heap = -1;
  if (SegmentOfPointer(&heap, address) != 0) return heap;
  const int32_t channel = ChannelOfPointer(address);
  if (channel == 0) ReportError(-1, ZOR_ERR_INVALID_POINTER);
  return channel;
}

}  // namespace zavozi95
