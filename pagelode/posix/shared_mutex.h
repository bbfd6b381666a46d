// The lock words the arena keeps in shared memory on POSIX. Processes of
// either width (32-bit and 64-bit) share one arena, so nothing here may take
// the layout of a system type whose layout depends on the width: a
// pthread_mutex_t is 24 bytes in a 32-bit process and 40 in a 64-bit one,
// with its fields in another order.
#pragma once

#include <cstdint>

namespace zavozi95::pagelode {

// The arena's lock, a format of the library's own: one word, taken with an
// atomic exchange, that names its holder. A process that holds an owner
// slot is named by the slot (slot index + 1), one that holds none by the
// object's byte at kSharedLockFirstByte + the word's offset, which it takes
// before the word; either way the kernel holds what names the holder and
// drops it when the process ends, so a waiter that asks finds a holder that
// died and takes the lock from it. The word alone never lets anyone in
// while the holder it names lives. Waiters sleep on the word (a futex).
inline constexpr uint32_t kSharedMutexFree = 0;
inline constexpr uint32_t kSharedMutexHeldThroughByte = 0x7FFFFFFF;
inline constexpr uint32_t kSharedMutexWaiters = 0x80000000;  // someone sleeps on the word

struct SharedMutex {
  uint32_t state;
  uint32_t unused[5];
};

// An owner slot's running mark: a hint whether the thread that took the
// slot still runs, read without entering the kernel. It is a robust
// pthread mutex that this thread keeps locked, in the layout of the width
// of the process that made it: the mark says which width that was, and a
// process of the other width never touches the mutex but asks the kernel
// about the slot's byte, as it does whenever the mark does not answer.
inline constexpr uint32_t kRunningMarkBytes = 40;  // the larger pthread_mutex_t of the two widths

struct RunningMark {
  uint32_t made_by_width;  // 32 or 64; 0: not made
  uint32_t unused;
  alignas(8) unsigned char mutex[kRunningMarkBytes];
};

}  // namespace zavozi95::pagelode
