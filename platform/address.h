// The one place where a 32-bit flat address and a pointer meet.
//
// Every byte the library hands out or names by a u32 lies below 4 GiB (the
// shared arena and the low heap), so a flat address is a real pointer at the
// same value in every process. Nothing else in the code assumes the width of
// a pointer.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline void* FlatToPointer(uint32_t flat) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the one conversion, by design
  return reinterpret_cast<void*>(static_cast<uintptr_t>(flat));
}

// True when the pointer has a flat address: it lies below 4 GiB.
inline bool HasFlatAddress(const void* p) {
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 32) == 0;
}

// The flat address of a pointer that HasFlatAddress accepts; 0 for any other.
inline uint32_t PointerToFlat(const void* p) {
  return HasFlatAddress(p) ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) : 0;
}

}  // namespace zavozi95
