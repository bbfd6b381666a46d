// Whose memory is whose is decided by what each process knows and by the
// kernel's holds, never by a shared word alone: a peer of the same user
// forges slot and record generations, page-map bits and the search hint,
// and the honest processes' ordinary calls, the automatic sweep and an
// explicit reclamation leave every live block of every living process as it
// was, byte for byte. The object's size is the arena's for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pagelode/arena_layout.h"
#include "pagelode/device.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/arena_words.h"
#include "support/peer_process.h"
#include "support/stderr_capture.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

using pagelode::RegionRecord;
using test::PeerProcess;

// The pokes, expected sizes and page arithmetic below count in this unit, while the requests to
// the library and to the peers are in bytes.
constexpr uint32_t kPage = 4096;
// Long enough that a forgery can clear pages 4 to 11 of a peer's region and leave the pages on
// both sides of the gap marked.
constexpr uint32_t kPeerRegionPages = 15;
constexpr uint8_t kPeerPattern = 0x5A;  // what the peer's hold mode writes

// Reading stops at the first word that is not a number, so an error text or an empty line from a
// peer gives a short or empty list. The callers therefore check the size before they use an
// element.
std::vector<uint32_t> Numbers(const std::string& line) {
  std::vector<uint32_t> numbers;
  std::istringstream in(line);
  for (uint64_t n; in >> n;) numbers.push_back(static_cast<uint32_t>(n));
  return numbers;
}

// A block and the byte it was filled with; a base of 0 stands for a reservation that failed.
struct Painted {
  uint32_t base;
  uint32_t bytes;
  uint8_t pattern;
};

// The first byte of the block that differs from its paint, or "" when none.
std::string Spoilt(const Painted& p) {
  const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(p.base));
  for (uint32_t i = 0; i < p.bytes; ++i) {
    if (bytes[i] != p.pattern) {
      std::ostringstream out;
      out << "the block at 0x" << std::hex << p.base << " changed at +0x" << i;
      return out.str();
    }
  }
  return "";
}

// Both ranges are half open, so neighbours do not overlap: 0x1000 bytes at 0x1000 and a block at
// 0x2000 fail the second comparison. The sums stay within 32 bits because an arena ends below 4
// GiB.
bool Overlap(const Painted& a, const Painted& b) {
  return a.base < b.base + b.bytes && b.base < a.base + a.bytes;
}

// On failure nothing is painted and the base is 0, which callers must check. The base returned
// also serves below as the start by which a region's record is found.
Painted AllocatePainted(uint32_t bytes, uint8_t pattern) {
  uint32_t region = 0, base = 0, far_base = 0;
  if (AllocateRegion(bytes, &region, &base, 2, &far_base) != 1) return Painted{0, bytes, pattern};
  memset(FlatToPointer(base), pattern, bytes);
  return Painted{base, bytes, pattern};
}

// Each call describes the arena anew, so a check that compares several fields must take them from
// one saved view, not from repeated calls.
pagelode::ArenaView View() {
  pagelode::ArenaView v;
  pagelode::DescribeArena(&v);
  return v;
}

// A record stores its slot one above the index: a stored 1 means owners[0]. Callers that index
// owners with the result must ask about a region that is still listed, since an unknown one gives
// kOwnerSlots.
uint32_t SlotOf(uint32_t region) {
  for (const auto& r : View().regions) {
    if (r.start == region) return r.owner_slot - 1;
  }
  return pagelode::kOwnerSlots;
}

// The words a peer writes, given this process's first region and the
// peer's first region (of 15 pages).
struct Forgery {
  const char* name;
  // A function and not a ready list, because the addresses and present values exist only once both
  // processes hold their regions.
  std::vector<test::Poke> (*pokes)(uint32_t mine, uint32_t theirs);
};

void PrintTo(const Forgery& f, std::ostream* os) { *os << f.name; }

// The owner is looked up through the region's record, so this must be computed before a poke
// changes that record.
uint32_t SlotGenerationWord(uint32_t region) {
  return PointerToFlat(&test::OpenedArena().owners[SlotOf(region)].generation);
}

uint32_t WordOf(uint32_t flat) { return *static_cast<const uint32_t*>(FlatToPointer(flat)); }

// The page-map words over `count` pages from `first_page`, with those
// pages' bits cleared.
std::vector<test::Poke> ClearedPageBits(uint32_t first_page, uint32_t count) {
  pagelode::Arena& a = test::OpenedArena();
  std::vector<test::Poke> pokes;
  // The count must be at least 1. For 8 pages from page 28 the words are 28 / 32 = 0 and 35 / 32 =
  // 1.
  const uint32_t first_word = first_page / 32, last_word = (first_page + count - 1) / 32;
  for (uint32_t w = first_word; w <= last_word; ++w) {
    uint32_t value = 0;
    // A poke replaces a whole word, so the present value is read first and the bits of
    // neighbouring pages are carried over unchanged.
    memcpy(&value, reinterpret_cast<const uint8_t*>(a.bitmap) + 4 * w, 4);
    // The range is cut to the word in hand: for pages 28 to 35, word 0 loses bits 28 to 31 and
    // word 1 loses bits 0 to 3.
    for (uint32_t p = std::max(first_page, w * 32); p < std::min(first_page + count, w * 32 + 32); ++p) {
      value &= ~(1u << (p % 32));
    }
    pokes.push_back({PointerToFlat(a.bitmap) + 4 * w, value});
  }
  return pokes;
}

// Pages are numbered from the arena's base, tables included: an address 0x5000 above the base is
// page 5. An address below the base would wrap.
uint32_t PageOf(uint32_t address) { return (address - test::OpenedArena().base) / kPage; }

// Each name becomes part of a test's name, so it must be unique and hold only letters and digits.
const Forgery kForgeries[] = {
    {"OwnRecordGenerationRaised",
     [](uint32_t mine, uint32_t) {
       // Adding one to the value read now makes the forged word differ from the true one, whatever
       // that is.
       const uint32_t word = test::RecordWord(mine, offsetof(RegionRecord, owner_generation));
       return std::vector<test::Poke>{{word, WordOf(word) + 1}};
     }},
    {"PeerRecordGenerationZero",
     [](uint32_t, uint32_t theirs) {
       return std::vector<test::Poke>{{test::RecordWord(theirs, offsetof(RegionRecord, owner_generation)), 0}};
     }},
    {"PeerSlotGenerationRaised",
     [](uint32_t, uint32_t theirs) {
       return std::vector<test::Poke>{{SlotGenerationWord(theirs), WordOf(SlotGenerationWord(theirs)) + 1}};
     }},
    {"PeerSlotMarkedFree",
     [](uint32_t, uint32_t theirs) {
       return std::vector<test::Poke>{
           {PointerToFlat(&test::OpenedArena().owners[SlotOf(theirs)].in_use), 0}};
     }},
    {"PeerRecordNamesAFreeSlot",
     [](uint32_t, uint32_t theirs) {
       // By the one-above rule this names owners[999], not the slot the peer holds.
       return std::vector<test::Poke>{{test::RecordWord(theirs, offsetof(RegionRecord, owner_slot)), 1000}};
     }},
    {"OwnSlotGenerationRaised",
     [](uint32_t mine, uint32_t) {
       return std::vector<test::Poke>{{SlotGenerationWord(mine), WordOf(SlotGenerationWord(mine)) + 1}};
     }},
    {"PeerPageMapClearedAndHintZero",
     [](uint32_t, uint32_t theirs) {
       // The gap of 8 pages has room for the 2-page reservations that follow, so a search that
       // believed the map alone could land inside the peer's region.
       std::vector<test::Poke> pokes = ClearedPageBits(PageOf(theirs) + 4, 8);
       pokes.push_back({test::HeaderWord(offsetof(pagelode::ArenaHeader, search_hint)), 0});
       return pokes;
     }},
    {"OwnPageMapClearedAndHintZero",
     [](uint32_t mine, uint32_t) {
       // The first of this process's regions is 4 pages long, so all of its data pages look free.
       std::vector<test::Poke> pokes = ClearedPageBits(PageOf(mine), 4);
       pokes.push_back({test::HeaderWord(offsetof(pagelode::ArenaHeader, search_hint)), 0});
       return pokes;
     }},
    {"OwnRecordCleared",
     [](uint32_t mine, uint32_t) {
       // The shared record no longer tells the region's size, yet the test still expects its owner
       // to free it.
       return std::vector<test::Poke>{{test::RecordWord(mine, offsetof(RegionRecord, pages)), 0}};
     }},
};

class ForgedOwnership : public ::testing::TestWithParam<Forgery> {
 protected:
  test::TestArena arena_;
};

TEST_P(ForgedOwnership, EveryLiveBlockOfEveryLivingProcessStaysIntact) {
  std::vector<Painted> mine;
  // Regions of 4, 8 and 12 pages, painted 0x10 to 0x12. The forgeries are aimed at the first one.
  for (uint8_t i = 0; i < 3; ++i) {
    mine.push_back(AllocatePainted((i + 1) * 4 * kPage, static_cast<uint8_t>(0x10 + i)));
    ASSERT_NE(mine.back().base, 0u);
  }
  // The peer has to stay alive to the end: its regions count as a living owner's only while it
  // runs.
  PeerProcess peer({ZOR_PEER_PATH, "hold", "2", std::to_string(kPeerRegionPages * kPage)});
  std::vector<Painted> theirs;
  for (const uint32_t base : Numbers(peer.ReadLine(10000))) theirs.push_back({base, kPeerRegionPages * kPage, kPeerPattern});
  ASSERT_EQ(theirs.size(), 2u);
  test::Canaries canaries(test::OpenedArena());
  ASSERT_TRUE(canaries.placed());

  ASSERT_TRUE(test::PokeFromPeer(GetParam().pokes(mine[0].base, theirs[0].base)));
  // An owner that ends without freeing sets off the automatic sweep at the
  // next reservation.
  PeerProcess quitter({ZOR_PEER_PATH, "hold-quit", "1", "4096"});
  ASSERT_EQ(Numbers(quitter.ReadLine(10000)).size(), 1u);
  // The quitter must be gone before the first reservation below, or there would be no dead owner
  // to sweep.
  ASSERT_EQ(quitter.Wait(10000), 0);

  test::StderrCapture capture;
  std::vector<Painted> fresh;
  // The paints 0xA0 to 0xA7 differ from each other and from those of the older blocks, so a
  // reservation laid over one of them shows up as a changed byte.
  for (uint8_t i = 0; i < 8; ++i) {
    fresh.push_back(AllocatePainted(2 * kPage, static_cast<uint8_t>(0xA0 + i)));
    ASSERT_NE(fresh.back().base, 0u) << "reservation " << int{i} << ": " << pagelode::DeviceFailure();
  }
  PeerProcess reclaimer({ZOR_PEER_PATH, "reclaim"});
  reclaimer.ReadLine(10000);
  EXPECT_EQ(reclaimer.Wait(10000), 0);
  PeerProcess other({ZOR_PEER_PATH, "hold", "4", "8192"});
  const std::vector<uint32_t> others = Numbers(other.ReadLine(10000));
  ASSERT_EQ(others.size(), 4u) << "another process is served too";
  capture.Finish();

  std::vector<Painted> live = mine;
  live.insert(live.end(), theirs.begin(), theirs.end());
  live.insert(live.end(), fresh.begin(), fresh.end());
  for (const uint32_t base : others) live.push_back({base, 8192, kPeerPattern});
  // Blocks of the two holding peers carry the same paint, so bytes alone would not reveal one laid
  // over the other; comparing the ranges of each pair does.
  for (size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(Spoilt(live[i]), "");
    for (size_t j = i + 1; j < live.size(); ++j) {
      EXPECT_FALSE(Overlap(live[i], live[j])) << std::hex << live[i].base << " and " << live[j].base;
    }
  }
  for (const Painted& p : mine) EXPECT_EQ(FreePages(p.base), 1) << "its owner frees it: " << pagelode::DeviceFailure();
  for (const Painted& p : theirs) EXPECT_EQ(FreePages(p.base), 0) << "a living peer's region is not this process's to free";
  const pagelode::ArenaView v = View();
  uint32_t recorded = 0;
  for (const auto& r : v.regions) recorded += r.pages;
  EXPECT_EQ(v.pages_in_use, recorded) << "the count agrees with the records";
  for (const Painted& p : theirs) {
    // A region missing from the view fails here just as one listed with a dead owner does.
    bool listed_alive = false;
    for (const auto& r : v.regions) listed_alive |= r.start == p.base && r.owner_alive;
    EXPECT_TRUE(listed_alive) << "the peer's region at 0x" << std::hex << p.base << " is listed as a running owner's";
  }
  // Looked at a second time because the refused frees above must not have touched the bytes
  // either.
  for (const Painted& p : theirs) EXPECT_EQ(Spoilt(p), "");
  EXPECT_EQ(canaries.Damage(), "");
}

INSTANTIATE_TEST_SUITE_P(Words, ForgedOwnership, ::testing::ValuesIn(kForgeries),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer's forged words are told once, as damage put right, and the
// request goes on.
TEST(ForgedOwnershipTold, APageMapClearedOverALiveRegionIsToldOnceAndSetAgain) {
  test::TestArena arena;
  PeerProcess peer({ZOR_PEER_PATH, "hold", "1", std::to_string(kPeerRegionPages * kPage)});
  const std::vector<uint32_t> theirs = Numbers(peer.ReadLine(10000));
  ASSERT_EQ(theirs.size(), 1u);
  std::vector<test::Poke> pokes = ClearedPageBits(PageOf(theirs[0]) + 4, 8);
  pokes.push_back({test::HeaderWord(offsetof(pagelode::ArenaHeader, search_hint)), 0});
  ASSERT_TRUE(test::PokeFromPeer(pokes));
  test::StderrCapture capture;
  const uint32_t first = ZORAlloc(HEAP_ID_PAGES, 100);
  // A second request shows that the damage was put right by the first: another message would be
  // found by the search after the first one.
  const uint32_t second = ZORAlloc(HEAP_ID_PAGES, 100);
  const std::string told = capture.Finish();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  const size_t line = told.find("[pagelode] the arena " + arena.name() + " was damaged: the page map marked pages");
  EXPECT_NE(line, std::string::npos) << told;
  EXPECT_EQ(told.find("[pagelode]", line + 1), std::string::npos) << "told once: " << told;
  const pagelode::ArenaView v = View();
  uint32_t footprints = 0;
  // A region takes one page more in the map than its record counts, so the peer's 15 pages account
  // for 16.
  for (const auto& r : v.regions) footprints += r.pages + 1;
  EXPECT_EQ(v.page_count - v.first_data_page - v.free_pages, footprints) << "the page map holds every region again";
  for (const ZORFlat block : {first, second}) {
    // A block must start beyond the peer's 15 pages and the extra one, or end, as a whole page, at
    // or before the region's start.
    EXPECT_TRUE(block >= theirs[0] + (kPeerRegionPages + 1) * kPage || block + 4096 <= theirs[0])
        << std::hex << block << " lies in the peer's region at " << theirs[0];
  }
}

// A record of a living owner that a peer raised over the next region is
// refused by every walk, and its owner, which knows its true size, puts it
// right at its next request: the view lists the region and the count agrees.
TEST(DamagedOwnRecord, IsMendedByItsOwnerAtItsNextRequest) {
  test::TestArena arena;
  const Painted mine = AllocatePainted(4 * kPage, 0x21);
  ASSERT_NE(mine.base, 0u);
  PeerProcess bystander({ZOR_PEER_PATH, "hold", "1", "8192"});
  const std::vector<uint32_t> theirs = Numbers(bystander.ReadLine(10000));
  ASSERT_EQ(theirs.size(), 1u);
  // The region has 4 pages; a length of 4000 runs over the bystander's region if that lies behind
  // it.
  ASSERT_TRUE(test::PokeFromPeer(test::RecordWord(mine.base, offsetof(RegionRecord, pages)), 4000));
  PeerProcess reclaimer({ZOR_PEER_PATH, "reclaim"});
  EXPECT_EQ(reclaimer.ReadLine(10000), "0 0") << "nothing is reclaimed over the damage";
  EXPECT_EQ(reclaimer.Wait(10000), 0);
  const auto listed = [&] {
    for (const auto& r : View().regions) {
      if (r.start == mine.base) return r.pages;
    }
    // Zero means not listed. The suffix is needed, as both returns must have the same type for the
    // lambda's result to be deduced.
    return 0u;
  };
  EXPECT_EQ(listed(), 0u) << "the damaged record is not followed";

  const Painted next = AllocatePainted(kPage, 0x22);
  ASSERT_NE(next.base, 0u);
  // The reservation succeeded, yet the text is set: it also carries damage that was mended on the
  // way.
  EXPECT_NE(pagelode::DeviceFailure().find("its owner put it back to 4 pages"), std::string::npos)
      << pagelode::DeviceFailure();
  EXPECT_EQ(listed(), 4u);
  const pagelode::ArenaView v = View();
  uint32_t recorded = 0;
  for (const auto& r : v.regions) recorded += r.pages;
  EXPECT_EQ(v.pages_in_use, recorded);
  EXPECT_EQ(Spoilt(mine), "");
  EXPECT_EQ(Spoilt({theirs[0], 8192, kPeerPattern}), "");
}

// The object is cut back to its tables, or grown, by a peer: every request
// that touches it fails with a cause naming the size, and the library never
// sizes it again.
class ResizedObject : public ::testing::TestWithParam<bool> {};

TEST_P(ResizedObject, EveryRequestFailsWithTheCauseAndTheSizeStays) {
  test::TestArena arena;
  // Allocating first opens the arena here, so its size and tables are known before the peer
  // resizes the object.
  const ZORFlat block = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(block, 0u);
  pagelode::Arena& a = test::OpenedArena();
  // Cut exactly where the data pages begin, the tables stay backed and can still be read, while
  // touching a data page would raise SIGBUS. The other case adds 16 pages, 65536 bytes.
  const uint64_t resized = GetParam() ? uint64_t{a.tables.first_data_page} * kPage : uint64_t{a.size} + 16 * kPage;
  PeerProcess cutter({ZOR_PEER_PATH, "truncate", std::to_string(resized)});
  ASSERT_EQ(cutter.ReadLine(10000), "sized");
  ASSERT_EQ(cutter.Wait(10000), 0);

  test::StderrCapture capture;
  EXPECT_EQ(ZORAlloc(HEAP_ID_PAGES, 5000), 0u) << "a page block needs the object";
  const std::string told = capture.Finish();
  const std::string cause = "object is " + std::to_string(resized) + " bytes where it was made with " +
                            std::to_string(a.size);
  EXPECT_NE(told.find("[pagelode] "), std::string::npos) << told;
  EXPECT_NE(told.find(cause), std::string::npos) << told;
  // The mask rounds the block down to its page: 0x20005010 becomes 0x20005000.
  EXPECT_EQ(FreePages(block & ~(kPage - 1)), 0) << "nor is a free's hole punched";
  uint32_t region = 0, base = 0, far_base = 0;
  EXPECT_EQ(AllocateRegion(8192, &region, &base, 2, &far_base), 0);
  struct stat st;
  ASSERT_EQ(stat(arena.path().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), resized) << "never grown, never shrunk by the library";
  EXPECT_EQ(View().object_bytes, resized) << "the view tells the object's size";
  PeerProcess fresh({ZOR_PEER_PATH, "open"});
  // Only the part up to the object's present size is compared, without the size it was made with.
  EXPECT_NE(fresh.ReadLine(10000).find(cause.substr(0, cause.find(" where"))), std::string::npos)
      << "a fresh process is refused, with the cause";
  EXPECT_EQ(fresh.Wait(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(How, ResizedObject, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CutToItsTables" : "Grown"; });

}  // namespace
}  // namespace zavozi95
