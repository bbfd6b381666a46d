// The lock words the arena keeps in shared memory on POSIX. Processes of
// either width (32-bit and 64-bit) share one arena, so nothing here may take
// the layout of a system type whose layout depends on the width: a
// pthread_mutex_t is 24 bytes in a 32-bit process and 40 in a 64-bit one,
// with its fields in another order.
#pragma once

#include <cstdint>

namespace zavozi95::pagelode {

// The arena's lock, a format of the library's own. Between processes it is
// a write lock on one byte of the arena object taken through this process's
// own open file description (the kernel drops it when the process ends,
// however it ends); between the threads of a process, a mutex of the
// process. The word lets waiters sleep on a futex instead of polling, and
// tells a taker whether the last holder let go: its holder sets it before
// it works and clears it before it gives the byte back, so a taker of the
// byte that finds it set took the lock from a holder that died (whatever a
// peer wrote there, the byte lock alone decides who holds the lock).
inline constexpr uint32_t kSharedMutexFree = 0;
inline constexpr uint32_t kSharedMutexHeld = 1;
inline constexpr uint32_t kSharedMutexWaitedFor = 2;  // held, and someone sleeps on the word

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
