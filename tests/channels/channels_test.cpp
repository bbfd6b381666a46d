// The allocation channels: page blocks, tagged page blocks, local blocks and
// direct mode, the address queries, and every kind of address that is not a
// channel block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channels/direct_mode.h"
#include "channels/special_heaps.h"
#include "frame/engine_state.h"
#include "frame/speed_switches.h"
#include "heap/engine_fixture.h"
#include "heap/format.h"
#include "pagelode/device.h"
#include "pagelode/selectors.h"
#include "platform/local_memory.h"
#include "support/peer_process.h"

namespace zavozi95 {
// The test library's switches (frame/speed_switches.cpp).
SpeedSwitches& SwitchesForTest();

namespace {

using test::Report;

// The tests check each channel from outside: they step back from the address ZORAlloc returned
// over that channel's header and look for a region starting exactly there. What the library claims
// about a block is thus compared with the arena's own record of it.
class Channels : public test::EngineFixture {
 protected:
  // The arena's region that starts at `start`, or none.
  static const pagelode::RegionView* RegionAt(const pagelode::ArenaView& view, uint32_t start) {
    // The result points into view.regions, so the view must outlive it. Tests that read the region
    // keep the view in a local; a temporary View() serves only where the pointer is compared with
    // null in the same expression.
    for (const auto& r : view.regions) {
      if (r.start == start) return &r;
    }
    return nullptr;
  }
  // The arena as this process's callers see it: a region the process keeps
  // for reuse is given back as far as they can tell.
  static pagelode::ArenaView View() {
    pagelode::ArenaView view;
    pagelode::DescribeArena(&view);
    // Without this a freed region that the process keeps for reuse would still be listed, and the
    // checks that a free removed the region would fail. Only the list is filtered; live_regions
    // stays as DescribeArena set it.
    std::erase_if(view.regions, [](const pagelode::RegionView& r) { return KeptRegionHolding(r.start) != 0; });
    return view;
  }
};

TEST_F(Channels, APageBlockIsARegionWithItsFarBaseInFront) {
  const uint32_t p = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(p, 0u);
  EXPECT_EQ(Engine().last_operation, static_cast<uint32_t>(ZOR_OP_FREE)) << "the region step's code";
  const uint32_t base = p - 4;
  const pagelode::ArenaView view = View();
  const pagelode::RegionView* region = RegionAt(view, base);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->pages, 1u) << "104 bytes: one page";
  // The far base holds the selector in its upper 16 bits and offset 0 in the lower: selector
  // 0x000F would be stored as 0x000F0000.
  EXPECT_EQ(LoadU32(BytesAt(base)), static_cast<uint32_t>(region->first_selector) << 16);
  memset(BytesAt(p), 0x11, 100);
  // An address inside the block is enough for this query. ZORFree is stricter and takes only the
  // exact address that was handed out.
  EXPECT_EQ(ZORGetHandle(HEAP_ID_PAGES, p + 50), base) << "the region that holds the block";
  EXPECT_EQ(ZORFindHeap(-1, p), HEAP_ID_PAGES);
  EXPECT_NE(ZORFree(HEAP_ID_PAGES, p), 0);
  EXPECT_EQ(RegionAt(View(), base), nullptr);
  EXPECT_EQ(ZORFree(HEAP_ID_PAGES, p), 0) << "freed twice: nothing released";
  EXPECT_TRUE(TakeReports().empty()) << "a failed page-block release is not reported";
}

TEST_F(Channels, ATaggedBlockCountsThirtyTwoByteUnits) {
  struct Case {
    uint32_t count;
    uint32_t pages;
  };
  // The edges of the size rule: 3 units and the 5 header bytes make 101 bytes, 0 units still take
  // a page for the header alone, and 128 units make 4096 + 5 = 4101 bytes, where the header is
  // what pushes the block into a second page.
  for (const Case& c : {Case{3, 1}, Case{0, 1}, Case{128, 2}}) {
    const uint32_t p = ZORAlloc(HEAP_ID_TAGGED_PAGES, c.count);
    ASSERT_NE(p, 0u) << c.count;
    const uint32_t base = p - 5;
    // The tag is the region's first byte and the far base fills the four bytes after it, so the
    // block starts 5 bytes in.
    EXPECT_EQ(*BytesAt(base), CHANNEL_TAG_TAGGED);
    const pagelode::ArenaView view = View();
    const pagelode::RegionView* region = RegionAt(view, base);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->pages, c.pages) << c.count << " units: " << c.count * 32 + 5 << " bytes";
    EXPECT_EQ(ZORFindHeap(-1, p), HEAP_ID_TAGGED_PAGES);
    EXPECT_NE(ZORFree(HEAP_ID_TAGGED_PAGES, p), 0);
  }
}

TEST_F(Channels, ALocalBlockIsZeroedAndReallocationKeepsItsBytes) {
  const uint32_t p = ZORAlloc(HEAP_ID_LOCAL, 10);
  ASSERT_NE(p, 0u);
  // A local block can be had before the engine starts. The engine's state records the operation
  // all the same, which is why the next line reads it directly.
  EXPECT_EQ(LastError().last_operation, 0u) << "the engine has not started: nothing answered";
  EXPECT_EQ(Engine().last_operation, static_cast<uint32_t>(ZOR_OP_ALLOC));
  EXPECT_EQ(*BytesAt(p - 1), CHANNEL_TAG_LOCAL);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(BytesAt(p)[i], 0);
  EXPECT_EQ(ZORGetHandle(HEAP_ID_LOCAL, p), p - 1);
  // Nonzero, distinct values, so that after the reallocation the copied bytes can be told from the
  // zeroed ones that follow them.
  for (uint32_t i = 0; i < 10; ++i) BytesAt(p)[i] = static_cast<uint8_t>(i + 1);
  const uint32_t q = ZORReAlloc(HEAP_ID_LOCAL, p, 50);
  ASSERT_NE(q, 0u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(BytesAt(q)[i], i + 1);
  for (uint32_t i = 10; i < 50; ++i) EXPECT_EQ(BytesAt(q)[i], 0) << i;
  EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, q), 1);
  EXPECT_EQ(LocalHandle(q - 1), 0u);
}

TEST_F(Channels, PageBlocksCannotBeReallocated) {
  for (int32_t heap : {HEAP_ID_PAGES, HEAP_ID_TAGGED_PAGES}) {
    const uint32_t p = ZORAlloc(heap, 10);
    EXPECT_EQ(ZORReAlloc(heap, p, 50), 0u);
    // The refusal has to come before the block is touched, since the caller still owns it and
    // frees it next.
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{heap, ZOR_ERR_REALLOC}}));
    EXPECT_NE(ZORFree(heap, p), 0) << "the block stayed valid";
  }
}

TEST_F(Channels, SizesThatWouldWrapAreRefusedAsMemoryThatCannotBeHad) {
  struct Case {
    int32_t heap;
    uint32_t size;
  };
  // Computed in 32 bits these sizes would wrap: 0xFFFFFFFD + 4 gives 1, 0x08000000 * 32 + 5 gives
  // 5, and 0xFFFFFFFF + 1 for the local tag gives 0. A small block would then pass for a huge one.
  for (const Case& c : {Case{HEAP_ID_PAGES, 0xFFFFFFFDu}, Case{HEAP_ID_TAGGED_PAGES, 0x08000000u},
                        Case{HEAP_ID_TAGGED_PAGES, 0xFFFFFFFFu}, Case{HEAP_ID_LOCAL, 0xFFFFFFFFu}}) {
    EXPECT_EQ(ZORAlloc(c.heap, c.size), 0u) << c.heap << " " << c.size;
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{c.heap, ZOR_ERR_MEMORY}})) << c.heap << " " << c.size;
  }
  EXPECT_EQ(View().live_regions, 0u) << "no short block was handed out";
  const uint32_t local = ZORAlloc(HEAP_ID_LOCAL, 4);
  // The same impossible size is a reallocation error here, not a memory error, and the old block
  // must survive it.
  EXPECT_EQ(ZORReAlloc(HEAP_ID_LOCAL, local, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{HEAP_ID_LOCAL, ZOR_ERR_REALLOC}}));
  EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, local), 1) << "the old block stayed";
}

TEST_F(Channels, FreesAndReallocationsOfWhatIsNoBlockOfTheirsReadNothingAndReleaseNothing) {
  const int32_t heap = Create();
  const uint32_t engine_block = ZORAlloc(heap, 100);
  const uint32_t pages = ZORAlloc(HEAP_ID_PAGES, 100);
  const uint32_t tagged = ZORAlloc(HEAP_ID_TAGGED_PAGES, 4);
  const uint32_t local = ZORAlloc(HEAP_ID_LOCAL, 100);
  int not_low_memory = 0;
  // Addresses smaller than a header, where stepping back would pass below zero, the top of the
  // address space, live blocks of every kind, places inside them, and a stack address cut to its
  // low 32 bits.
  const uint32_t addresses[] = {0,          1,          5,          0x10,       0xFFFFFFF0u, engine_block,
                                pages,      pages + 17, tagged,     tagged + 3, local,       local + 9,
                                0x7FFFFFF0, 0x1000000,  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&not_low_memory))};
  const uint32_t live_regions = View().live_regions;
  for (uint32_t address : addresses) {
    // Each channel skips only its own block's exact address, because that free would succeed. The
    // other channels are still tried on it.
    if (address != pages) {
      EXPECT_EQ(ZORFree(HEAP_ID_PAGES, address), 0) << address;
    }
    if (address != tagged) {
      EXPECT_EQ(ZORFree(HEAP_ID_TAGGED_PAGES, address), 0) << address;
    }
    if (address != local) {
      EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, address), 0) << address;
      EXPECT_EQ(ZORReAlloc(HEAP_ID_LOCAL, address, 10), 0u) << address;
    }
    // Comparing the two truth values checks both directions: the exact start is recognised, and
    // every other address, such as pages + 17, is not.
    EXPECT_EQ(ZORFindHeap(-1, address) == HEAP_ID_PAGES, address == pages) << address;
    EXPECT_EQ(ZORFindHeap(-1, address) == HEAP_ID_TAGGED_PAGES, address == tagged) << address;
  }
  EXPECT_EQ(View().live_regions, live_regions) << "nothing was released";
  // Taking the reports here also empties the list, so the last check of the test sees only the
  // report of the second tagged free.
  for (const Report& r : TakeReports()) {
    EXPECT_TRUE(r.second == ZOR_ERR_BAD_HEAP_HANDLE || r.second == ZOR_ERR_INVALID_POINTER) << r.second;
  }
  EXPECT_NE(ZORFree(HEAP_ID_PAGES, pages), 0);
  EXPECT_NE(ZORFree(HEAP_ID_TAGGED_PAGES, tagged), 0);
  EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, local), 1);
  EXPECT_EQ(ZORFree(HEAP_ID_TAGGED_PAGES, tagged), 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{HEAP_ID_TAGGED_PAGES, ZOR_ERR_BAD_HEAP_HANDLE}}));
}

TEST_F(Channels, AnEngineSegmentIsNeverTakenForAChannelBlock) {
  const int32_t heap = Create(4096, 0);
  const uint32_t d = FirstSegment(heap);
  const uint32_t first = ZORAlloc(heap, 23);  // its header could read as a far base
  // The first block lies 4 bytes into its segment, just as a page block lies 4 bytes into its
  // region, so its heap header sits where a far base would.
  ASSERT_EQ(first, DescBase(d) + 4);
  SetLockCountAt(DescBase(d), CHANNEL_TAG_TAGGED);  // and a lock count as the tag
  EXPECT_EQ(ZORFree(HEAP_ID_PAGES, first), 0);
  // A tagged block's header is 5 bytes, and first + 1 - 5 is the segment's base, where the lock
  // count now reads as the tag.
  EXPECT_EQ(ZORFree(HEAP_ID_TAGGED_PAGES, first + 1), 0);
  EXPECT_NE(ZORFindHeap(-1, first), HEAP_ID_PAGES);
  EXPECT_EQ(DescBase(FirstSegment(heap)), DescBase(d));
  memset(BytesAt(first), 0x5A, 23);  // the segment's memory is still there
  SetLockCountAt(DescBase(d), 0);
  EXPECT_EQ(ZORFree(heap, first), 1);
  TakeReports();
}

TEST_F(Channels, TheLocalTagIsCheckedBeforeAnythingIsFreed) {
  const uint32_t p = ZORAlloc(HEAP_ID_LOCAL, 20);
  *BytesAt(p - 1) = 9;
  EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, p), 0);
  // The answer is the bad handle error and not ZOR_ERR_REALLOC: the tag is examined before any
  // resizing is tried.
  EXPECT_EQ(ZORReAlloc(HEAP_ID_LOCAL, p, 40), 0u);
  EXPECT_EQ(TakeReports(),
            (std::vector<Report>{{HEAP_ID_LOCAL, ZOR_ERR_BAD_HEAP_HANDLE}, {HEAP_ID_LOCAL, ZOR_ERR_BAD_HEAP_HANDLE}}));
  *BytesAt(p - 1) = CHANNEL_TAG_LOCAL;
  EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, p), 1);
}

TEST_F(Channels, AddressQueriesAndTheirUnreportedErrors) {
  EXPECT_EQ(ZORGetHandle(2, 0x20000000), 0u) << "before the engine starts";
  EXPECT_EQ(Engine().last_error, 0);
  Create();
  const int32_t three = Create();
  const uint32_t p = ZORAlloc(three, 10);
  EXPECT_EQ(ZORGetHandle(2, p), 3u);
  // A result of 0 can mean the root heap or a failure. Only the last error tells them apart, hence
  // the check that follows.
  EXPECT_EQ(ZORGetHandle(2, DescBase(FirstSegment(ROOT_HEAP)) + 10), 0u) << "inside the root heap: heap 0";
  EXPECT_EQ(LastError().last_error, 0);
  EXPECT_EQ(ZORGetHandle(5, p), 0u);
  EXPECT_EQ(LastError().last_error, ZOR_ERR_BAD_HEAP_HANDLE);
  EXPECT_EQ(ZORFindHeap(0, p), 0);
  EXPECT_EQ(LastError().last_error, ZOR_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(TakeReports().empty()) << "4 and 20 are recorded, not reported";
  EXPECT_EQ(ZORFindHeap(-1, p), 3);
  EXPECT_EQ(ZORGetHandle(32001, p), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{32001, ZOR_ERR_BAD_HEAP_HANDLE}}));
  EXPECT_EQ(ZORGetHandle(2, 0x10), 0u);
  EXPECT_EQ(ZORFindHeap(-1, ZORAlloc(HEAP_ID_LOCAL, 4)), 0) << "local blocks are not recognised";
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_INVALID_POINTER}, {-1, ZOR_ERR_INVALID_POINTER}}));
}

TEST_F(Channels, DirectModeGivesEveryAllocationARegion) {
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_DIRECT_MODE, 1), 1);
  // No heap 7 was created: in direct mode an ordinary heap number is accepted without one, and
  // reports carry -1 in its place.
  const uint32_t p = ZORAlloc(7, 10);
  ASSERT_NE(p, 0u);
  EXPECT_EQ(*BytesAt(p - 5), CHANNEL_TAG_DIRECT);
  ASSERT_NE(RegionAt(View(), p - 5), nullptr);
  EXPECT_EQ(ZORReAlloc(7, p, 20), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_REALLOC}}));
  EXPECT_EQ(ZORGetHandle(2, p), 0u);
  EXPECT_EQ(Engine().last_error, ZOR_ERR_NOT_IN_MODE);
  EXPECT_EQ(ZORFindHeap(-1, p), 0);
  EXPECT_EQ(Engine().last_error, ZOR_ERR_NOT_IN_MODE);
  const uint32_t local = ZORAlloc(HEAP_ID_LOCAL, 10);
  EXPECT_EQ(*BytesAt(local - 1), CHANNEL_TAG_LOCAL) << "the special numbers still work";
  EXPECT_EQ(ZORFree(HEAP_ID_LOCAL, local), 1);
  EXPECT_NE(ZORFree(0, p), 0) << "the heap number is ignored";
  EXPECT_EQ(RegionAt(View(), p - 5), nullptr);
  EXPECT_EQ(ZORFree(0, p), 0) << "nothing is read where no region of this process starts";
  EXPECT_EQ(ZORFree(0, 0x10), 0);
  EXPECT_EQ(ZORAlloc(3, 0xFFFFFFFEu), 0u);
  // One report for each of the two failed frees and one for the size, where 0xFFFFFFFE + 5 would
  // wrap to 3. The two queries above only recorded their error, so they add nothing here.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{-1, ZOR_ERR_BAD_HEAP_HANDLE},
                                                {-1, ZOR_ERR_BAD_HEAP_HANDLE},
                                                {-1, ZOR_ERR_MEMORY}}));
}

TEST_F(Channels, APageBlockIsReadAtTheSameAddressByAnotherProcess) {
  const uint32_t p = ZORAlloc(HEAP_ID_PAGES, 4000);
  strcpy(reinterpret_cast<char*>(BytesAt(p + 1000)), "page block contents");
  test::PeerProcess reader({ZOR_PEER_PATH, "expect", std::to_string(p + 1000), "page block contents"});
  EXPECT_EQ(reader.Wait(), 0);
}

// The far base in front of a channel block was never asked for through
// ZORFlatToFar: its selectors reach this process's descriptor table through
// zorx_install_selectors, and then %gs reads the block's bytes through it,
// here and in a process that did not make the block.
TEST_F(Channels, AFarBaseFromABlockHeaderReadsTheBlockThroughASegmentRegisterOnceTheSelectorsAreInstalled) {
  if (!pagelode::DescriptorsUsable()) {
    GTEST_SKIP() << "this kernel does not let a process change its local descriptor table";
  }
  // With headers and 4096-byte pages the cases take 18, 19 and 20 pages: 70004, 2400 * 32 + 5 =
  // 76805, and 80005 bytes. Keep the counts distinct when changing a size.
  struct Case {
    int32_t heap;
    uint32_t count;
    uint32_t header_bytes;
    bool direct_mode;
  };
  // Past 64 KB the block's bytes lie behind the region's second selector.
  // Each case has a page count of its own, so no region is one kept from
  // the case before (its selectors would be in the table already).
  const Case cases[] = {{HEAP_ID_PAGES, 70000, kPagesHeaderBytes, false},
                        {HEAP_ID_TAGGED_PAGES, 2400, kTaggedHeaderBytes, false},
                        {7, 80000, kDirectHeaderBytes, true}};
  constexpr char kNear[] = "at the block's start";
  constexpr char kFar[] = "past its first 64 KB";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heap);
    // The direct case stands last because the loop does not switch the mode off again.
    if (c.direct_mode) {
      ASSERT_EQ(ZORSetOption(ZOR_OPTION_DIRECT_MODE, 1), 1);
    }
    const uint32_t p = ZORAlloc(c.heap, c.count);
    ASSERT_NE(p, 0u);
    const uint32_t region = p - c.header_bytes;
    const uint32_t far_base = LoadU32(BytesAt(p - 4));
    ASSERT_NE(far_base, 0u);
    ASSERT_EQ(far_base & 0xFFFF, 0u) << "the far base names the region's first byte";
    strcpy(reinterpret_cast<char*>(BytesAt(p)), kNear);
    // Counted from the region's start and not from the block, so the text begins at offset 10 of
    // the second selector whatever the header's length.
    strcpy(reinterpret_cast<char*>(BytesAt(region + 65536 + 10)), kFar);
    // The shift drops the 16 offset bits and the selector's low three bits, which are not part of
    // the index: selector 0x000F names entry 1.
    const uint32_t index = far_base >> 19;
    EXPECT_EQ(pagelode::DescriptorHolds(index, region, 65535), !SwitchesForTest().lazy_descriptors)
        << "made in the shared table; in this process's only when asked for";

    // Installing selectors must leave the caller's last operation and error as they were.
    const uint32_t last_operation = Engine().last_operation;
    const int32_t last_error = Engine().last_error;
    const int32_t installed = zorx_install_selectors();
    EXPECT_GE(installed, 2) << "both of the region's selectors";
    EXPECT_EQ(zorx_install_selectors(), installed) << "entries already there count, and nothing more is live";
    EXPECT_EQ(Engine().last_operation, last_operation);
    EXPECT_EQ(Engine().last_error, last_error);
    ASSERT_TRUE(pagelode::DescriptorHolds(index, region, 65535));
    const uint32_t bytes = c.heap == HEAP_ID_TAGGED_PAGES ? c.count * 32 + c.header_bytes : c.count + c.header_bytes;
    // The second selector covers only the rest of the region, and a limit is the last valid
    // offset: 70004 bytes round up to 73728, which leaves 8192 and a limit of 8191.
    const uint32_t region_bytes = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    ASSERT_TRUE(pagelode::DescriptorHolds(index + 1, region + 65536, region_bytes - 65536 - 1));

    const auto selector = static_cast<uint16_t>(far_base >> 16);
    std::string near_read, far_read;
    for (uint32_t i = 0; i + 1 < sizeof kNear; ++i) {
      uint8_t byte = 0;
      ASSERT_TRUE(pagelode::ReadThroughSelector(selector, static_cast<uint16_t>(c.header_bytes + i), &byte));
      near_read += static_cast<char>(byte);
    }
    for (uint32_t i = 0; i + 1 < sizeof kFar; ++i) {
      uint8_t byte = 0;
      // Adding 8 moves to the next descriptor, as the index starts at bit 3 of a selector.
      ASSERT_TRUE(pagelode::ReadThroughSelector(static_cast<uint16_t>(selector + 8), static_cast<uint16_t>(10 + i),
                                                &byte));
      far_read += static_cast<char>(byte);
    }
    EXPECT_EQ(near_read, kNear);
    EXPECT_EQ(far_read, kFar);

    // The far base has offset 0, so adding the header's length gives the far address of the block
    // itself without a carry into the selector.
    test::PeerProcess reader(
        {ZOR_PEER_PATH, "expect-far-public", std::to_string(far_base + c.header_bytes), kNear});
    EXPECT_EQ(reader.Wait(), 0) << "another process: 2 when the selectors could not be installed there";
    EXPECT_NE(ZORFree(c.heap, p), 0);
  }
  EXPECT_TRUE(TakeReports().empty());
}

}  // namespace
}  // namespace zavozi95
