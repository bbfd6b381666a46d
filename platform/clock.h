// Time as the bounded waits need it: a clock that never steps back, and
// sleeping between polls.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Milliseconds of a monotonic clock since an unspecified start.
int64_t MonotonicMilliseconds();
// The same clock read coarsely (it may lag by a scheduler tick, a few
// milliseconds) and more cheaply, for checks measured in seconds.
int64_t CoarseMonotonicMilliseconds();

void SleepMilliseconds(uint32_t milliseconds);
void SleepMicroseconds(uint32_t microseconds);

}  // namespace zavozi95
