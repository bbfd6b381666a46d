#include "platform/low_pages.h"

#include <sys/mman.h>

#include <utility>

#include "platform/address.h"

namespace zavozi95 {

namespace {

// Where to look when the kernel cannot place a mapping in the low 2 GiB by
// itself: below the 2 GiB that address sanitizers leave to programs, and
// clear of the default page-provider arena (0x20000000..0x40000000).
constexpr uint32_t kHintStep = 16u << 20;
constexpr std::pair<uint32_t, uint32_t> kHintRanges[] = {
    {0x40000000u, 0x7F000000u},
    {0x08000000u, 0x20000000u},
};

}  // namespace

uint32_t MapLowPages(uint32_t bytes, bool (*refused)(uint64_t at, uint32_t bytes)) {
#ifdef MAP_32BIT
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p != MAP_FAILED) {
    if (HasFlatAddress(static_cast<char*>(p) + bytes - 1) && !refused(PointerToFlat(p), bytes)) {
      return PointerToFlat(p);
    }
    munmap(p, bytes);
  }
#endif
  for (const auto& [from, to] : kHintRanges) {
    for (uint64_t at = from; at + bytes <= to; at += kHintStep) {
      if (refused(at, bytes)) continue;
      void* q = mmap(FlatToPointer(static_cast<uint32_t>(at)), bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (q == MAP_FAILED) continue;
      if (q == FlatToPointer(static_cast<uint32_t>(at))) return static_cast<uint32_t>(at);
      munmap(q, bytes);  // a kernel that takes the address as a hint only
    }
  }
  return 0;
}

void UnmapLowPages(uint32_t address, uint32_t bytes) { munmap(FlatToPointer(address), bytes); }

}  // namespace zavozi95
