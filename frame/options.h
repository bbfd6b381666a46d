// Option defaults, the option setter and the stamp step.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr int32_t kVersion = 10100;

// A segment descriptor holds its free-slot count in one byte, and the largest
// size class gets base_slots + 4 x slot_step slots. The setter refuses values
// for options 4097 and 4098 that would let that sum pass this bound.
inline constexpr int64_t kLargestSlotCount = 255;
inline constexpr int64_t kSlotStepsOfLargestClass = 4;

// Puts the option defaults in place once per process; always 1.
int32_t EnsureDefaults();

// The stamp-refresh step. The stamp is never advanced, so it does nothing.
void RefreshStamp();

// Runs RefreshStamp when statistics are on: the common second step of the
// exports that refresh the stamp.
void RefreshStampIfCounting();

}  // namespace zavozi95
