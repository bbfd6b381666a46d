// A process-private heap below 4 GiB, what the platform's local and global
// memory services are made of: every block has a flat address.
//
// Block bookkeeping lives outside the blocks, so asking about any address
// never reads memory that may not exist.
#pragma once

#include <cstdint>

namespace zavozi95 {

// The two services made of this heap keep their blocks apart: a block of one
// is never taken for a block of the other.
enum class LowKind : uint8_t { kGlobal, kLocal };

// A zero-filled block of at least `bytes` bytes (16-byte aligned); 0 when
// none can be had, or for 0 bytes.
uint32_t LowAlloc(uint32_t bytes, LowKind kind = LowKind::kGlobal);

// Gives a block back; only the first byte of a live block of that kind is
// accepted. Answers 1 on success, 0 for anything else (nothing changes then).
int32_t LowFree(uint32_t address, LowKind kind = LowKind::kGlobal);

// The size a live block of that kind was asked for; 0 for any address that
// is not the first byte of one.
uint32_t LowBlockSize(uint32_t address, LowKind kind = LowKind::kGlobal);

// When the library is unloaded from a living process: every page the heap
// mapped goes back, with every block in it.
void ReleaseLowHeap();

// Around fork: the heap's lock (a leaf of the lock order) is held across
// the fork and given back in the parent and in the child.
void HoldLowHeapForFork();
void ReleaseLowHeapAfterFork();

}  // namespace zavozi95
