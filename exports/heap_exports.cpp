// The exports that make heaps and blocks. Numbered heaps go to heap/; the
// special heap numbers and direct mode go to channels/.
#include "channels/direct_mode.h"
#include "channels/special_heaps.h"
#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/export_prologue.h"
#include "frame/options.h"
#include "heap/allocation.h"
#include "heap/heap_table.h"
#include "heap/release.h"
#include "zavozi95.h"

using namespace zavozi95;

// Routes heap and block calls by heap number and mode. Each export opens a scope with its
// operation code; allocating, freeing and reallocating then try the special numbers above
// kLargestEngineHeapNumber, next direct mode, and last the numbered heap. Creating a heap in
// direct mode makes none and answers 0, so a refused creation answers -1 instead.
extern "C" int32_t ZORCreateHeap(uint32_t segment_size, uint32_t attributes) {
  const ExportScope scope(ZOR_OP_CREATE_HEAP);
  if (scope.refused()) return -1;
  EngineState& e = Engine();
  if (!e.engine_started) EnsureDefaults();
  if (e.direct_mode) return 0;
  return CreateNumberedHeap(segment_size, attributes);
}

extern "C" ZORFlat ZORAlloc(int32_t heap, uint32_t size) {
  const ExportScope scope(ZOR_OP_ALLOC);
  if (scope.refused()) return 0;
  EngineState& e = Engine();
  // Must come before direct_mode is read: the options read 0 until the defaults have run.
  if (!e.engine_started) EnsureDefaults();
  if (heap > kLargestEngineHeapNumber) {
    switch (heap) {
      case HEAP_ID_LOCAL: return LocalChannelAlloc(heap, size);
      case HEAP_ID_TAGGED_PAGES: return TaggedAlloc(heap, size);
      case HEAP_ID_PAGES: return PagesAlloc(heap, size);
      default:
        ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
        return 0;
    }
  }
  // Tested after the special numbers, which therefore keep their own channels in direct mode; here
  // the heap number is ignored.
  if (e.direct_mode) return DirectAlloc(size);
  return AllocateInNumberedHeap(heap, size);
}

extern "C" int32_t ZORFree(int32_t heap, ZORFlat address) {
  const ExportScope scope(ZOR_OP_FREE);
  if (scope.refused()) return 0;
  if (heap > kLargestEngineHeapNumber) {
    switch (heap) {
      case HEAP_ID_LOCAL: return LocalChannelFree(heap, address);
      case HEAP_ID_TAGGED_PAGES: return TaggedFree(heap, address);
      case HEAP_ID_PAGES: return PagesFree(heap, address);
      default:
        ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
        return 0;
    }
  }
  // No defaults are set up here, so before the engine starts this reads 0 and the numbered heap
  // answers.
  if (Engine().direct_mode) return DirectFree(address);
  return FreeInNumberedHeap(heap, address);
}

// Always a new block: the old one is copied into it and freed, through the
// exports, so the operation codes they write are the ones a caller sees.
extern "C" ZORFlat ZORReAlloc(int32_t heap, ZORFlat address, uint32_t size) {
  const ExportScope scope(ZOR_OP_REALLOC);
  if (scope.refused()) return 0;
  if (heap > kLargestEngineHeapNumber) {
    if (heap == HEAP_ID_LOCAL) return LocalChannelReAlloc(heap, address, size);
    // Page blocks cannot be reallocated: the error names the heap, and the old block stays as it
    // was.
    if (heap == HEAP_ID_PAGES || heap == HEAP_ID_TAGGED_PAGES) {
      ReportError(heap, ZOR_ERR_REALLOC);
      return 0;
    }
    ReportError(-1, ZOR_ERR_BAD_HEAP_HANDLE);
    return 0;
  }
  if (Engine().direct_mode) {
    ReportError(-1, ZOR_ERR_REALLOC);
    return 0;
  }
  return ReallocateInNumberedHeap(heap, address, size);
}

extern "C" int32_t ZORDestroyHeap(int32_t heap) {
  const ExportScope scope(ZOR_OP_DESTROY_HEAP);
  if (scope.refused()) return 0;
  // The number goes on unsorted, special or not, and whatever the mode.
  return DestroyNumberedHeap(heap);
}
