// Error reports: the code-to-message table, the class line, the handler
// protocol and the message line on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "frame/options.h"
#include "platform/message_box.h"
#include "support/stderr_capture.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

// The arguments of one handler call, kept in the order the handler receives them.
struct HandlerCall {
  int32_t heap;
  int32_t code;
  uint32_t node;
};
// Nothing in these tests clears the list, and several check its exact size, so they rely on it
// being empty when a test starts.
std::vector<HandlerCall> g_calls;
// What RecordingHandler returns: with 0 the report stays silent, with 1 the message line is
// written.
int32_t g_handler_answer = 0;

int32_t RecordingHandler(int32_t heap, int32_t code, uint32_t node) {
  g_calls.push_back({heap, code, node});
  return g_handler_answer;
}

// Returns everything a single report writes to standard error, or an empty string if it writes
// nothing. The capture has to be in place before ReportError runs.
std::string BoxOf(int32_t heap, int32_t code) {
  test::StderrCapture capture;
  ReportError(heap, code);
  return capture.Finish();
}

// One row of the table: the name becomes the test's name, and the line is the complete expected
// output, "[caption] class (suffix):" with its newline.
struct ReportCase {
  const char* name;
  int32_t heap;
  int32_t code;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class MessageTable : public ::testing::TestWithParam<ReportCase> {};

// The code is recorded as it was given, even when it has no message of its own and the general
// caption is shown.
TEST_P(MessageTable, ShowsTheMessageAsCaptionOverTheClassLine) {
  EnsureDefaults();
  const ReportCase& c = GetParam();
  EXPECT_EQ(BoxOf(c.heap, c.code), c.line);
  EXPECT_EQ(Engine().last_error, c.code);
}

// Joined to the literal before it by the compiler, so "[Invalid size !] Error" USER is one string.
#define USER " (User heap error):\n"
// Heap 0 gives the Root suffix, 1 gives Buff, and the other numbers here the user suffix; codes 2
// and 12 also choose their caption by heap. The class follows bit 15 of the code, not its size or
// sign: 32767 (0x7FFF) is an Error, 32768 (0x8000) a Warning, 65536 (0x10000) an Error again, and
// -5 (0xFFFFFFFB) a Warning.
INSTANTIATE_TEST_SUITE_P(
    Codes, MessageTable,
    ::testing::Values(
        ReportCase{"TableFull", -1, 1, "[Heap Table is FULL !] Error" USER},
        ReportCase{"MemoryGlobal", -1, 2, "[Global memory allocation fails !] Error" USER},
        ReportCase{"MemoryGlobalRoot", 0, 2, "[Global memory allocation fails !] Error (System error: Root):\n"},
        ReportCase{"MemoryLocal", 32767, 2, "[Local Heap allocation fails !] Error" USER},
        ReportCase{"InvalidPointer", 5, 3, "[Invalid pointer !] Error" USER},
        ReportCase{"BadHandle", -1, 4, "[Incorrect heap Handle !] Error" USER},
        ReportCase{"BadHandleBuffer", 1, 4, "[Incorrect heap Handle !] Error (System error: Buff):\n"},
        ReportCase{"NodeOverwritten", 2, 5, "[Heap node (this) is overwritten !] Error" USER},
        ReportCase{"NextOverwritten", -1, 6, "[Heap node (next) is overwritten !] Error" USER},
        ReportCase{"InvalidFree", -1, 7, "[Invalid memory deallocation call !] Error" USER},
        ReportCase{"OutOfSpace", -1, 8, "[Heap runs out of space !] Error" USER},
        ReportCase{"InvalidSize", -1, 9, "[Invalid size !] Error" USER},
        ReportCase{"EngineStart", -1, 10, "[Fail to start ZOR engine !] Error" USER},
        ReportCase{"EngineNotStarted", -1, 11, "[ZOR engine is not started !] Error" USER},
        ReportCase{"ExpandRoot", 0, 12, "[(System error) Fail to expand root heap !] Error (System error: Root):\n"},
        ReportCase{"ExpandBuffer", 1, 12, "[(System error) Fail to expand buff heap !] Error (System error: Buff):\n"},
        ReportCase{"ExpandUserAny", -1, 12, "[(Out of memory?) Fail to expand user heap !] Error" USER},
        ReportCase{"ExpandUserHeap", 7, 12, "[(Out of memory?) Fail to expand user heap !] Error" USER},
        ReportCase{"Extend", -1, 13, "[(Out of memory?) Fail to extend heap !] Error" USER},
        ReportCase{"NullPointer", -1, 14, "[ZOR receives a NULL pointer !] Error" USER},
        ReportCase{"ModeSwitch", -1, 15, "[It is not allowed to switch mode now !] Error" USER},
        ReportCase{"Realloc", -1, 16, "[Fail to reallocate/resize the given block !] Error" USER},
        ReportCase{"NotInMode", -1, 17, "[This function is not supported in current mode !] Error" USER},
        ReportCase{"NotVirtual", -1, 18, "[This function can be applied to virtual heap only !] Error" USER},
        ReportCase{"BadAttributes", -1, 19, "[Invalid heap attributes specification !] Error" USER},
        ReportCase{"Twenty", -1, 20, "[ZOR detects error !] Error" USER},
        ReportCase{"LastBeforeWarnings", -1, 32767, "[ZOR detects error !] Error" USER},
        ReportCase{"FirstWarning", -1, 32768, "[ZOR detects error !] Warning" USER},
        ReportCase{"DebugOnly", -1, 32769, "[This function is avalable in debug mode only !] Warning" USER},
        ReportCase{"AboveDebugOnly", -1, 32770, "[ZOR detects error !] Warning" USER},
        ReportCase{"PastTheWarningBit", -1, 65536, "[ZOR detects error !] Error" USER},
        ReportCase{"NegativeFive", -1, -5, "[ZOR detects error !] Warning" USER},
        ReportCase{"MinusOne", 0, -1, "[ZOR detects error !] Warning (System error: Root):\n"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef USER

TEST(ReportError, LoadsEachOfItsThreeTextsFromTheOwnModuleByName) {
  EnsureDefaults();
  EXPECT_EQ(BoxOf(-1, ZOR_ERR_INVALID_SIZE), "[Invalid size !] Error (User heap error):\n");
  // The index moves by one for each text loaded, so it also shows how many loads a report made.
  EXPECT_EQ(Engine().ring_index, 3) << "class, suffix, caption: three loads";
}

TEST(ReportError, CodeZeroCallsTheHandlerButShowsNoBox) {
  EnsureDefaults();
  const ZORHandler handler = RecordingHandler;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  // The handler agrees to the message, so the empty output below comes from code 0 itself and not
  // from the handler's answer.
  g_handler_answer = 1;
  // A leftover code, so that the 0 read at the end proves the report overwrote it.
  Engine().last_error = 4;
  EXPECT_EQ(BoxOf(-1, 0), "");
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].code, 0);
  EXPECT_EQ(Engine().last_error, 0);
}

// Switching messages off silences the handler as well as the line: the list of calls stays empty
// although a handler is set.
TEST(ReportError, WithMessagesOffOnlyRecordsTheCode) {
  EnsureDefaults();
  const ZORHandler handler = RecordingHandler;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_MESSAGES, 0), 1);
  EXPECT_EQ(BoxOf(-1, ZOR_ERR_BAD_HEAP_HANDLE), "");
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(Engine().last_error, ZOR_ERR_BAD_HEAP_HANDLE);
  EXPECT_EQ(Engine().ring_index, 0) << "no text is loaded";
}

// EnsureDefaults() is left out on purpose here; the other reports in these tests call it first.
TEST(ReportError, BeforeTheDefaultsNothingButTheCodeHappens) {
  EXPECT_EQ(BoxOf(-1, ZOR_ERR_INVALID_SIZE), "");
  EXPECT_EQ(Engine().last_error, ZOR_ERR_INVALID_SIZE);
}

TEST(ReportError, TheHandlerDecidesWhetherTheBoxShows) {
  EnsureDefaults();
  const ZORHandler handler = RecordingHandler;
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &handler), 1);
  // Set by hand, since no heap check runs here. ReportError passes the value on as the handler's
  // third argument and does not clear it, so the second report, about another heap, carries it
  // too.
  Engine().offending_node = 0x12345;

  g_handler_answer = 0;
  EXPECT_EQ(BoxOf(3, ZOR_ERR_NODE_OVERWRITTEN), "");
  // A handler that suppresses the line does not stop the code from being recorded.
  EXPECT_EQ(Engine().last_error, ZOR_ERR_NODE_OVERWRITTEN);

  g_handler_answer = 1;
  EXPECT_EQ(BoxOf(-1, ZOR_ERR_INVALID_FREE), "[Invalid memory deallocation call !] Error (User heap error):\n");

  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].heap, 3);
  EXPECT_EQ(g_calls[0].code, ZOR_ERR_NODE_OVERWRITTEN);
  EXPECT_EQ(g_calls[0].node, 0x12345u);
  EXPECT_EQ(g_calls[1].heap, -1);
  EXPECT_EQ(g_calls[1].node, 0x12345u) << "the node stays whatever was recorded last";
}

TEST(SetHandler, RefusesABadKindCountOrCellAndKeepsTheHandler) {
  const ZORHandler handler = RecordingHandler;
  ASSERT_EQ(ZORSetHandler(1, 1, &handler), 1);
  // A lambda without captures converts to a plain function pointer. It differs from
  // RecordingHandler, so a refused call that still stored it would show in the check below.
  const ZORHandler other = [](int32_t, int32_t, uint32_t) -> int32_t { return 1; };
  EXPECT_EQ(ZORSetHandler(2, 1, &other), 0);
  EXPECT_EQ(ZORSetHandler(0, 1, &other), 0);
  EXPECT_EQ(ZORSetHandler(1, 0, &other), 0);
  EXPECT_EQ(ZORSetHandler(1, -3, &other), 0);
  EXPECT_EQ(ZORSetHandler(1, 1, nullptr), 0);
  // One check for all five refusals: kinds 2 and 0, counts 0 and -3, and a null cell pointer.
  EXPECT_EQ(Engine().error_handler, &RecordingHandler);
  EXPECT_EQ(ZORSetHandler(1, 5, &other), 1) << "only the first cell is read";
  EXPECT_EQ(Engine().error_handler, other);
  // A null handler inside a valid cell is not the same as a null cell pointer: the first removes
  // the handler, the second was refused above.
  const ZORHandler none = nullptr;
  EXPECT_EQ(ZORSetHandler(1, 1, &none), 1);
  EXPECT_EQ(Engine().error_handler, nullptr) << "a cell holding none removes the handler";
}

TEST(MessageBox, IsOneWholeLineWrittenAtOnceWithBlankPartsWhenTextsAreMissing) {
  EnsureDefaults();
  ASSERT_EQ(ZORSetMessageByName(0), 0);
  // Caption, class and suffix are all empty; what is left is the fixed frame of brackets, one
  // space and the newline.
  EXPECT_EQ(BoxOf(-1, ZOR_ERR_INVALID_SIZE), "[] \n");
  EXPECT_EQ(Engine().ring_index, 0) << "no handle, so the ring does not move";
}

TEST(MessageBox, ShowsAPageProviderCauseWholeWhateverItsLength) {
  // The engine cuts its own texts where it builds them; a cause of the page
  // provider names a path and its advice, and a line cut mid-word loses that.
  const std::string cause = std::string(300, 'c') + " remove it with 'zor remove --force'";
  test::StderrCapture capture;
  // Called directly, without ReportError, so the 255-character cut of the class line does not
  // apply. The text comes first and the caption second, though the caption is printed first.
  MessageBoxA(cause.c_str(), "pagelode");
  EXPECT_EQ(capture.Finish(), "[pagelode] " + cause + "\n");
}

TEST(ClassLine, ForeignTextsTooLongForTheLineAreCut) {
  EnsureDefaults();
  ASSERT_EQ(ZORSetMessageModule(ZOR_FIXTURE_DIR "/libzor_test_texts.so"), 1);
  // The module's "Error" text and its user suffix are 200 characters each:
  // the class line is cut at 255 characters and the report still shows.
  const std::string line = BoxOf(-1, ZOR_ERR_INVALID_SIZE);
  // 200 characters of class text leave room for 55 of the suffix. The caption and the newline are
  // not part of the 255.
  EXPECT_EQ(line, "[Size not accepted here] " + std::string(200, 'E') + std::string(55, 'S') + "\n");
  // "Caution" and the 200-character suffix make 207, below the limit, so nothing is cut here.
  EXPECT_EQ(BoxOf(-1, 32768), "[] Caution" + std::string(200, 'S') + "\n")
      << "an id the module lacks is an empty caption";
}

}  // namespace
}  // namespace zavozi95
