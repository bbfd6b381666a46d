// The lock words of the arena on Windows. A Windows mutex lives in the
// system, not in shared memory: the word only marks that the lock was made,
// and the mutex itself is the named one of the arena's objects for the
// word's place in the arena (win32/arena_object.cpp).
#pragma once

#include <cstdint>

namespace zavozi95::pagelode {

struct SharedMutex {
  uint32_t made;
  uint32_t unused[5];
};

}  // namespace zavozi95::pagelode
