// Direct mode: while option 16 is on, every allocation is a region of its own.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr uint8_t CHANNEL_TAG_DIRECT = 3;
inline constexpr uint32_t kDirectHeaderBytes = 5;  // tag, far base

uint32_t DirectAlloc(uint32_t size);
int32_t DirectFree(uint32_t address);

}  // namespace zavozi95
