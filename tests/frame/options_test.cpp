// Option defaults, the option setter, the version and the last-error record.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "frame/engine_state.h"
#include "frame/options.h"
#include "support/stderr_capture.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

// Stands in as a handler whose address the tests can recognise in the engine state; it counts
// nothing.
int32_t CountingHandler(int32_t, int32_t, uint32_t) { return 0; }

TEST(Version, AnswersTheSameBeforeAndAfterOtherCalls) {
  EXPECT_EQ(ZORVersion(), 10100);
  EXPECT_EQ(Engine().defaults_done, 0) << "the version query puts nothing in place";
  // Setting an option puts the defaults in place, so the second version query runs in a changed
  // engine state and must still give the same number.
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  EXPECT_EQ(ZORVersion(), 10100);
}

TEST(Defaults, EveryOptionReadsZeroUntilTheDefaultsAreInPlace) {
  // Held by reference, so the checks after EnsureDefaults read the new values. Fetching the state
  // does not itself put the defaults in place.
  const EngineState& e = Engine();
  for (int32_t value : {e.opt_messages, e.opt_compaction, e.opt_validation, e.option8_value, e.direct_mode,
                        e.opt_statistics, e.base_slots, e.slot_step, e.defaults_done}) {
    EXPECT_EQ(value, 0);
  }
  EnsureDefaults();
  EXPECT_EQ(e.opt_messages, 1);
  EXPECT_EQ(e.opt_compaction, 1);
  EXPECT_EQ(e.opt_validation, 1);
  EXPECT_EQ(e.option8_value, 12);
  EXPECT_EQ(e.direct_mode, 0);
  EXPECT_EQ(e.opt_statistics, 0);
  EXPECT_EQ(e.base_slots, 6);
  EXPECT_EQ(e.slot_step, 1);
}

// Each ZORSetOption call makes sure of the defaults before it stores its value. Were they laid
// down a second time, validation would return to 1 and the base slots to 6, and the caller's
// settings would be lost.
TEST(Defaults, AreNeverPutInPlaceTwice) {
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_VALIDATION, 0), 1);
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_BASE_SLOTS, 9), 1);
  EXPECT_EQ(EnsureDefaults(), 1);
  EXPECT_EQ(Engine().opt_validation, 0);
  EXPECT_EQ(Engine().base_slots, 9);
}

// Exports that do not put the defaults in place leave every option at 0.
struct NoDefaultsCase {
  const char* name;
  std::function<void()> call;
};

void PrintTo(const NoDefaultsCase& c, std::ostream* os) { *os << c.name; }

class ExportsWithoutDefaults : public ::testing::TestWithParam<NoDefaultsCase> {};

// opt_messages tells the two states apart because its default is 1: a 0 here means that the
// defaults have not been written.
TEST_P(ExportsWithoutDefaults, LeaveTheOptionsAtZero) {
  GetParam().call();
  EXPECT_EQ(Engine().defaults_done, 0);
  EXPECT_EQ(Engine().opt_messages, 0);
}

// ZORSetHandler takes the address of a handler variable, not the handler itself. At namespace
// scope the lambdas in the tables can use it without a capture.
const ZORHandler kHandler = CountingHandler;

INSTANTIATE_TEST_SUITE_P(
    FirstCalls, ExportsWithoutDefaults,
    ::testing::Values(NoDefaultsCase{"Version", [] { ZORVersion(); }},
                      NoDefaultsCase{"SetMessageInstance", [] { ZORSetMessageInstance(1, nullptr); }},
                      NoDefaultsCase{"SetMessageByName", [] { ZORSetMessageByName(0); }},
                      NoDefaultsCase{"SetMessageModule", [] { ZORSetMessageModule("OTHER"); }},
                      NoDefaultsCase{"SetHandler", [] { ZORSetHandler(1, 1, &kHandler); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Putting the defaults in place clears the error handler, so one installed before the first call
// that does so is lost. Option 8 is set to 12, its default, to make that first call.
TEST(Defaults, RemoveAHandlerInstalledBeforeThem) {
  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &kHandler), 1);
  ASSERT_EQ(Engine().error_handler, &CountingHandler);
  ZORSetOption(ZOR_OPTION_VALUE8, 12);
  EXPECT_EQ(Engine().error_handler, nullptr);

  ASSERT_EQ(ZORSetHandler(ZOR_HANDLER_ERROR, 1, &kHandler), 1);
  ZORLastError record{};
  // This call and the next both ask for the defaults, but they are already in place, so the
  // handler is not cleared again.
  ZORGetLastError(&record);
  ZORSetOption(ZOR_OPTION_MESSAGES, 1);
  EXPECT_EQ(Engine().error_handler, &CountingHandler) << "a handler installed after the defaults stays";
}

// The option table: one row a case, each in a fresh process.
struct OptionCase {
  const char* name;
  int32_t code;
  int32_t value;
  int32_t result;
  // Names the field to read after the call. In a refused row it must still hold its default; in a
  // row with an unknown code it is a field that must not have changed.
  int32_t EngineState::*field;
  int32_t expected;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, SetsOrRefuses) {
  const OptionCase& c = GetParam();
  EngineState& e = Engine();
  // Seeded before the defaults are in place, so the check below also shows that laying them down
  // leaves the operation code alone.
  e.last_operation = 0xBEEF;
  EXPECT_EQ(ZORSetOption(c.code, c.value), c.result);
  EXPECT_EQ(e.*c.field, c.expected);
  if (c.code != ZOR_OPTION_DIRECT_MODE) {
    EXPECT_EQ(e.last_operation, 0xBEEFu) << "only option 16 writes an operation code";
  } else {
    EXPECT_EQ(e.last_operation, static_cast<uint32_t>(ZOR_OP_MODE));
  }
}

// For the on/off options only 1 means on; 2, 7 or -1 turn them off and still answer 1. The slot
// options are held to base + 4 x step <= 255: with the default step of 1, base 251 gives 255 and
// 252 gives 256, and with the default base of 6, step 62 gives 254 and 63 gives 258. Values too
// low are raised to 1 for the base and 0 for the step. The INT_MAX rows need a check that does not
// wrap, since four times that step overflows 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, OptionTable,
    ::testing::Values(
        OptionCase{"MessagesOn", 1, 1, 1, &EngineState::opt_messages, 1},
        OptionCase{"MessagesTwoTurnsOff", 1, 2, 1, &EngineState::opt_messages, 0},
        OptionCase{"MessagesMinusOneTurnsOff", 1, -1, 1, &EngineState::opt_messages, 0},
        OptionCase{"CompactionOff", 2, 0, 1, &EngineState::opt_compaction, 0},
        OptionCase{"CompactionTwoTurnsOff", 2, 2, 1, &EngineState::opt_compaction, 0},
        OptionCase{"ValidationOff", 4, 0, 1, &EngineState::opt_validation, 0},
        OptionCase{"ValidationOn", 4, 1, 1, &EngineState::opt_validation, 1},
        OptionCase{"EightBelowTwelveRefused", 8, 11, 0, &EngineState::option8_value, 12},
        OptionCase{"EightNegativeRefused", 8, INT_MIN, 0, &EngineState::option8_value, 12},
        OptionCase{"EightTwelve", 8, 12, 1, &EngineState::option8_value, 12},
        OptionCase{"EightLarge", 8, INT_MAX, 1, &EngineState::option8_value, INT_MAX},
        OptionCase{"DirectModeOn", 16, 1, 1, &EngineState::direct_mode, 1},
        OptionCase{"DirectModeTwoIsOff", 16, 2, 1, &EngineState::direct_mode, 0},
        OptionCase{"StatisticsOn", 32, 1, 1, &EngineState::opt_statistics, 1},
        OptionCase{"StatisticsOther", 32, 7, 1, &EngineState::opt_statistics, 0},
        OptionCase{"BaseSlotsZeroGivesOne", 4097, 0, 1, &EngineState::base_slots, 1},
        OptionCase{"BaseSlotsNegativeGivesOne", 4097, -5, 1, &EngineState::base_slots, 1},
        OptionCase{"BaseSlotsLargestThatFits", 4097, 251, 1, &EngineState::base_slots, 251},
        OptionCase{"BaseSlotsPastTheByteRefused", 4097, 252, 0, &EngineState::base_slots, 6},
        OptionCase{"BaseSlotsHugeRefused", 4097, INT_MAX, 0, &EngineState::base_slots, 6},
        OptionCase{"SlotStepNegativeGivesZero", 4098, -1, 1, &EngineState::slot_step, 0},
        OptionCase{"SlotStepLargestThatFits", 4098, 62, 1, &EngineState::slot_step, 62},
        OptionCase{"SlotStepPastTheByteRefused", 4098, 63, 0, &EngineState::slot_step, 1},
        OptionCase{"SlotStepHugeRefused", 4098, INT_MAX, 0, &EngineState::slot_step, 1},
        OptionCase{"UnknownCode64Ignored", 64, 1, 1, &EngineState::opt_messages, 1},
        OptionCase{"UnknownCodeZeroIgnored", 0, 1, 1, &EngineState::opt_validation, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlotOptions, TheBoundHoldsForThePairWhicheverIsSetFirst) {
  // The step has to go to 0 first: with the default step of 1, a base of 255 would come to 259 and
  // be refused. For the same reason step 1 is refused afterwards, until the base is lowered.
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_SLOT_STEP, 0), 1);
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_BASE_SLOTS, 255), 1);
  EXPECT_EQ(ZORSetOption(ZOR_OPTION_SLOT_STEP, 1), 0);
  EXPECT_EQ(Engine().slot_step, 0);
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_BASE_SLOTS, 3), 1);
  EXPECT_EQ(ZORSetOption(ZOR_OPTION_SLOT_STEP, 63), 1);  // 3 + 4 x 63 = 255
}

TEST(DirectModeOption, IsRefusedOnceTheEngineHasStarted) {
  EnsureDefaults();
  // Set by hand, so the refusal can be tested without starting a real engine. It also makes
  // ZORGetLastError hand out the record further down.
  Engine().engine_started = 1;
  Engine().last_error = 99;
  // Must exist before the call, because the refusal writes its message to stderr at once.
  test::StderrCapture capture;
  EXPECT_EQ(ZORSetOption(ZOR_OPTION_DIRECT_MODE, 1), 0);
  EXPECT_EQ(capture.Finish(), "[It is not allowed to switch mode now !] Error (User heap error):\n");
  EXPECT_EQ(Engine().direct_mode, 0);
  ZORLastError record{};
  ASSERT_EQ(ZORGetLastError(&record), 1);
  // A refused switch still writes its operation code, and its error replaces the 99 seeded above.
  EXPECT_EQ(record.last_operation, static_cast<uint32_t>(ZOR_OP_MODE));
  EXPECT_EQ(record.last_error, ZOR_ERR_MODE_SWITCH);
}

// The reset hangs on the value 1 being set, not on a change from off to on, so a repeated call
// starts the count afresh. Figures have to be read before the option is set to 1 again; setting it
// to 0 leaves them readable.
TEST(StatisticsOption, ResetsTheCountersEachTimeItIsTurnedOn) {
  ProcessStatistics& s = Engine().statistics;
  s.stat_alloc_count = 5;
  s.stat_compaction_stamp = 3;
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_STATISTICS, 1), 1);
  EXPECT_EQ(s.stat_alloc_count, 0u);
  EXPECT_EQ(s.stat_compaction_stamp, 0u);
  s.stat_free_count = 8;
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_STATISTICS, 1), 1);
  EXPECT_EQ(s.stat_free_count, 0u) << "on again while on resets again";
  s.stat_destroy_count = 4;
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_STATISTICS, 0), 1);
  EXPECT_EQ(s.stat_destroy_count, 4u) << "turning statistics off keeps the figures";
}

TEST(LastError, AnswersNothingBeforeTheEngineStarts) {
  // Marker values that no answer would produce: they show that a query answering 0 leaves the
  // caller's record untouched.
  ZORLastError record{0x11111111u, 0x22222222};
  Engine().last_operation = 7;
  EXPECT_EQ(ZORGetLastError(&record), 0);
  EXPECT_EQ(record.last_operation, 0x11111111u);
  EXPECT_EQ(record.last_error, 0x22222222);
  EXPECT_EQ(Engine().defaults_done, 1) << "the query puts the defaults in place";
}

TEST(LastError, HandsOutThePairOnceTheEngineHasStarted) {
  // The defaults are not in place yet, so the query below lays them down first, and the pair
  // seeded here has to survive that.
  Engine().engine_started = 1;
  Engine().last_operation = ZOR_OP_ALLOC;
  Engine().last_error = ZOR_ERR_INVALID_SIZE;
  ZORLastError record{};
  ASSERT_EQ(ZORGetLastError(&record), 1);
  EXPECT_EQ(record.last_operation, static_cast<uint32_t>(ZOR_OP_ALLOC));
  EXPECT_EQ(record.last_error, ZOR_ERR_INVALID_SIZE);
  // A null record is refused with 0 even though the engine has started and there is a pair to hand
  // out.
  EXPECT_EQ(ZORGetLastError(nullptr), 0);
  EXPECT_EQ(Engine().last_operation, static_cast<uint32_t>(ZOR_OP_ALLOC)) << "the query writes no code";
}

TEST(LastError, AnswersNothingInDirectMode) {
  // Direct mode must be switched on before engine_started is set, since the switch is refused
  // afterwards. With both set, the query answers 0 and leaves the record as it was.
  ASSERT_EQ(ZORSetOption(ZOR_OPTION_DIRECT_MODE, 1), 1);
  Engine().engine_started = 1;
  ZORLastError record{3, 4};
  EXPECT_EQ(ZORGetLastError(&record), 0);
  EXPECT_EQ(record.last_operation, 3u);
}

// Which exports write an operation code: of those built so far, only option 16.
struct OperationCase {
  const char* name;
  std::function<void()> call;
  uint32_t expected;  // 0: the seeded code stays
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class OperationCodes : public ::testing::TestWithParam<OperationCase> {};

TEST_P(OperationCodes, WrittenOnlyWhereTheTableSays) {
  constexpr uint32_t kSeed = 0xABCD;
  // Done before seeding, so that whatever changes afterwards comes from the export under test and
  // not from the defaults.
  EnsureDefaults();
  Engine().last_operation = kSeed;
  Engine().last_error = 42;
  GetParam().call();
  if (GetParam().expected == 0) {
    EXPECT_EQ(Engine().last_operation, kSeed);
    EXPECT_EQ(Engine().last_error, 42);
  } else {
    EXPECT_EQ(Engine().last_operation, GetParam().expected);
    // Writing an operation code also clears the last error, here from 42 to 0, so an error left by
    // an earlier operation is not taken for one of the new operation.
    EXPECT_EQ(Engine().last_error, 0);
  }
}

// Direct mode is set to 0 here while the engine has not started, so the call succeeds and the
// error stays 0; a refused switch would leave its own error code instead.
INSTANTIATE_TEST_SUITE_P(
    Exports, OperationCodes,
    ::testing::Values(
        OperationCase{"Version", [] { ZORVersion(); }, 0},
        OperationCase{"SetMessageInstance", [] { ZORSetMessageInstance(0, nullptr); }, 0},
        OperationCase{"SetMessageByName", [] { ZORSetMessageByName(1); }, 0},
        OperationCase{"SetMessageModule", [] { ZORSetMessageModule("ZAVOZI95"); }, 0},
        OperationCase{"GetLastError", [] { ZORLastError r; ZORGetLastError(&r); }, 0},
        OperationCase{"SetHandler", [] { ZORSetHandler(1, 1, &kHandler); }, 0},
        OperationCase{"SetOptionMessages", [] { ZORSetOption(1, 1); }, 0},
        OperationCase{"SetOptionStatistics", [] { ZORSetOption(32, 1); }, 0},
        OperationCase{"SetOptionDirectMode", [] { ZORSetOption(16, 0); }, ZOR_OP_MODE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zavozi95
