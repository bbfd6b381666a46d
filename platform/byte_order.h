// Little-endian, unaligned reads and writes of the memory formats. Every
// multi-byte field is read and written through these, never through a cast
// pointer, so the code is the same on any alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace zavozi95 {

// On a little-endian host a field is one unaligned access of its width:
// the compiler does not always merge byte stores, and a read that spans two
// byte stores just made cannot take its value from them and waits.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline uint16_t LoadU16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t LoadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void StoreU16(void* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
#else
inline uint16_t LoadU16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t LoadU32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void StoreU16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}
#endif

// Copies `count` bytes as a byte-by-byte copy would that never reads a byte
// it has already overwritten: overlapping ranges move as they are.
inline void MoveBytes(void* to, const void* from, uint32_t count) { std::memmove(to, from, count); }

}  // namespace zavozi95
