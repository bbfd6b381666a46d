// A bound on a test that could walk for ever if the code under test were
// misled: an alarm that ends the process. Windows has no alarm; there CTest's
// timeout is the bound.
#pragma once

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace zavozi95::test {

inline void ArmAlarm(unsigned seconds) {
#if defined(_WIN32)
  (void)seconds;
#else
  alarm(seconds);
#endif
}

}  // namespace zavozi95::test
