#include "platform/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace zavozi95 {

// Not FUTEX_PRIVATE: the word lies in memory that other processes map, and
// the kernel must key the wait on the shared page, not this address space.
void WaitWhileWordIs(const uint32_t* word, uint32_t expected, uint32_t milliseconds) {
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &t, nullptr, 0);
}

void WakeWordWaiters(const uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace zavozi95
