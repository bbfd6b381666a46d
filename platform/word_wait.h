// Waiting on a 32-bit word of shared memory until another process changes it,
// and waking those that wait: what the locks between processes sleep on.
#pragma once

#include <cstdint>

namespace zavozi95 {

// Sleeps while *word holds `expected`, for at most `milliseconds`; returns
// at once when it holds something else. It may also return early for no
// reason: callers look at the word again. `word` is 4-byte aligned.
void WaitWhileWordIs(const uint32_t* word, uint32_t expected, uint32_t milliseconds);

// Wakes every thread of any process that waits on `word`.
void WakeWordWaiters(const uint32_t* word);

}  // namespace zavozi95
