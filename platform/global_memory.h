// The global-memory services that a parameter block of a device request is
// taken from. Blocks are fixed: the handle is the block's flat address.
#pragma once

#include <cstdint>

namespace zavozi95 {

using GlobalHandle = uint32_t;

inline constexpr uint32_t GMEM_FIXED = 0x0000;
inline constexpr uint32_t GMEM_ZEROINIT = 0x0040;

// A fixed block of `bytes` bytes below 4 GiB, zero-filled (every block is,
// whatever the flags); 0 when none can be had.
GlobalHandle GlobalAlloc(uint32_t flags, uint32_t bytes);
// The flat address of the block; 0 for a handle that names no block.
uint32_t GlobalLock(GlobalHandle handle);
// Fixed blocks never move: fixing and unlocking only check the handle.
int32_t GlobalFix(GlobalHandle handle);
int32_t GlobalUnfix(GlobalHandle handle);
int32_t GlobalUnlock(GlobalHandle handle);
// 0 when the block was freed, the handle back when it names no block.
GlobalHandle GlobalFree(GlobalHandle handle);

}  // namespace zavozi95
