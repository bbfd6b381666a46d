// Message texts: the ring of buffers, the module settings and foreign modules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "frame/engine_state.h"
#include "frame/message_texts.h"
#include "platform/module_loader.h"
#include "resources/message_ids.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

// Gives the address of buffer k, so a test can compare pointers and tell which buffer a text came
// back in, not merely what it says.
const char* RingBuffer(int k) { return Engine().message_ring[k]; }

// Needs a process in which no text has been loaded yet. The index starts at 0 and moves before the
// buffer is filled, so the first load lands in buffer 1; the fifth wraps to 0 and the sixth is
// back at 1.
TEST(Ring, TheFirstSixTextsUseBuffersOneTwoThreeFourZeroOne) {
  const int expected[] = {1, 2, 3, 4, 0, 1};
  for (int k : expected) {
    EXPECT_EQ(LoadMessage(MSG_ERROR), RingBuffer(k));
  }
}

TEST(Ring, AReturnedTextSurvivesTheNextFourLoads) {
  const char* first = LoadMessage(MSG_INVALID_SIZE);
  // Four loads fill the other four of the five buffers, so the first text is still whole; one more
  // load comes round to it.
  for (uint32_t id : {MSG_WARNING, MSG_ERROR, MSG_SUFFIX_ROOT, MSG_SUFFIX_USER}) LoadMessage(id);
  EXPECT_STREQ(first, "Invalid size !");
  LoadMessage(MSG_ERROR);
  EXPECT_STREQ(first, "Error") << "the fifth load takes the buffer again";
}

// A failed load takes its turn in the ring, from 0 to 1, yet the answer points at buffer 0 and not
// at the buffer just tried.
TEST(Ring, AFailedLoadAnswersTheEmptyTextInBufferZeroAndStillMovesTheIndex) {
  const char* text = LoadMessage(12345);
  EXPECT_EQ(text, RingBuffer(0));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(Engine().ring_index, 1);
  EXPECT_STREQ(RingBuffer(1), "") << "the buffer the load was tried in";
}

TEST(Ring, WithoutAHandleTheIndexStays) {
  // Turns lookup by name off while no instance has been set, so there is no handle to load from.
  // The call gives up before it touches the ring, unlike a failed lookup, which moves the index.
  ZORSetMessageByName(0);
  EXPECT_STREQ(LoadMessage(MSG_ERROR), "");
  EXPECT_EQ(Engine().ring_index, 0);
}

TEST(OwnModule, IsFoundByNameInAnyCaseAndOnlyItsReferenceCountMoves) {
  for (const char* name : {"ZAVOZI95", "zavozi95", "ZaVoZi95"}) {
    ASSERT_EQ(ZORSetMessageModule(name), 1);
    EXPECT_STREQ(LoadMessage(MSG_NULL_POINTER), "ZOR receives a NULL pointer !") << name;
  }
  ModuleHandle own = LoadLibraryA("ZAVOZI95");
  ASSERT_NE(own, nullptr);
  Dl_info through_handle{};
  Dl_info loaded{};
  // dladdr answers 0 on failure. It gives the load address of the module holding a symbol, so
  // equal bases for the two symbols mean one loaded copy.
  ASSERT_NE(dladdr(dlsym(own, "ZORSetOption"), &through_handle), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&LoadMessage), &loaded), 0);
  EXPECT_EQ(through_handle.dli_fbase, loaded.dli_fbase) << "the loaded copy, not a second one";
  EXPECT_EQ(FreeLibrary(own), 1);
}

TEST(MessageInstance, SavedAsDefaultIsRestoredByANullInstance) {
  ModuleHandle texts = dlopen(ZOR_FIXTURE_DIR "/libzor_test_texts.so", RTLD_NOW);
  ASSERT_NE(texts, nullptr) << dlerror();
  ModuleHandle own = LoadLibraryA("ZAVOZI95");
  ASSERT_NE(own, nullptr);

  EXPECT_EQ(ZORSetMessageInstance(0, own), nullptr);
  // A first argument of 1 stores the handle as the default as well; with 0, as in the calls around
  // it, only the current instance changes.
  EXPECT_EQ(ZORSetMessageInstance(1, texts), own) << "answers the previous instance";
  EXPECT_EQ(Engine().default_message_instance, texts);
  EXPECT_EQ(ZORSetMessageInstance(0, own), texts);
  // The null call answers null although the previous instance was `own`, so its result can't be
  // used to put the old instance back.
  EXPECT_EQ(ZORSetMessageInstance(0, nullptr), nullptr);
  EXPECT_EQ(Engine().message_instance, texts) << "a null instance restores the default";

  // The instance set above counts only once lookup by name is off. Any nonzero value, such as the
  // 5 below, turns it on again and is stored as given.
  ASSERT_EQ(ZORSetMessageByName(0), 0);
  EXPECT_STREQ(LoadMessage(MSG_INVALID_SIZE), "Size not accepted here");
  EXPECT_EQ(ZORSetMessageByName(5), 5);
  EXPECT_EQ(Engine().messages_by_name, 5);
  EXPECT_STREQ(LoadMessage(MSG_INVALID_SIZE), "Invalid size !") << "by name again: the own module";
  FreeLibrary(own);
  dlclose(texts);
}

TEST(MessageInstance, AHandleThatIsNoLoadedModuleGivesEmptyTexts) {
  int not_a_module[64] = {};
  // The handle is not null, so the load is tried and the ring index moves to 1, although nothing
  // can be found.
  ZORSetMessageInstance(0, not_a_module);
  ZORSetMessageByName(0);
  EXPECT_STREQ(LoadMessage(MSG_ERROR), "");
  EXPECT_EQ(Engine().ring_index, 1);
}

struct ForeignCase {
  const char* name;
  const char* module;
  uint32_t id;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignModules : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignModules, AnswerTheirOwnTextsOrTheEmptyText) {
  const ForeignCase& c = GetParam();
  // The setter answers 1 even in the rows whose module can't be opened: it only stores the name,
  // and a bad one shows up later as an empty text.
  ASSERT_EQ(ZORSetMessageModule(c.module), 1);
  EXPECT_EQ(std::string(LoadMessage(c.id)), c.text);
}

const std::string kFixtures = ZOR_FIXTURE_DIR;

// A bare library name is matched to its lib*.so file in any letter case. A module that opens but
// has no such text gives the empty text; the engine's own texts do not step in.
INSTANTIATE_TEST_SUITE_P(
    Lookups, ForeignModules,
    ::testing::Values(
        ForeignCase{"ByPath", ZOR_FIXTURE_DIR "/libzor_test_texts.so", 32641, "Caution"},
        ForeignCase{"ByLibraryName", "zor_test_texts", 32641, "Caution"},
        ForeignCase{"ByLibraryNameInCapitals", "ZOR_TEST_TEXTS", 32614, "Size not accepted here"},
        ForeignCase{"ByFileName", "libzor_test_texts.so", 32614, "Size not accepted here"},
        ForeignCase{"TextCutAt255", "zor_test_texts", 32613, std::string(255, 'L')},
        ForeignCase{"EmptyTextIsMissing", "zor_test_texts", 32609, ""},
        ForeignCase{"MissingId", "zor_test_texts", 32601, ""},
        ForeignCase{"NoTableOfItsOwn", ZOR_FIXTURE_DIR "/libzor_test_no_table.so", 32641, ""},
        ForeignCase{"NoSuchModule", "zor_no_such_module", 32641, ""},
        ForeignCase{"NoSuchPath", "/nonexistent/libzor.so", 32641, ""},
        ForeignCase{"EmptyName", "", 32641, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageModule, RefusesANullOrOverLongNameAndKeepsTheOldOne) {
  // The capacity counts the terminating zero, so capacity - 1 characters is the longest name
  // accepted and one more is refused.
  const std::string longest(kModuleNameCapacity - 1, 'm');
  const std::string too_long(kModuleNameCapacity, 'm');
  EXPECT_EQ(ZORSetMessageModule(nullptr), 0);
  EXPECT_EQ(ZORSetMessageModule(too_long.c_str()), 0);
  EXPECT_STREQ(Engine().message_module, "ZAVOZI95");
  EXPECT_EQ(ZORSetMessageModule(longest.c_str()), 1);
  EXPECT_EQ(std::string(Engine().message_module), longest);
  EXPECT_STREQ(LoadMessage(MSG_ERROR), "") << "a name that opens nothing";
}

}  // namespace
}  // namespace zavozi95
