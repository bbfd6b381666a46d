#include "platform/clock.h"

#include "platform/win32/windows_api.h"

namespace zavozi95 {

int64_t MonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

// The tick count is coarse already.
int64_t CoarseMonotonicMilliseconds() { return MonotonicMilliseconds(); }

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

// Windows sleeps in milliseconds: a pause of any length is at least one.
void SleepMicroseconds(uint32_t microseconds) { Sleep((microseconds + 999) / 1000); }

}  // namespace zavozi95
