// The name directory against a process of the same user that writes its
// entries and its count: a find answers only an entry whose publisher runs
// and whose address lies in a live region of that publisher, and no name a
// running process holds is published a second time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pagelode/arena_layout.h"
#include "pagelode/owners.h"
#include "pagelode/device.h"
#include "pages/device_channel.h"
#include "pages/region_registry.h"
#include "platform/address.h"
#include "support/arena_words.h"
#include "support/peer_process.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

using pagelode::NameEntry;
using test::PeerProcess;

uint32_t Allocate(uint32_t bytes) {
  uint32_t region = 0, base = 0, far_base = 0;
  return AllocateRegion(bytes, &region, &base, 2, &far_base) == 1 ? base : 0;
}

uint32_t FirstNumber(const std::string& line) {
  std::istringstream in(line);
  uint64_t n = 0;
  return in >> n ? static_cast<uint32_t>(n) : 0;
}

class ForgedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    mine_ = Allocate(8192);
    ASSERT_NE(mine_, 0u);
    freed_ = Allocate(8192);
    ASSERT_NE(freed_, 0u);
    ASSERT_EQ(FreePages(freed_), 1);
    ASSERT_TRUE(pagelode::OwnedSlot(&me_));
    other_ = std::make_unique<PeerProcess>(std::vector<std::string>{ZOR_PEER_PATH, "hold", "1", "8192"});
    theirs_ = FirstNumber(other_->ReadLine(10000));
    ASSERT_NE(theirs_, 0u);
  }

  test::TestArena arena_;
  uint32_t mine_ = 0, freed_ = 0, theirs_ = 0;
  pagelode::OwnerRef me_{};
  std::unique_ptr<PeerProcess> other_;
};

// Each entry claims this running process as its publisher; only the one
// whose address lies in this process's live region is answered.
TEST_F(ForgedNames, AreAnsweredOnlyInsideALiveRegionOfTheirPublisher) {
  const pagelode::Arena& a = test::OpenedArena();
  struct Case {
    const char* name;
    uint32_t address;
    bool answered;
  };
  const Case cases[] = {
      {"in-a-freed-region", freed_ + 16, false},
      {"in-free-pages", a.base + a.size - 4 * 4096, false},
      {"in-another-owners-region", theirs_ + 16, false},
      {"one-page-past-my-region", mine_ + 8192 + 16, false},
      {"in-my-region", mine_ + 16, true},
  };
  std::vector<test::Poke> pokes;
  uint32_t index = 900;
  for (const Case& c : cases) {
    const auto entry = test::NameEntryPokes(index++, c.name, c.address, me_.slot + 1, me_.generation);
    pokes.insert(pokes.end(), entry.begin(), entry.end());
  }
  ASSERT_TRUE(test::PokeFromPeer(pokes));
  for (const Case& c : cases) {
    EXPECT_EQ(zorx_find(c.name), c.answered ? c.address : 0u) << c.name;
  }
}

// The count of entries in use and a copy of a name left by an ended owner
// ahead of the live one: neither hides the name or lets a second running
// process publish it.
struct HiddenCase {
  const char* title;
  bool wipe_count;
  bool dead_copy_ahead;
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.title; }

class HiddenName : public ::testing::TestWithParam<HiddenCase> {
 protected:
  test::TestArena arena_;
};

TEST_P(HiddenName, IsStillFoundAndNeverPublishedTwice) {
  const uint32_t filler = ZORAlloc(HEAP_ID_PAGES, 100);
  const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(filler, 0u);
  ASSERT_NE(block, 0u);
  ASSERT_EQ(zorx_publish("filler", filler), ZORX_DONE);  // entry 0
  ASSERT_EQ(zorx_publish("shared", block), ZORX_DONE);   // entry 1
  ASSERT_EQ(test::OpenedArena().names[1].address, block);
  std::vector<test::Poke> pokes;
  if (GetParam().wipe_count) pokes.push_back({test::HeaderWord(offsetof(pagelode::ArenaHeader, names_in_use)), 0});
  if (GetParam().dead_copy_ahead) pokes = test::NameEntryPokes(0, "shared", filler, pagelode::kOwnerSlots, 1);
  ASSERT_TRUE(test::PokeFromPeer(pokes));

  EXPECT_EQ(zorx_find("shared"), block);
  PeerProcess second({ZOR_PEER_PATH, "publish", "shared"});
  EXPECT_EQ(second.ReadLine(10000), std::to_string(ZORX_NAME_TAKEN));
  EXPECT_EQ(zorx_find("shared"), block) << "the name still leads to the block of its first publisher";
  std::vector<pagelode::NameView> names;
  ASSERT_TRUE(pagelode::DescribeNames(&names));
  int live = 0;
  for (const auto& n : names) live += n.name == "shared" && n.owner_alive ? 1 : 0;
  EXPECT_EQ(live, 1) << "one running publisher of the name";
}

INSTANTIATE_TEST_SUITE_P(Words, HiddenName,
                         ::testing::Values(HiddenCase{"CountWiped", true, false},
                                           HiddenCase{"DeadCopyAhead", false, true}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace zavozi95
