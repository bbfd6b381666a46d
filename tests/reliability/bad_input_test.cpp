// The bad-input matrix: every export against every class of bad argument,
// each with the result and error it must give, with validation on and, where
// the behaviour allows it, off. Every case runs in a process of its own on a
// world of heaps and channel blocks; afterwards every segment must be sound
// and every live block must hold its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "heap/engine_fixture.h"
#include "heap/format.h"
#include "support/peer_process.h"

namespace zavozi95 {
namespace {

// The world every case starts from.
struct World {
  int32_t heap = 0;         // heap 2: 4096-byte segments, GROW
  int32_t other = 0;        // heap 3
  int32_t big = 0;          // heap 4: 65280-byte segments
  // SetUp() creates three heaps and never assigns this field, so 7 must stay a number that none of
  // them receives.
  int32_t free_entry = 7;   // a number that holds no heap
  // SetUp() fills it with 0x42 and TearDown() reads it back. Cases with a wrong heap number still
  // pass this good block, so the heap number is the one bad argument.
  uint32_t block = 0;       // a live block of heap 2, 100 bytes
  uint32_t other_block = 0; // a live block of heap 3
  uint32_t freed = 0;       // a freed block of heap 2
  uint32_t bad_tag = 0;     // a block of heap 2 whose tag was overwritten
  uint32_t bad_next = 0;    // a block of heap 2 whose neighbour's tag was overwritten
  uint32_t pages = 0;       // a 32765 block
  uint32_t tagged = 0;      // a 32766 block
  uint32_t local = 0;       // a 32767 block
  uint32_t foreign = 0;     // a region of another process
  // A constant, unlike the addresses SetUp() fills in. The expectations depend on no heap segment
  // ever covering it.
  uint32_t no_mapping = 0x00001000;
  uint32_t handle = 0;      // a segment handle of heap 2 (not virtual)
};

// One row of the matrix. The call receives the world as a parameter because rows are built before
// any fixture has set one up.
struct Case {
  std::string name;
  std::function<uint32_t(World&)> call;
  // Signed returns are cast, so -1 is compared as 0xFFFFFFFF. Where a successful call would return
  // an address that cannot be known beforehand, the call reduces it to 1 or 0.
  uint32_t result;
  int32_t error;     // last_error afterwards
  bool validation;   // run with validation on (true) or off
};

// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs while gtest registers the tests, before any SetUp(). Anything that depends on the world has
// to be read inside a call, and expected heap numbers have to be written as constants.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Adds one row with validation on and, if both is true, a second with it off. The suffix keeps
  // the two names apart: "Free_Null" becomes Free_Null_Validating and Free_Null_NotValidating.
  // Leave both false where the behaviour without validation is not pinned down.
  auto add = [&](const std::string& name, std::function<uint32_t(World&)> call, uint32_t result, int32_t error,
                 bool both = false) {
    cases.push_back({name + "_Validating", call, result, error, true});
    if (both) cases.push_back({name + "_NotValidating", call, result, error, false});
  };
  const uint32_t kFail = 0;
  const uint32_t kMinus1 = static_cast<uint32_t>(-1);

  // Heap numbers of every class.
  struct HeapClass {
    const char* name;
    std::function<int32_t(World&)> heap;
  };
  const HeapClass heaps[] = {
      {"Negative", [](World&) { return -5; }},     {"Root", [](World&) { return 0; }},
      {"Buffer", [](World&) { return 1; }},        {"FreeEntry", [](World& w) { return w.free_entry; }},
      {"Thousand", [](World&) { return 1000; }},  {"ThirtyTwoThousand", [](World&) { return 32000; }},
      {"AboveChannels", [](World&) { return 32001; }}, {"IntMax", [](World&) { return INT32_MAX; }},
  };
  // The calls below capture h by copy, because the array is local and is gone by the time a test
  // runs them.
  for (const HeapClass& h : heaps) {
    const std::string n = h.name;
    // These two flags only decide which rows also run with validation off: allocation leaves out
    // Root and Buffer, destruction leaves out the numbers above 32000.
    const bool above = n == "AboveChannels" || n == "IntMax";
    const bool system = n == "Root" || n == "Buffer";
    add("Alloc_Heap" + n, [h](World& w) { return ZORAlloc(h.heap(w), 10); }, kFail,
        ZOR_ERR_BAD_HEAP_HANDLE, !system);
    add("Destroy_Heap" + n, [h](World& w) { return static_cast<uint32_t>(ZORDestroyHeap(h.heap(w))); }, kFail,
        ZOR_ERR_BAD_HEAP_HANDLE, !above);
    add("Free_Heap" + n, [h](World& w) { return static_cast<uint32_t>(ZORFree(h.heap(w), w.block)); }, kFail,
        ZOR_ERR_BAD_HEAP_HANDLE, true);
    add("ReAlloc_Heap" + n, [h](World& w) { return ZORReAlloc(h.heap(w), w.block, 20); }, kFail,
        ZOR_ERR_BAD_HEAP_HANDLE, true);
    add("Query_Heap" + n, [h](World& w) {
          uint32_t out = 0;
          return static_cast<uint32_t>(ZORQuery(h.heap(w), ZOR_QUERY_HEAP_SEGMENTS, &out)) | out;
        }, kFail, ZOR_ERR_BAD_HEAP_HANDLE, true);
    add("NextSegment_Heap" + n, [h](World& w) { return ZORNextSegment(h.heap(w), 1); }, kFail,
        above ? ZOR_ERR_BAD_HEAP_HANDLE : ZOR_ERR_BAD_HEAP_HANDLE);
    add("FlatToFar_Heap" + n, [h](World& w) { return ZORFlatToFar(h.heap(w), w.block); }, kFail,
        ZOR_ERR_BAD_HEAP_HANDLE, true);
    // The inner call converts a good block with its right heap, so the far address is valid and
    // only the outer heap number can be refused.
    add("FarToFlat_Heap" + n, [h](World& w) { return ZORFarToFlat(h.heap(w), ZORFlatToFar(w.heap, w.block)); },
        kFail, ZOR_ERR_BAD_HEAP_HANDLE, true);
  }

  // Addresses of every class, to every export that takes one.
  struct AddressClass {
    // One address can give a different error in each export, hence three columns: Null is
    // ZOR_ERR_NULL_POINTER when freed but ZOR_ERR_INVALID_POINTER when reallocated. The free_error
    // column also steers the flags computed in the loop below, so changing it changes other
    // expectations too.
    const char* name;
    std::function<uint32_t(World&)> address;
    int32_t free_error;     // ZORFree(heap 2, address)
    int32_t any_error;      // ZORFree(-1, address)
    int32_t realloc_error;  // ZORReAlloc(-1, address, 20)
  };
  const AddressClass addresses[] = {
      {"Null", [](World&) { return 0u; }, ZOR_ERR_NULL_POINTER, ZOR_ERR_NULL_POINTER, ZOR_ERR_INVALID_POINTER},
      {"NoMapping", [](World& w) { return w.no_mapping; }, ZOR_ERR_BAD_HEAP_HANDLE, ZOR_ERR_BAD_HEAP_HANDLE,
       ZOR_ERR_INVALID_POINTER},
      {"TopOfMemory", [](World&) { return 0xFFFFFFFCu; }, ZOR_ERR_BAD_HEAP_HANDLE, ZOR_ERR_BAD_HEAP_HANDLE,
       ZOR_ERR_INVALID_POINTER},
      // No block begins there: an invalid pointer, whatever the bytes there hold.
      {"Unaligned", [](World& w) { return w.block + 1; }, ZOR_ERR_INVALID_POINTER, ZOR_ERR_INVALID_POINTER,
       ZOR_ERR_INVALID_POINTER},
      {"Interior", [](World& w) { return w.block + 50; }, ZOR_ERR_INVALID_POINTER, ZOR_ERR_INVALID_POINTER,
       ZOR_ERR_INVALID_POINTER},
      {"OtherHeapsBlock", [](World& w) { return w.other_block; }, ZOR_ERR_BAD_HEAP_HANDLE, 0, 0},
      {"PageBlock", [](World& w) { return w.pages; }, ZOR_ERR_BAD_HEAP_HANDLE, ZOR_ERR_BAD_HEAP_HANDLE,
       ZOR_ERR_INVALID_POINTER},
      {"TaggedBlock", [](World& w) { return w.tagged; }, ZOR_ERR_BAD_HEAP_HANDLE, ZOR_ERR_BAD_HEAP_HANDLE,
       ZOR_ERR_INVALID_POINTER},
      {"LocalBlock", [](World& w) { return w.local; }, ZOR_ERR_BAD_HEAP_HANDLE, ZOR_ERR_BAD_HEAP_HANDLE,
       ZOR_ERR_INVALID_POINTER},
      {"OtherProcess", [](World& w) { return w.foreign; }, ZOR_ERR_BAD_HEAP_HANDLE, ZOR_ERR_BAD_HEAP_HANDLE,
       ZOR_ERR_INVALID_POINTER},
      {"Freed", [](World& w) { return w.freed; }, ZOR_ERR_INVALID_POINTER, ZOR_ERR_INVALID_POINTER,
       ZOR_ERR_INVALID_POINTER},
      {"CorruptedTag", [](World& w) { return w.bad_tag; }, ZOR_ERR_NODE_OVERWRITTEN, ZOR_ERR_NODE_OVERWRITTEN,
       ZOR_ERR_NODE_OVERWRITTEN},
      {"CorruptedNeighbour", [](World& w) { return w.bad_next; }, ZOR_ERR_NEXT_OVERWRITTEN,
       ZOR_ERR_NEXT_OVERWRITTEN, ZOR_ERR_NEXT_OVERWRITTEN},
  };
  for (const AddressClass& a : addresses) {
    const std::string n = a.name;
    // Freeing through heap 2 gives ZOR_ERR_BAD_HEAP_HANDLE both for an address in no heap segment
    // and for a block of heap 3. The second does lie in a segment, so it is excluded by name.
    const bool in_no_segment = a.free_error == ZOR_ERR_BAD_HEAP_HANDLE && n != "OtherHeapsBlock";
    // Null has an error of its own and needs adding by name. For Unaligned, Interior, Freed and
    // both corrupted classes this is false: their segment is found, though the block is bad.
    const bool nothing_found = n == "Null" || in_no_segment;
    add("Free_" + n, [a](World& w) { return static_cast<uint32_t>(ZORFree(w.heap, a.address(w))); }, kFail,
        a.free_error, nothing_found);
    // With -1 the call is not tied to heap 2, so a live block of heap 3 is no bad argument. The
    // zeros in its table row are therefore never used.
    if (n != "OtherHeapsBlock") {
      add("FreeAny_" + n, [a](World& w) { return static_cast<uint32_t>(ZORFree(-1, a.address(w))); }, kFail,
          a.any_error, nothing_found);
    }
    // A reallocation takes its new block before a damaged old one is refused;
    // an address in no segment, or a block that is free already, is refused
    // before anything is taken.
    const bool refused_before = a.realloc_error == ZOR_ERR_INVALID_POINTER;
    if (n != "OtherHeapsBlock") {
      // The corrupted classes expect success and an error together: CorruptedTag yields 1 while
      // last_error is ZOR_ERR_NODE_OVERWRITTEN. Freed is refused like the others but runs only
      // with validation on.
      add("ReAlloc_" + n, [a](World& w) { return ZORReAlloc(-1, a.address(w), 20) != 0 ? 1u : 0u; },
          refused_before ? kFail : 1u, a.realloc_error, refused_before && n != "Freed");
    }
    // These numbers rest on the order in which SetUp() creates its heaps. The lookups below answer
    // for the segment, not the block: Interior and Freed still give 2 without an error, and
    // OtherHeapsBlock gives 3 although ZORGetHandle is passed 2.
    const uint32_t owner = n == "OtherHeapsBlock" ? 3u : 2u;
    add("GetHandle_" + n, [a](World& w) { return ZORGetHandle(2, a.address(w)); },
        nothing_found ? kFail : owner, nothing_found ? ZOR_ERR_INVALID_POINTER : 0, true);
    // ZORFindHeap recognises these two channels. LocalBlock is left out on purpose: it expects 0
    // and ZOR_ERR_INVALID_POINTER, like an address that belongs nowhere.
    const bool channel = n == "PageBlock" || n == "TaggedBlock";
    add("FindHeap_" + n, [a](World& w) { return static_cast<uint32_t>(ZORFindHeap(-1, a.address(w))); },
        channel ? (n == "PageBlock" ? HEAP_ID_PAGES : HEAP_ID_TAGGED_PAGES) : nothing_found ? kFail : owner,
        nothing_found && !channel ? ZOR_ERR_INVALID_POINTER : 0, true);
    add("FlatToFar_" + n, [a](World& w) { return ZORFlatToFar(-1, a.address(w)) != 0 ? 1u : 0u; },
        nothing_found ? kFail : 1u, nothing_found ? (n == "Null" ? ZOR_ERR_NULL_POINTER : ZOR_ERR_BAD_HEAP_HANDLE) : 0,
        true);
    // Offers every address class to every channel except the one that owns it, where the free
    // would be valid. That is 13 classes times 3 channels less 3, so 36 pairs, each with
    // validation on and off.
    for (int32_t channel_heap : {HEAP_ID_PAGES, HEAP_ID_TAGGED_PAGES, HEAP_ID_LOCAL}) {
      const bool own = (channel_heap == HEAP_ID_PAGES && n == "PageBlock") ||
                       (channel_heap == HEAP_ID_TAGGED_PAGES && n == "TaggedBlock") ||
                       (channel_heap == HEAP_ID_LOCAL && n == "LocalBlock");
      if (own) continue;
      // Only the tagged channel records an error for a foreign address. The other two show the
      // refusal through the 0 result alone.
      const int32_t error = channel_heap == HEAP_ID_PAGES ? 0
                            : channel_heap == HEAP_ID_TAGGED_PAGES ? ZOR_ERR_BAD_HEAP_HANDLE
                                                                   : 0;
      add("Free" + std::to_string(channel_heap) + "_" + n,
          [a, channel_heap](World& w) { return static_cast<uint32_t>(ZORFree(channel_heap, a.address(w))); }, kFail,
          error, true);
    }
    add("ReAllocLocal_" + n, [a](World& w) { return ZORReAlloc(HEAP_ID_LOCAL, a.address(w), 20); }, kFail,
        n == "LocalBlock" ? 0 : ZOR_ERR_BAD_HEAP_HANDLE, true);
  }
  // The local block itself reallocates; the case above only checks the class.
  cases.erase(std::remove_if(cases.begin(), cases.end(), [](const Case& c) { return c.name.rfind("ReAllocLocal_LocalBlock", 0) == 0; }),
              cases.end());

  // Sizes.
  struct SizeCase {
    const char* name;
    uint32_t size;
    bool fits;
    int32_t error;
  };
  // The limits follow from the 65280-byte segments of w.big. A payload of 65276 leaves 4 bytes of
  // the segment and fits; 65277 is refused for lack of space even though the heap has
  // HEAP_ATTR_GROW; 65281 exceeds the segment itself and is refused as a size.
  const SizeCase sizes[] = {
      {"Zero", 0, false, ZOR_ERR_INVALID_SIZE},         {"One", 1, true, 0},
      {"Five", 5, true, 0},                               {"LargestPayload", 65276, true, 0},
      {"LargestPayloadAndOne", 65277, false, ZOR_ERR_OUT_OF_SPACE},
      {"AboveTheSegment", 65281, false, ZOR_ERR_INVALID_SIZE}, {"AllBits", 0xFFFFFFFFu, false, ZOR_ERR_INVALID_SIZE},
  };
  for (const SizeCase& s : sizes) {
    add(std::string("AllocSize_") + s.name, [s](World& w) { return ZORAlloc(w.big, s.size) != 0 ? 1u : 0u; },
        s.fits ? 1u : kFail, s.error);
    // w.block belongs to heap 2 but is reallocated through w.big, so sizes far beyond a 4096-byte
    // segment can succeed. On success the old block is given up, which TearDown() has to allow
    // for.
    add(std::string("ReAllocSize_") + s.name,
        [s](World& w) { return ZORReAlloc(w.big, w.block, s.size) != 0 ? 1u : 0u; }, s.fits ? 1u : kFail,
        s.fits ? 0 : s.error);
  }
  add("CreateHeap_SizeZero", [](World&) { return static_cast<uint32_t>(ZORCreateHeap(0, 0)); }, kMinus1,
      ZOR_ERR_INVALID_SIZE, true);
  add("CreateHeap_SizeTooLarge", [](World&) { return static_cast<uint32_t>(ZORCreateHeap(65535, 0)); }, kMinus1,
      ZOR_ERR_MEMORY, true);
  add("PagesSize_AllBits", [](World&) { return ZORAlloc(HEAP_ID_PAGES, 0xFFFFFFFFu); }, kFail, ZOR_ERR_MEMORY, true);
  add("TaggedSize_AllBits", [](World&) { return ZORAlloc(HEAP_ID_TAGGED_PAGES, 0xFFFFFFFFu); }, kFail,
      ZOR_ERR_MEMORY, true);
  add("LocalSize_AllBits", [](World&) { return ZORAlloc(HEAP_ID_LOCAL, 0xFFFFFFFFu); }, kFail, ZOR_ERR_MEMORY, true);

  // Handles, records and cells.
  add("SegmentInfo_NullRecord", [](World& w) {
        // The test body turns validation on before the call, so the call itself must switch it off
        // to reach the null check behind it. The body turns it on again afterwards.
        ZORSetOption(ZOR_OPTION_VALIDATION, 0);
        return static_cast<uint32_t>(ZORGetSegmentInfo(w.handle, nullptr));
      }, kFail, ZOR_ERR_NULL_POINTER);
  // A handle holds the heap number in its upper 16 bits, as SetUp() builds it. 0x03E80004
  // therefore names heap 1000, which does not exist. The test names show these values in decimal.
  // A refused lock returns -1, a refused reset 0.
  for (uint32_t handle : {0u, 0x12345678u, 0xFFFFFFFFu, 0x03E80004u}) {
    add("Lock_Handle" + std::to_string(handle), [handle](World&) { return static_cast<uint32_t>(ZORLockSegment(handle)); },
        kMinus1, ZOR_ERR_BAD_HEAP_HANDLE, true);
    add("Reset_Handle" + std::to_string(handle), [handle](World&) { return static_cast<uint32_t>(ZORResetSegment(handle)); },
        kFail, ZOR_ERR_BAD_HEAP_HANDLE, true);
  }
  // The handle is genuine, so the call gets past the handle check and is refused only because heap
  // 2 is not virtual.
  add("NotVirtual_Lock", [](World& w) { return static_cast<uint32_t>(ZORLockSegment(w.handle)); }, kMinus1,
      ZOR_ERR_NOT_VIRTUAL);
  // From here to the overlong module name, a refusal shows only in the 0 result; last_error must
  // stay 0.
  add("Query_NullRecord", [](World& w) { return static_cast<uint32_t>(ZORQuery(w.heap, ZOR_QUERY_HEAP_SEGMENTS, nullptr)); },
      kFail, 0, true);
  add("GetLastError_NullRecord", [](World&) { return static_cast<uint32_t>(ZORGetLastError(nullptr)); }, kFail, 0, true);
  add("SetHandler_NullCell", [](World&) { return static_cast<uint32_t>(ZORSetHandler(1, 1, nullptr)); }, kFail, 0, true);
  add("MessageModule_Null", [](World&) { return static_cast<uint32_t>(ZORSetMessageModule(nullptr)); }, kFail, 0, true);
  add("MessageModule_TooLong", [](World&) {
        const std::string name(5000, 'x');
        return static_cast<uint32_t>(ZORSetMessageModule(name.c_str()));
      }, kFail, 0, true);
  // The block is a live one, so the refusal can only come from the first argument, which is -1 in
  // the other ZORFindHeap cases.
  add("FindHeap_FirstArgument", [](World& w) { return static_cast<uint32_t>(ZORFindHeap(3, w.block)); }, kFail,
      ZOR_ERR_BAD_ARGUMENT, true);
  add("FarToFlat_SelectorZero", [](World&) { return ZORFarToFlat(-1, 0x00001234u); }, kFail,
      ZOR_ERR_BAD_HEAP_HANDLE, true);
  add("FarToFlat_NoSegment", [](World&) { return ZORFarToFlat(-1, 0xFFFF0004u); }, kFail,
      ZOR_ERR_BAD_HEAP_HANDLE, true);
  return cases;
}

class BadInput : public test::EngineFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The creation order matters: Cases() expects the numbers 2 and 3 for the first two heaps.
    w_.heap = Create(4096, HEAP_ATTR_GROW);
    w_.other = Create(4096, HEAP_ATTR_GROW);
    w_.big = Create(65280, HEAP_ATTR_GROW);
    w_.block = ZORAlloc(w_.heap, 100);
    memset(BytesAt(w_.block), 0x42, 100);
    w_.freed = ZORAlloc(w_.heap, 30);
    ZORAlloc(w_.heap, 30);  // keeps the freed block from merging
    ZORFree(w_.heap, w_.freed);
    // The 30-byte hole is too small for 40 bytes, so w_.freed stays free. These three blocks must
    // lie one after another, since TearDown() finds the last as the neighbour of bad_next.
    w_.bad_tag = ZORAlloc(w_.heap, 40);
    w_.bad_next = ZORAlloc(w_.heap, 40);
    const uint32_t behind = ZORAlloc(w_.heap, 40);
    // Tags are overwritten only after the last allocation from heap 2, so building the world never
    // runs into the damage.
    SetBlockTag(BlockOfPayload(w_.bad_tag), 0x42);
    SetBlockTag(BlockOfPayload(behind), 0x11);
    w_.other_block = ZORAlloc(w_.other, 100);
    w_.pages = ZORAlloc(HEAP_ID_PAGES, 100);
    w_.tagged = ZORAlloc(HEAP_ID_TAGGED_PAGES, 4);
    w_.local = ZORAlloc(HEAP_ID_LOCAL, 100);
    // Heap number in the upper half, low 16 bits of the first segment in the lower: heap 2 gives a
    // value of the form 0x0002xxxx.
    w_.handle = (static_cast<uint32_t>(w_.heap) << 16) | (FirstSegment(w_.heap) & 0xFFFF);
    // Reading the peer's line waits until it has reported its address, so foreign is known before
    // any case runs.
    holder_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{ZOR_PEER_PATH, "hold", "1", "4096"});
    w_.foreign = static_cast<uint32_t>(std::stoul(holder_->ReadLine())) + 4;
    TakeReports();
  }
  void TearDown() override {
    // The damaged blocks are mended so that the structure check sees the rest.
    SetBlockTag(BlockOfPayload(w_.bad_tag), 0x00);
    // The neighbour's address is not kept in the world, so it is reached again through bad_next.
    // Both repairs must come before the base TearDown().
    SetBlockTag(BlockAfter(BlockOfPayload(w_.bad_next)), 0x00);
    EngineFixture::TearDown();
    // Successful ReAllocSize cases end here, as the old block no longer has to hold its bytes.
    if (!BlockIsUsed(BlockOfPayload(w_.block))) return;  // a case moved it away
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(BytesAt(w_.block)[i], 0x42) << "a live block changed";
  }

  World w_;
  // A member rather than a local of SetUp(), so that the peer object outlives the call under test.
  std::unique_ptr<test::PeerProcess> holder_;
};

// Validation is set only now, so the world is built the same way for both kinds of row. It is back
// on before TearDown() checks the structure. The checks are EXPECT, not ASSERT, so a mismatch
// still reaches that last line.
TEST_P(BadInput, GivesItsResultAndErrorAndTouchesNothingElse) {
  const Case& c = GetParam();
  Engine().opt_validation = c.validation ? 1 : 0;
  const uint32_t result = c.call(w_);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Engine().last_error, c.error);
  TakeReports();
  Engine().opt_validation = 1;
}

// Case names become test names, so each must be unique and use only letters, digits and
// underscores; that is why classes are spelled out, such as Negative instead of -5.
INSTANTIATE_TEST_SUITE_P(Matrix, BadInput, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zavozi95
