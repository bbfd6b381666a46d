/*
 * Serves each call from the low heap, where locking and fixing only look the block up and keep no
 * count, so one GlobalFree ends a block however often it was locked.
 */
#include "platform/global_memory.h"

#include "platform/low_heap.h"

namespace zavozi95 {

GlobalHandle GlobalAlloc(uint32_t /*flags*/, uint32_t bytes) { return LowAlloc(bytes); }

uint32_t GlobalLock(GlobalHandle handle) { return LowBlockSize(handle) != 0 ? handle : 0; }

int32_t GlobalFix(GlobalHandle handle) { return LowBlockSize(handle) != 0 ? 1 : 0; }

int32_t GlobalUnfix(GlobalHandle handle) { return LowBlockSize(handle) != 0 ? 1 : 0; }

int32_t GlobalUnlock(GlobalHandle handle) { return LowBlockSize(handle) != 0 ? 1 : 0; }

GlobalHandle GlobalFree(GlobalHandle handle) { return LowFree(handle) ? 0 : handle; }

}  // namespace zavozi95
