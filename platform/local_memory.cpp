/*
 * Serves the local heap from low-heap blocks marked LowKind::kLocal; a block of another kind is
 * treated as no block.
 */
#include "platform/local_memory.h"

#include <cstring>

#include "platform/address.h"
#include "platform/low_heap.h"

namespace zavozi95 {

LocalHandleValue LocalAlloc(uint32_t /*flags*/, uint32_t bytes) { return LowAlloc(bytes, LowKind::kLocal); }

uint32_t LocalCompact(uint32_t /*bytes*/) { return 0; }

uint32_t LocalLock(LocalHandleValue handle) { return LowBlockSize(handle, LowKind::kLocal) != 0 ? handle : 0; }

int32_t LocalUnlock(LocalHandleValue handle) { return LowBlockSize(handle, LowKind::kLocal) != 0 ? 1 : 0; }

LocalHandleValue LocalReAlloc(LocalHandleValue handle, uint32_t bytes, uint32_t flags) {
  // The lookup, copy and free lock the heap separately, so no other thread may free the handle
  // meanwhile.
  const uint32_t old_size = LowBlockSize(handle, LowKind::kLocal);
  if (old_size == 0 || bytes == 0) return 0;
  if ((flags & LMEM_MOVEABLE) == 0) return 0;  // a fixed block cannot move
  // Allocated before the old block is freed, so a failure leaves that one intact.
  const uint32_t moved = LowAlloc(bytes, LowKind::kLocal);
  if (moved == 0) return 0;
  // Growing from 10 to 30 bytes copies 10 and leaves 20 zero; shrinking from 30 to 10 copies 10.
  memcpy(FlatToPointer(moved), FlatToPointer(handle), old_size < bytes ? old_size : bytes);
  LowFree(handle, LowKind::kLocal);
  return moved;
}

LocalHandleValue LocalFree(LocalHandleValue handle) { return LowFree(handle, LowKind::kLocal) ? 0 : handle; }

LocalHandleValue LocalHandle(uint32_t address) { return LowBlockSize(address, LowKind::kLocal) != 0 ? address : 0; }

}  // namespace zavozi95
