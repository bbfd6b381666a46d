#include "platform/word_wait.h"

#include "platform/win32/windows_api.h"

namespace zavozi95 {

// Windows waits on an address only within one process, so a waiter between
// processes polls: it looks at the word again after a short sleep.
void WaitWhileWordIs(const uint32_t* word, uint32_t expected, uint32_t milliseconds) {
  if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != expected || milliseconds == 0) return;
  Sleep(1);
}

void WakeWordWaiters(const uint32_t*) {}

}  // namespace zavozi95
