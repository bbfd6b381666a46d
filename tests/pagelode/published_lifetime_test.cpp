// How long published data lives: a process that found a name holds its
// publisher's heaps and page blocks (those made after the find too) while it
// lives or until it releases the name; a name published as kept holds them
// after its publisher ended until any process withdraws it. Afterwards the
// dead-owner reclamation gives them back. A peer that forges the words
// behind either keeps at most memory no running process owns, and never
// reaches a running process's memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pagelode/arena_layout.h"
#include "pagelode/device.h"
#include "pages/device_channel.h"
#include "platform/address.h"
#include "support/peer_process.h"
#include "support/published_list.h"
#include "support/test_arena.h"
#include "zavozi95.h"

#if !defined(_WIN32)
#include "support/arena_words.h"
#endif

namespace zavozi95 {
namespace {

using test::PeerProcess;
using test::PublishedList;

constexpr uint32_t kBlocks = 6;  // blocks the producer paints before it publishes, and again after the go

pagelode::ArenaView View() {
  pagelode::ArenaView v;
  pagelode::DescribeArena(&v);
  return v;
}

// The owner slot (index + 1) of the region that holds `address`; 0 when none.
uint32_t SlotHolding(uint32_t address) {
  for (const auto& r : View().regions) {
    if (address >= r.start && address < r.start + r.pages * 4096) return r.owner_slot;
  }
  return 0;
}

// By pid: once they are given back, a slot is taken again by another process.
uint32_t RegionsOf(const PeerProcess& owner) {
  uint32_t n = 0;
  for (const auto& r : View().regions) n += r.owner.pid == owner.pid() ? 1 : 0;
  return n;
}

// What a reader finds under the list: "" when every listed block holds its
// paint, else the first that does not.
std::string ListSpoilt(uint32_t list_address, uint32_t expected_count) {
  const auto* list = static_cast<const PublishedList*>(FlatToPointer(list_address));
  if (list->count != expected_count) return "the list holds " + std::to_string(list->count) + " blocks";
  for (uint32_t i = 0; i < list->count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(list->blocks[i]));
    for (uint32_t k = 0; k < test::kListedBlockBytes; ++k) {
      if (bytes[k] != test::PaintOf(i)) {
        std::ostringstream out;
        out << "block " << i << " at 0x" << std::hex << list->blocks[i] << " changed at +0x" << k;
        return out.str();
      }
    }
  }
  return "";
}

// A reservation of another process (this one may serve its own from the
// regions it keeps), whose sweep gives back what ended owners left.
void AnotherProcessRequests() {
  PeerProcess quitter({ZOR_PEER_PATH, "hold-quit", "1", "4096"});
  EXPECT_NE(quitter.ReadLine(10000), "");
  EXPECT_EQ(quitter.Wait(10000), 0);
}

// Everything that gives regions of ended owners back: the sweep of a
// reservation after an owner ended, an explicit reclamation in another
// process, and a new process that makes heaps of the same numbers and
// blocks in them.
void EveryReclamationRuns() {
  AnotherProcessRequests();
  const ZORFlat block = ZORAlloc(HEAP_ID_PAGES, 5000);
  ASSERT_NE(block, 0u) << pagelode::DeviceFailure();
  PeerProcess reclaimer({ZOR_PEER_PATH, "reclaim"});
  reclaimer.ReadLine(10000);
  EXPECT_EQ(reclaimer.Wait(10000), 0);
  PeerProcess heaps({ZOR_PEER_PATH, "produce-exit", "bystander", "0", "12"});
  EXPECT_NE(heaps.ReadLine(10000), "");
  EXPECT_EQ(heaps.Wait(10000), 0);
  EXPECT_EQ(ZORFree(HEAP_ID_PAGES, block), 1);
  pagelode::ReclaimRegionsOfDeadProcesses();
}

TEST(ReaderHolds, AProducerKilledWhileReadersReadLeavesThemItsLastState) {
  test::TestArena arena;
  PeerProcess producer({ZOR_PEER_PATH, "produce", "index", "0", std::to_string(kBlocks)});
  const uint32_t list = static_cast<uint32_t>(std::stoul("0" + producer.ReadLine(10000)));
  ASSERT_NE(list, 0u);
  ASSERT_EQ(zorx_find("index"), list);
  PeerProcess reader({ZOR_PEER_PATH, "find", "index"});
  ASSERT_EQ(reader.ReadLine(10000), std::to_string(list));
  // The heap grows after both finds: new segments of the same maker.
  __atomic_store_n(&static_cast<PublishedList*>(FlatToPointer(list))->go, 1u, __ATOMIC_RELEASE);
  ASSERT_EQ(producer.ReadLine(10000), "grown");
  const uint32_t slot = SlotHolding(list);
  ASSERT_NE(slot, 0u);
  const uint32_t regions = RegionsOf(producer);
  ASSERT_GT(regions, kBlocks) << "the heap spans many regions";

  producer.Kill();
  producer.Wait(10000);
  EveryReclamationRuns();
  EXPECT_EQ(ListSpoilt(list, 2 * kBlocks), "");
  EXPECT_EQ(RegionsOf(producer), regions) << "every region of the maker stays, those made after the find too";
  for (const auto& r : View().regions) {
    if (r.owner_slot != slot) continue;
    EXPECT_FALSE(r.owner_alive);
    EXPECT_TRUE(r.held);
  }
  // Read-only: the maker's heaps are no process's to free in.
  const auto* listed = static_cast<const PublishedList*>(FlatToPointer(list));
  EXPECT_EQ(ZORFree(-1, listed->blocks[0]), 0);
  EXPECT_EQ(FreePages(list & ~4095u), 0);
  EXPECT_EQ(zorx_find("index"), 0u) << "a name that was not kept goes with its maker";

  // This process lets go; the other reader still holds everything.
  EXPECT_EQ(zorx_release("index"), ZORX_DONE);
  EXPECT_EQ(zorx_release("index"), ZORX_NOT_FOUND);
  EveryReclamationRuns();
  EXPECT_EQ(ListSpoilt(list, 2 * kBlocks), "");
  EXPECT_EQ(RegionsOf(producer), regions);

  // The last holder ends: the next request gives everything back.
  reader.Kill();
  reader.Wait(10000);
  AnotherProcessRequests();
  EXPECT_EQ(RegionsOf(producer), 0u);
}

TEST(KeptNames, AreReadByLaterProcessesAfterTheMakerEndedAndGoOnceWithdrawn) {
  test::TestArena arena;
  // The arena itself must outlive the maker: on Win32 it goes with the last
  // process that maps it.
  const ZORFlat mine = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(mine, 0u);
  PeerProcess maker({ZOR_PEER_PATH, "produce-exit", "results", "1", std::to_string(kBlocks)});
  const uint32_t list = static_cast<uint32_t>(std::stoul("0" + maker.ReadLine(10000)));
  ASSERT_NE(list, 0u);
  ASSERT_EQ(maker.Wait(10000), 0);
  const uint32_t slot = SlotHolding(list);
  ASSERT_NE(slot, 0u);
  const uint32_t regions = RegionsOf(maker);
  EveryReclamationRuns();
  EXPECT_EQ(RegionsOf(maker), regions) << "a kept name holds its maker's regions";

  PeerProcess later({ZOR_PEER_PATH, "find", "results"});
  EXPECT_EQ(later.ReadLine(10000), std::to_string(list)) << "a process started after the maker ended finds it";
  later.Kill();
  later.Wait(10000);
  ASSERT_EQ(zorx_find("results"), list);
  EXPECT_EQ(ListSpoilt(list, kBlocks), "");
  EXPECT_EQ(zorx_publish("results", mine), ZORX_NAME_TAKEN) << "a kept name is not taken over";
  bool listed_kept = false;
  for (const auto& r : View().regions) listed_kept |= r.owner_slot == slot && r.kept && !r.owner_alive;
  EXPECT_TRUE(listed_kept);
  std::vector<pagelode::NameView> names;
  ASSERT_TRUE(pagelode::DescribeNames(&names));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].kept);
  EXPECT_TRUE(names[0].held) << "this process holds it";
  EXPECT_FALSE(names[0].owner_alive);

  // Any process may withdraw it; this one still holds what it found.
  EXPECT_EQ(zorx_withdraw("results"), ZORX_DONE);
  EXPECT_EQ(zorx_find("results"), 0u);
  EveryReclamationRuns();
  EXPECT_EQ(ListSpoilt(list, kBlocks), "");
#if !defined(_WIN32)
  const long long before = arena.AllocatedBytes();
#endif
  EXPECT_EQ(zorx_release("results"), ZORX_DONE);
  AnotherProcessRequests();
  EXPECT_EQ(RegionsOf(maker), 0u) << "withdrawn and let go: reclaimed at the next request";
#if !defined(_WIN32)
  EXPECT_LT(arena.AllocatedBytes(), before) << "its memory went back to the system";
#endif
  EXPECT_EQ(ZORFree(HEAP_ID_PAGES, mine), 1);
}

#if !defined(_WIN32)
// Whether every region listed belongs to a running process.
bool OnlyRunningOwnersLeft() {
  for (const auto& r : View().regions) {
    if (!r.owner_alive) return false;
  }
  return true;
}

// A peer of the same user writes the words behind holds and keeps. A kept
// entry is answered only inside a region of its publisher that no running
// process holds; what a forged keep holds, any process can withdraw.
struct ForgedKeep {
  const char* name;
  bool names_the_living_peer;  // else a slot nobody holds
};

void PrintTo(const ForgedKeep& f, std::ostream* os) { *os << f.name; }

class ForgedKeeps : public ::testing::TestWithParam<ForgedKeep> {
 protected:
  test::TestArena arena_;
};

TEST_P(ForgedKeeps, NeverReachALivingProcesssMemory) {
  PeerProcess peer({ZOR_PEER_PATH, "hold", "1", std::to_string(8 * 4096)});
  const uint32_t theirs = static_cast<uint32_t>(std::stoul("0" + peer.ReadLine(10000)));
  ASSERT_NE(theirs, 0u);
  const uint32_t peer_slot = SlotHolding(theirs);
  ASSERT_NE(peer_slot, 0u);
  pagelode::Arena& a = test::OpenedArena();
  pagelode::NameEntry forged{};
  memcpy(forged.name, "forged", 7);
  forged.address = theirs + 4096;
  forged.owner_slot = GetParam().names_the_living_peer ? peer_slot : 1000;
  forged.owner_generation = GetParam().names_the_living_peer ? a.owners[peer_slot - 1].generation : 7;
  forged.kept = 1;
  uint32_t words[sizeof forged / 4];
  memcpy(words, &forged, sizeof forged);
  std::vector<test::Poke> pokes;
  const uint32_t entry = PointerToFlat(&a.names[5]);
  for (uint32_t i = 0; i < sizeof forged / 4; ++i) pokes.push_back({entry + 4 * i, words[i]});
  pokes.push_back({test::HeaderWord(offsetof(pagelode::ArenaHeader, names_in_use)), 1});
  // Sweep hints that say every slot was left held or kept.
  for (uint32_t s = 0; s < 8; ++s) pokes.push_back({PointerToFlat(&a.owners[s].ended), pagelode::kSlotEndedHeld});
  ASSERT_TRUE(test::PokeFromPeer(pokes));

  EveryReclamationRuns();
  const ZORFlat found = zorx_find("forged");
  if (GetParam().names_the_living_peer) {
    EXPECT_EQ(found, theirs + 4096) << "the living peer's own name, kept or not";
  } else {
    EXPECT_EQ(found, 0u) << "an entry of nobody is no name of a living peer's block";
  }
  EXPECT_EQ(FreePages(theirs), 0) << "a living peer's region is never this process's";
  const auto* bytes = static_cast<const uint8_t*>(FlatToPointer(theirs));
  for (uint32_t i = 0; i < 8 * 4096; ++i) ASSERT_EQ(bytes[i], 0x5A) << "at +" << i;

  // The peer ends: a keep naming it holds its region (memory nobody owns),
  // until any process withdraws the name.
  peer.Kill();
  peer.Wait(10000);
  if (found != 0) {
    EXPECT_EQ(zorx_release("forged"), ZORX_DONE);
  }
  EveryReclamationRuns();
  EXPECT_EQ(RegionsOf(peer), GetParam().names_the_living_peer ? 1u : 0u);
  zorx_withdraw("forged");
  EveryReclamationRuns();
  EXPECT_EQ(RegionsOf(peer), 0u);
  EXPECT_TRUE(OnlyRunningOwnersLeft()) << "nothing outlives its maker once nothing holds it";
}

INSTANTIATE_TEST_SUITE_P(Entries, ForgedKeeps,
                         ::testing::Values(ForgedKeep{"KeptEntryOfNobodyIntoALivingPeersRegion", false},
                                           ForgedKeep{"KeptEntryNamingALivingPeer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that takes the hold byte of a maker's slot without finding a name
// holds what a reader would, for as long as it lives, and not a moment longer.
TEST(ForgedHold, HoldsNoLongerThanItsHolderLives) {
  test::TestArena arena;
  PeerProcess maker({ZOR_PEER_PATH, "produce", "index", "0", "2"});
  const uint32_t list = static_cast<uint32_t>(std::stoul("0" + maker.ReadLine(10000)));
  ASSERT_NE(list, 0u);
  const uint32_t slot = SlotHolding(list);
  PeerProcess forger({ZOR_PEER_PATH, "hold-byte", std::to_string(slot - 1)});
  ASSERT_EQ(forger.ReadLine(10000), "held");
  maker.Kill();
  maker.Wait(10000);
  EveryReclamationRuns();
  EXPECT_EQ(ListSpoilt(list, 2), "");
  EXPECT_GT(RegionsOf(maker), 0u);
  forger.Kill();
  forger.Wait(10000);
  AnotherProcessRequests();
  EXPECT_EQ(RegionsOf(maker), 0u) << "the forged hold went with its process";
}

// A peer rewrites a word of the records of a dead maker's regions while a
// reader holds them: the hold is the reader's kernel lock, so the regions
// stay, unchanged, until the reader ends, whatever the records say.
struct ForgedRecord {
  const char* name;
  size_t field;
  bool zero;  // else the word + 1
};
void PrintTo(const ForgedRecord& f, std::ostream* os) { *os << f.name; }

class ForgedHeldRecords : public ::testing::TestWithParam<ForgedRecord> {};

TEST_P(ForgedHeldRecords, NeverReleaseAReadersHold) {
  test::TestArena arena;
  PeerProcess maker({ZOR_PEER_PATH, "produce", "index", "0", "3"});
  const uint32_t list = static_cast<uint32_t>(std::stoul("0" + maker.ReadLine(10000)));
  ASSERT_NE(list, 0u);
  PeerProcess reader({ZOR_PEER_PATH, "find", "index"});
  ASSERT_EQ(reader.ReadLine(10000), std::to_string(list));
  const uint32_t slot = SlotHolding(list);
  ASSERT_NE(slot, 0u);
  std::vector<test::Poke> pokes;
  for (const auto& r : View().regions) {
    if (r.owner_slot != slot) continue;
    const uint32_t word = test::RecordWord(r.start, GetParam().field);
    pokes.push_back({word, GetParam().zero ? 0u : *static_cast<const uint32_t*>(FlatToPointer(word)) + 1});
  }
  const uint32_t regions = RegionsOf(maker);
  maker.Kill();
  maker.Wait(10000);
  ASSERT_TRUE(test::PokeFromPeer(pokes));
  EveryReclamationRuns();
  EXPECT_EQ(ListSpoilt(list, 3), "") << "a held block was given back and handed out again";
  EXPECT_EQ(RegionsOf(maker), regions);
  reader.Kill();
  reader.Wait(10000);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ForgedHeldRecords,
    ::testing::Values(ForgedRecord{"SlotZero", offsetof(pagelode::RegionRecord, owner_slot), true},
                      ForgedRecord{"SlotOfAnother", offsetof(pagelode::RegionRecord, owner_slot), false},
                      ForgedRecord{"GenerationZero", offsetof(pagelode::RegionRecord, owner_generation), true},
                      ForgedRecord{"GenerationRaised", offsetof(pagelode::RegionRecord, owner_generation), false}),
    [](const ::testing::TestParamInfo<ForgedRecord>& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace zavozi95
