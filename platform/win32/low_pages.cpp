#include "platform/low_pages.h"

#include <cstdint>

#include "platform/address.h"
#include "platform/win32/windows_api.h"

namespace zavozi95 {

namespace {

// Where to look when the system's own choice lies in a refused range.
constexpr uint32_t kHintStep = 16u << 20;
constexpr uint32_t kHintFrom = 0x01000000u;
constexpr uint32_t kHintTo = 0x7F000000u;

}  // namespace

// Every address of a 32-bit process is a flat address: only the refused
// ranges (the arena's) are kept clear of.
uint32_t MapLowPages(uint32_t bytes, bool (*refused)(uint64_t at, uint32_t bytes)) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p != nullptr) {
    if (HasFlatAddress(static_cast<char*>(p) + bytes - 1) && !refused(PointerToFlat(p), bytes)) {
      return PointerToFlat(p);
    }
    VirtualFree(p, 0, MEM_RELEASE);
  }
  for (uint64_t at = kHintFrom; at + bytes <= kHintTo; at += kHintStep) {
    if (refused(at, bytes)) continue;
    void* q = VirtualAlloc(FlatToPointer(static_cast<uint32_t>(at)), bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (q != nullptr) return PointerToFlat(q);
  }
  return 0;
}

void UnmapLowPages(uint32_t address, uint32_t /*bytes*/) { VirtualFree(FlatToPointer(address), 0, MEM_RELEASE); }

}  // namespace zavozi95
