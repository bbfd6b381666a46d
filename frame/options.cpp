/*
 * Keeps the process's options: defaults go in once, the setter changes one option at a time, and
 * the error query copies out the last operation and error. Setter and query both ensure the
 * defaults while the engine has not started.
 */
#include "frame/options.h"

#include "frame/statistics.h"
#include "frame/engine_state.h"
#include "frame/error_report.h"
#include "heap/format.h"
#include "platform/device_io.h"
#include "zavozi95.h"

namespace zavozi95 {

int32_t EnsureDefaults() {
  EngineState& e = Engine();
  if (e.defaults_done) return 1;
  // Later calls stop at this flag, so they cannot overwrite options set since.
  e.defaults_done = 1;
  e.slot_step = 1;
  e.base_slots = 6;
  e.direct_mode = 0;
  e.opt_statistics = 0;
  e.opt_messages = 1;
  e.opt_compaction = 1;
  e.opt_validation = 1;
  e.option8_value = 12;
  // A handler installed before the defaults is dropped here, on purpose: the
  // defaults describe a process that has set nothing yet.
  e.error_handler = nullptr;
  return 1;
}

void RefreshStamp() {}

void RefreshStampIfCounting() {
  if (Engine().opt_statistics) RefreshStamp();
}

namespace {

// Any value but ZOR_ON turns a flag off, other nonzero values included.
int32_t FlagValue(int32_t value) { return value == ZOR_ON ? 1 : 0; }

// The sum is taken in 64 bits, so a huge step cannot overflow and slip past the limit. The
// defaults give 6 + 4 * 1 = 10.
bool SlotCountFits(int64_t base_slots, int64_t slot_step) {
  return base_slots + kSlotStepsOfLargestClass * slot_step <= int64_t{kLargestSlotCount};
}

}  // namespace

}  // namespace zavozi95

namespace zavozi95 {

int32_t ServeVersion(void) {
  return kVersion;
}

int32_t ServeSetOption(int32_t code, int32_t value) {
  EngineState& e = Engine();
  // Defaults must be in place before the value is stored, or a later first EnsureDefaults would
  // overwrite it.
  if (!e.engine_started) EnsureDefaults();
  RefreshStampIfCounting();
  switch (code) {
    case ZOR_OPTION_MESSAGES:
      e.opt_messages = FlagValue(value);
      return 1;
    case ZOR_OPTION_COMPACTION:
      e.opt_compaction = FlagValue(value);
      return 1;
    case ZOR_OPTION_VALIDATION:
      e.opt_validation = FlagValue(value);
      return 1;
    case ZOR_OPTION_VALUE8:
      if (value < 12) return 0;
      e.option8_value = value;
      return 1;
    case ZOR_OPTION_DIRECT_MODE:
      // This clears the last error, so it must come before the refusal below records its own.
      BeginOperation(ZOR_OP_MODE);
      if (e.engine_started) {
        ReportError(-1, ZOR_ERR_MODE_SWITCH);
        return 0;
      }
      e.direct_mode = FlagValue(value);
      return 1;
    case ZOR_OPTION_STATISTICS:
      if (value == ZOR_ON) {
        // Asking for statistics again while they are on also runs this reset.
        ResetCounters();
        e.opt_statistics = 1;
      } else {
        e.opt_statistics = 0;
      }
      return 1;
    case ZOR_OPTION_BASE_SLOTS: {
      const int32_t base = value <= 0 ? 1 : value;
      // Each slot option is checked against the other's current value, so when both change, their
      // order can decide whether one is refused.
      if (!SlotCountFits(base, e.slot_step)) return 0;
      e.base_slots = base;
      return 1;
    }
    case ZOR_OPTION_SLOT_STEP: {
      const int32_t step = value < 0 ? 0 : value;
      if (!SlotCountFits(e.base_slots, step)) return 0;
      e.slot_step = step;
      return 1;
    }
    default:
      // An unknown code changes no option yet still answers 1.
      return 1;
  }
}

int32_t ServeGetLastError(ZORLastError* record) {
  EngineState& e = Engine();
  RefreshStampIfCounting();
  if (!e.engine_started) {
    EnsureDefaults();
    // Before the engine has started there is nothing to tell, unless the page
    // provider's arena cannot be used: then the failed call's code is the cause.
    if (e.last_error == 0 || SharedMemoryFailure().empty() || record == nullptr) return 0;
  }
  // Direct mode answers 0 and leaves the caller's record untouched.
  if (e.direct_mode) return 0;
  if (record == nullptr) return 0;
  record->last_operation = e.last_operation;
  record->last_error = e.last_error;
  return 1;
}

}  // namespace zavozi95
