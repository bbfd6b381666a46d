// Who this process is, as the system tells it: the numbers an arena keeps
// beside an owner slot for tools to show, and the user an arena belongs to.
#pragma once

#include <cstdint>

namespace zavozi95 {

// The process id in the caller's own PID namespace.
int32_t CurrentProcessId();

// When process `pid` started after boot, in clock ticks; 0 when unknown.
uint64_t ProcessStartTime(int32_t pid);

// The effective user, who owns the arenas this process makes and opens.
uint32_t EffectiveUserId();

// A setting from the environment, never taken from the caller's
// environment by a set-user-id program; nullptr when unset or empty.
const char* ReadSetting(const char* name);

}  // namespace zavozi95
