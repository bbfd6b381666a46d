// Option defaults, the option setter and the stamp step.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

inline constexpr int32_t kVersion = 10100;

// The largest size class of segments gets base_slots + 4 x slot_step free
// slots; the setter refuses values for options 4097 and 4098 that would let
// that sum pass what a descriptor's one-byte slot count holds.
inline constexpr int64_t kSlotStepsOfLargestClass = 4;

// Puts the option defaults in place once per process; always 1.
int32_t EnsureDefaults();

// The stamp-refresh step. The stamp is never advanced, so it does nothing.
void RefreshStamp();

// Runs RefreshStamp when statistics are on: the common second step of the
// exports that refresh the stamp.
void RefreshStampIfCounting();

// The services behind the exports of the same name (exports/): each runs
// inside the prologue the export opened.
int32_t ServeVersion(void);
int32_t ServeSetOption(int32_t code, int32_t value);
int32_t ServeGetLastError(ZORLastError* record);

}  // namespace zavozi95
