// A process-private heap below 4 GiB, what the platform's local and global
// memory services are made of: every block has a flat address.
//
// Block bookkeeping lives outside the blocks, so asking about any address
// never reads memory that may not exist.
#pragma once

#include <cstdint>

namespace zavozi95 {

// A zero-filled block of at least `bytes` bytes (16-byte aligned); 0 when
// none can be had, or for 0 bytes.
uint32_t LowAlloc(uint32_t bytes);

// Gives a block back; only the first byte of a live block is accepted.
// Answers 1 on success, 0 for anything else (nothing changes then).
int32_t LowFree(uint32_t address);

// The size a live block was asked for; 0 for any address that is not the
// first byte of a live block.
uint32_t LowBlockSize(uint32_t address);

}  // namespace zavozi95
