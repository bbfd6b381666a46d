/*
 * Reads the kernel's monotonic clocks as whole milliseconds, fractions dropped, and turns pauses
 * into nanosleep calls.
 */
#include "platform/clock.h"

#include <time.h>

namespace zavozi95 {

int64_t MonotonicMilliseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

int64_t CoarseMonotonicMilliseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void SleepMilliseconds(uint32_t milliseconds) {
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 2500 ms becomes
  // 2 s and 500000000 ns.
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

void SleepMicroseconds(uint32_t microseconds) {
  timespec t{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000L};
  nanosleep(&t, nullptr);
}

}  // namespace zavozi95
