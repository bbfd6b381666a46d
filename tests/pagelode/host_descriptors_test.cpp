// A host program with descriptor-table entries of its own: the library's far
// pointers never take them over.
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pagelode/selectors.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

constexpr uint32_t kHostEntries = 18;
uint8_t g_host_data[64];

bool WriteHostEntry(uint32_t index) {
  user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = index;
  d.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(g_host_data) + index);
  d.limit = 0x10 + index;
  d.seg_32bit = 1;
  d.useable = 1;
  return syscall(SYS_modify_ldt, 0x11, &d, sizeof d) == 0;
}

std::vector<uint8_t> TableBytes(uint32_t entries) {
  std::vector<uint8_t> bytes(entries * 8);
  syscall(SYS_modify_ldt, 0, bytes.data(), bytes.size());
  return bytes;
}

uint8_t* Bytes(ZORFlat p) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p)); }

// A block's far pointer from ZORFlatToFar, read back through %gs.
void ExpectFarPointerReads(int32_t heap, ZORFlat block) {
  Bytes(block)[0] = 0x5A;
  const ZORFar far = ZORFlatToFar(heap, block);
  ASSERT_NE(far, 0u);
  EXPECT_GE(far >> 19, kHostEntries) << "a selector of the host's own";
  uint8_t b = 0;
  ASSERT_TRUE(pagelode::ReadThroughSelector(static_cast<uint16_t>(far >> 16), static_cast<uint16_t>(far), &b));
  EXPECT_EQ(b, 0x5A);
}

TEST(HostDescriptors, TheHostsOwnEntriesAreNeverOverwrittenAndNeverHandedOut) {
  const test::TestArena arena;
  for (uint32_t i = 0; i < kHostEntries; ++i) {
    if (!WriteHostEntry(i)) GTEST_SKIP() << "this kernel does not let a process change its descriptor table";
  }
  const std::vector<uint8_t> host = TableBytes(kHostEntries);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);

  // Segments of heaps, a page block's far base, and every live selector.
  std::vector<int32_t> heaps;
  for (int k = 0; k < 3; ++k) {
    heaps.push_back(ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL));
    ASSERT_GT(heaps.back(), 1);
    ExpectFarPointerReads(heaps.back(), ZORAlloc(heaps.back(), 100));
  }
  const ZORFlat page_block = ZORAlloc(HEAP_ID_PAGES, 200000);
  ASSERT_NE(page_block, 0u);
  EXPECT_GT(zorx_install_selectors(), 0);
  EXPECT_EQ(TableBytes(kHostEntries), host);

  // The host installs more entries once the library has attached, where
  // the next segment's selectors would lie: that segment's far pointer
  // cannot be loaded here, and is refused rather than aimed at the host's.
  heaps.push_back(ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL));
  const uint32_t next = (ZORFlatToFar(heaps.back(), ZORAlloc(heaps.back(), 10)) >> 19) + 1;
  ASSERT_GT(next, kHostEntries);
  for (uint32_t i = next; i < next + 8; ++i) ASSERT_TRUE(WriteHostEntry(i));
  const std::vector<uint8_t> more = TableBytes(next + 8);
  const int32_t clashing = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
  const ZORFlat block = ZORAlloc(clashing, 100);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(ZORFlatToFar(clashing, block), 0u);
  ZORLastError why{};
  ZORGetLastError(&why);
  EXPECT_EQ(why.last_error, ZOR_ERR_MEMORY);
  EXPECT_EQ(zorx_install_selectors(), ZORX_SELECTORS_HELD_BY_HOST);
  EXPECT_EQ(TableBytes(next + 8), more) << "every entry of the host's as it wrote it";

  // Segments made after that keep clear of what was found.
  const int32_t later = ZORCreateHeap(65000, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
  ExpectFarPointerReads(later, ZORAlloc(later, 100));
  for (int32_t h : heaps) EXPECT_EQ(ZORDestroyHeap(h), 1);
  EXPECT_EQ(ZORDestroyHeap(clashing), 1);
  EXPECT_EQ(ZORDestroyHeap(later), 1);
  EXPECT_EQ(ZORFree(HEAP_ID_PAGES, page_block), 1);
  EXPECT_EQ(TableBytes(next + 8), more);
}

}  // namespace
}  // namespace zavozi95
#endif
