// The process's local heap: fixed, zero-filled blocks below 4 GiB whose
// handle is their address. Only the first byte of a live block has a handle.
#pragma once

#include <cstdint>

namespace zavozi95 {

using LocalHandleValue = uint32_t;

inline constexpr uint32_t LMEM_FIXED = 0x0000;
inline constexpr uint32_t LMEM_MOVEABLE = 0x0002;
inline constexpr uint32_t LMEM_ZEROINIT = 0x0040;

// A new zero-filled block; 0 when none can be had.
LocalHandleValue LocalAlloc(uint32_t flags, uint32_t bytes);
// Compacting has nothing to do in a heap whose blocks never move; answers 0.
uint32_t LocalCompact(uint32_t bytes);
// The block's address (fixed blocks: the handle); 0 for no live block.
uint32_t LocalLock(LocalHandleValue handle);
int32_t LocalUnlock(LocalHandleValue handle);
// With LMEM_MOVEABLE the block may move: the contents are kept, bytes beyond
// the old size are zero. 0 on failure, and the old block stays as it was.
LocalHandleValue LocalReAlloc(LocalHandleValue handle, uint32_t bytes, uint32_t flags);
// 0 when freed; the handle back when it names no block.
LocalHandleValue LocalFree(LocalHandleValue handle);
// The handle of the block whose first byte is `address`; 0 for any other.
LocalHandleValue LocalHandle(uint32_t address);

}  // namespace zavozi95
