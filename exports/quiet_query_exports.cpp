// zorx_holder, zorx_heap_of, zorx_largest_block: what the C++ layer asks
// about an address or a heap on every allocation; and zorx_install_selectors,
// which readies this process's descriptor table for far bases it did not ask
// for. They report nothing and leave the last operation and error alone, so
// asking never shows a message.
#include "channels/special_heaps.h"
#include "frame/engine_state.h"
#include "frame/export_prologue.h"
#include "heap/format.h"
#include "heap/release.h"
#include "heap/segment_chain.h"
#include "pages/device_channel.h"
#include "platform/device_io.h"
#include "zavozi95.h"

using namespace zavozi95;

namespace {

// This process's own segments answer from its private index, without a
// request to the device.
int32_t HeapOfOwnSegment(uint32_t address) {
  if (!Engine().engine_started || Engine().direct_mode) return -1;
  int32_t heap = -1;
  return SegmentOfPointer(&heap, address) != 0 ? heap : -1;
}

}  // namespace

extern "C" int32_t zorx_holder(ZORFlat address) {
  const ExportScope scope;
  if (scope.refused()) return ZORX_HELD_ELSEWHERE;
  if (HeapOfOwnSegment(address) >= 0) return ZORX_HELD_HERE;
  uint32_t base = 0, size = 0;
  if (address == 0 || !SharedMemoryRange(&base, &size) || address < base || address - base >= size) {
    return ZORX_NOT_SHARED;
  }
  return RegionHolding(address) != 0 ? ZORX_HELD_HERE : ZORX_HELD_ELSEWHERE;
}

extern "C" int32_t zorx_heap_of(ZORFlat address) {
  const ExportScope scope;
  if (scope.refused()) return -1;
  const int32_t heap = HeapOfOwnSegment(address);
  if (heap >= ZOR_FIRST_USER_HEAP) return heap;
  if (heap >= 0) return -1;  // the engine's own heaps hold no caller's block
  // A page block is a region of its own: any address in it names it.
  const uint32_t region = address != 0 ? RegionHolding(address) : 0;
  if (region == 0) return -1;
  if (ChannelOfPointer(region + kPagesHeaderBytes) == HEAP_ID_PAGES) return HEAP_ID_PAGES;
  if (ChannelOfPointer(region + kTaggedHeaderBytes) == HEAP_ID_TAGGED_PAGES) return HEAP_ID_TAGGED_PAGES;
  return -1;
}

extern "C" uint32_t zorx_largest_block(int32_t heap) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  EngineState& e = Engine();
  if (!e.engine_started || e.direct_mode || heap < ZOR_FIRST_USER_HEAP || heap > ZOR_LAST_USER_HEAP) return 0;
  HeapTable& t = Heaps();
  if (EntryFirstSegment(t, heap) == 0) return 0;
  // The segment's first byte is its lock count; one block then fills the
  // rest, header included.
  const uint32_t bytes = RoundToUnit(EntrySegmentSize(t, heap)) & 0xFFFF;
  return bytes > kFirstBlockOffset + kBlockHeaderBytes ? bytes - kFirstBlockOffset - kBlockHeaderBytes : 0;
}

// Selectors reach this process's descriptor table when it asks for a far
// pointer (ZORFlatToFar); the far base in front of a page block or a direct
// block, or another process's, loads into a segment register only after this.
extern "C" int32_t zorx_install_selectors(void) {
  const ExportScope scope;
  if (scope.refused()) return 0;
  return InstallAllSelectors();
}
