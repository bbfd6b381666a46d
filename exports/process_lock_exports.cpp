// zorx_mutex_* and zorx_shared_mutex_*: locks that live in shared memory and
// work between processes.
//
// A lock is a few 32-bit words of fixed layout (the same for 32-bit and
// 64-bit processes), so it can sit in any block. Its holder is named by the
// owner token of its process (the owner slot and its generation, see
// DEVICE_OWNER_TOKEN): a waiter that sees the same token in the lock word
// for a long while asks the arena whether that process still runs, which
// the kernel answers from the slot's lock whatever the shared words say.
//
// Waiting never holds the export lock: a thread that waits for a lock must
// not keep the rest of its process out of the library. Only the two device
// questions (this process's token, whether a holder runs) enter it.
#include <atomic>
#include <cstdint>

#include "frame/export_prologue.h"
#include "pages/device_channel.h"
#include "pages/device_protocol.h"
#include "platform/clock.h"
#include "platform/thread_events.h"
#include "platform/word_wait.h"
#include "zavozi95.h"

using namespace zavozi95;

namespace {

// The mutex: the lock word, the state of the data it guards, a mark.
constexpr uint32_t kWord = 0;
constexpr uint32_t kState = 1;
constexpr uint32_t kMutexMark = 2;
constexpr uint32_t kMutexMarkValue = 0x5854754Du;  // "Mutx"

constexpr uint32_t kWaiters = 0x80000000u;  // someone sleeps on the word: unlock wakes them
constexpr uint32_t kConsistent = 0;
constexpr uint32_t kOwnerDied = 1;  // taken from a holder that died; not mended yet
constexpr uint32_t kUnrecoverable = 2;

// The reader-writer lock: a mutex guarding the counters below, and the word
// its waiters sleep on, which changes whenever one of them may go in.
constexpr uint32_t kGuardWords = 4;
constexpr uint32_t kReaders = 4;         // readers inside
constexpr uint32_t kWriter = 5;          // the writer's token; 0: none
constexpr uint32_t kWritersWaiting = 6;
constexpr uint32_t kReadersWaiting = 7;  // granted ones included until they are in
constexpr uint32_t kGranted = 8;         // readers a leaving writer let in, not in yet
constexpr uint32_t kPhase = 9;           // advanced at every such grant
constexpr uint32_t kSequence = 10;
constexpr uint32_t kSharedMark = 11;
constexpr uint32_t kSharedMarkValue = 0x4C775752u;  // "RWwL"
// Who reads: a token and its count of holds per entry, so that the holds of
// a reader that ended can be taken back; readers past the table are only
// counted, and what they hold stays held if they end inside.
constexpr uint32_t kUntrackedReaders = 12;
constexpr uint32_t kReaderTable = 14;  // word 13 is spare
constexpr uint32_t kReaderEntries = 12;
constexpr uint32_t kSharedWords = kReaderTable + 2 * kReaderEntries;

static_assert(ZORX_MUTEX_BYTES == 4 * 4 && ZORX_SHARED_MUTEX_BYTES == kSharedWords * 4,
              "the layouts above fill the records");
static_assert(ZORX_LOCK_ALIGNMENT == alignof(uint32_t), "every word is a 32-bit word");

// A waiter asks whether the holder runs after this long without a change,
// and then at longer and longer intervals up to the last.
constexpr uint32_t kFirstSliceMs = 10;
constexpr uint32_t kLongestSliceMs = 160;

uint32_t* Words(void* lock) { return static_cast<uint32_t*>(lock); }

uint32_t Load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
void Store(uint32_t* w, uint32_t value) { __atomic_store_n(w, value, __ATOMIC_RELEASE); }
bool Swap(uint32_t* w, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool Aligned(const void* lock) { return lock != nullptr && reinterpret_cast<uintptr_t>(lock) % ZORX_LOCK_ALIGNMENT == 0; }

// This process's token, asked once; a forked child is another process and
// asks again.
std::atomic<uint32_t> g_token{0};

void ForgetTokenInChild() { g_token.store(0, std::memory_order_relaxed); }

uint32_t MyToken() {
  uint32_t token = g_token.load(std::memory_order_acquire);
  if (token != 0) return token;
  static const bool watching = (OnFork(nullptr, nullptr, ForgetTokenInChild), true);
  (void)watching;
  {
    const ExportScope scope;
    token = OwnerTokenOfThisProcess();
  }
  if ((token & kWaiters) != 0) return 0;  // no token the device makes has that bit
  g_token.store(token, std::memory_order_release);
  return token;
}

bool HolderRunning(uint32_t token) {
  const ExportScope scope;
  return OwnerTokenStillRunning(token);
}

// How long a wait that began at `start` may still go on: ZORX_WAIT_FOREVER's
// -1 for ever, otherwise what is left (0 when the time is up).
int64_t Remaining(int32_t timeout_ms, int64_t start) {
  if (timeout_ms < 0) return -1;
  const int64_t left = int64_t{timeout_ms} - (MonotonicMilliseconds() - start);
  return left > 0 ? left : 0;
}

uint32_t SliceWithin(uint32_t slice, int64_t remaining) {
  return remaining < 0 || remaining > slice ? slice : static_cast<uint32_t>(remaining);
}

// Takes the mutex whose words start at `m` for `token`.
int32_t LockMutexWords(uint32_t* m, uint32_t token, int32_t timeout_ms) {
  const int64_t start = timeout_ms > 0 ? MonotonicMilliseconds() : 0;
  uint32_t slice = kFirstSliceMs;
  bool waited = false;
  for (;;) {
    if (Load(&m[kState]) == kUnrecoverable) return ZORX_LOCK_UNRECOVERABLE;
    if (Swap(&m[kWord], 0, waited ? (token | kWaiters) : token)) break;
    const uint32_t seen = Load(&m[kWord]);
    if (seen == 0) continue;
    const uint32_t holder = seen & ~kWaiters;
    const int64_t remaining = Remaining(timeout_ms, start);
    // A try asks too: a lock whose holder is gone is free to take.
    if (remaining == 0 && (holder == token || HolderRunning(holder))) return ZORX_LOCK_TIMEOUT;
    if ((seen & kWaiters) == 0 && !Swap(&m[kWord], seen, seen | kWaiters)) continue;
    if (remaining != 0) {
      waited = true;
      WaitWhileWordIs(&m[kWord], seen | kWaiters, SliceWithin(slice, remaining));
      if (Load(&m[kWord]) != (seen | kWaiters)) continue;  // it moved: try again at once
      slice = slice * 2 < kLongestSliceMs ? slice * 2 : kLongestSliceMs;
      if (holder == token || HolderRunning(holder)) continue;
    }
    // The holder has ended: take the lock over from exactly what it left,
    // so that only one waiter does, and never from a holder that came since.
    if (Swap(&m[kWord], seen | kWaiters, token | kWaiters)) {
      if (Load(&m[kState]) != kUnrecoverable) Store(&m[kState], kOwnerDied);
      break;
    }
  }
  const uint32_t state = Load(&m[kState]);
  if (state == kUnrecoverable) {
    if ((__atomic_exchange_n(&m[kWord], 0, __ATOMIC_ACQ_REL) & kWaiters) != 0) WakeWordWaiters(&m[kWord]);
    return ZORX_LOCK_UNRECOVERABLE;
  }
  return state == kOwnerDied ? ZORX_LOCK_OWNER_DIED : ZORX_LOCKED;
}

int32_t UnlockMutexWords(uint32_t* m, uint32_t token) {
  if ((Load(&m[kWord]) & ~kWaiters) != token) return ZORX_LOCK_NOT_HELD;
  // Left without being mended: whatever it guards cannot be trusted again.
  if (Load(&m[kState]) == kOwnerDied) Store(&m[kState], kUnrecoverable);
  if ((__atomic_exchange_n(&m[kWord], 0, __ATOMIC_ACQ_REL) & kWaiters) != 0) WakeWordWaiters(&m[kWord]);
  return ZORX_LOCKED;
}

void InitMutexWords(uint32_t* m) {
  Store(&m[kWord], 0);
  Store(&m[kState], kConsistent);
  Store(&m[3], 0);
  Store(&m[kMutexMark], kMutexMarkValue);
}

bool IsMutex(void* lock) { return Aligned(lock) && Load(&Words(lock)[kMutexMark]) == kMutexMarkValue; }
bool IsSharedMutex(void* lock) {
  return Aligned(lock) && Load(&Words(lock)[kSharedMark]) == kSharedMarkValue &&
         Load(&Words(lock)[kMutexMark]) == kMutexMarkValue;
}

// The reader-writer lock's counters are changed under its guard. A guard
// whose holder died mid-change is taken over as it is: its counters move by
// single stores, and a writer that died is let go below.
class Guard {
 public:
  Guard(uint32_t* lock, uint32_t token) : lock_(lock), token_(token) {
    if (LockMutexWords(lock_, token_, ZORX_WAIT_FOREVER) == ZORX_LOCK_OWNER_DIED) Store(&lock_[kState], kConsistent);
  }
  ~Guard() { UnlockMutexWords(lock_, token_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  uint32_t* lock_;
  uint32_t token_;
};

void Announce(uint32_t* s) {
  __atomic_fetch_add(&s[kSequence], 1, __ATOMIC_ACQ_REL);
  WakeWordWaiters(&s[kSequence]);
}

// Called under the guard when the writer leaves (or was found dead): every
// reader that waits and was not let in yet goes in before the next writer.
void LetWaitingReadersIn(uint32_t* s) {
  Store(&s[kWriter], 0);
  const uint32_t waiting = Load(&s[kReadersWaiting]);
  const uint32_t granted = Load(&s[kGranted]);
  if (waiting > granted) {
    Store(&s[kGranted], waiting);
    Store(&s[kPhase], Load(&s[kPhase]) + 1);
  }
  Announce(s);
}

// Called under the guard: one more hold of `token`'s.
void AddReader(uint32_t* s, uint32_t token) {
  Store(&s[kReaders], Load(&s[kReaders]) + 1);
  uint32_t* free_entry = nullptr;
  for (uint32_t i = 0; i < kReaderEntries; ++i) {
    uint32_t* entry = &s[kReaderTable + 2 * i];
    if (Load(&entry[0]) == token) {
      Store(&entry[1], Load(&entry[1]) + 1);
      return;
    }
    if (free_entry == nullptr && Load(&entry[0]) == 0) free_entry = entry;
  }
  if (free_entry != nullptr) {
    Store(&free_entry[1], 1);
    Store(&free_entry[0], token);
  } else {
    Store(&s[kUntrackedReaders], Load(&s[kUntrackedReaders]) + 1);
  }
}

// Called under the guard: one hold of `token`'s fewer; false when it has none.
bool RemoveReader(uint32_t* s, uint32_t token) {
  const uint32_t readers = Load(&s[kReaders]);
  if (readers == 0) return false;
  bool found = false;
  for (uint32_t i = 0; i < kReaderEntries && !found; ++i) {
    uint32_t* entry = &s[kReaderTable + 2 * i];
    if (Load(&entry[0]) != token) continue;
    found = true;
    const uint32_t count = Load(&entry[1]);
    if (count <= 1) Store(&entry[0], 0);
    Store(&entry[1], count > 0 ? count - 1 : 0);
  }
  if (!found) {
    const uint32_t untracked = Load(&s[kUntrackedReaders]);
    if (untracked == 0) return false;
    Store(&s[kUntrackedReaders], untracked - 1);
  }
  Store(&s[kReaders], readers - 1);
  if (readers == 1 && Load(&s[kWritersWaiting]) != 0) Announce(s);
  return true;
}

// Takes back the holds of readers whose process has ended, asking about each
// outside the guard and dropping an entry only if it still names the same
// reader.
void DropEndedReaders(uint32_t* s, uint32_t token) {
  for (uint32_t i = 0; i < kReaderEntries; ++i) {
    uint32_t* entry = &s[kReaderTable + 2 * i];
    const uint32_t reader = Load(&entry[0]);
    if (reader == 0 || reader == token || HolderRunning(reader)) continue;
    const Guard guard(s, token);
    if (Load(&entry[0]) != reader) continue;
    const uint32_t count = Load(&entry[1]);
    const uint32_t readers = Load(&s[kReaders]);
    Store(&entry[0], 0);
    Store(&entry[1], 0);
    Store(&s[kReaders], readers > count ? readers - count : 0);
    Announce(s);
  }
}

// Sleeps until the sequence moves from `seen` or the slice ends; true when
// the writer `writer` (0: none) was found ended and let go, which the caller
// reports to whoever takes the lock next.
bool WaitForTurn(uint32_t* s, uint32_t token, uint32_t seen, uint32_t writer, uint32_t* slice, int64_t remaining) {
  WaitWhileWordIs(&s[kSequence], seen, SliceWithin(*slice, remaining));
  if (Load(&s[kSequence]) != seen) return false;
  *slice = *slice * 2 < kLongestSliceMs ? *slice * 2 : kLongestSliceMs;
  if (writer == 0 && Load(&s[kReaders]) != 0) DropEndedReaders(s, token);
  if (writer == 0 || writer == token || HolderRunning(writer)) return false;
  const Guard guard(s, token);
  if (Load(&s[kWriter]) != writer) return false;
  LetWaitingReadersIn(s);
  return true;
}

int32_t LockExclusive(uint32_t* s, uint32_t token, int32_t timeout_ms) {
  const int64_t start = timeout_ms > 0 ? MonotonicMilliseconds() : 0;
  uint32_t slice = kFirstSliceMs;
  bool registered = false, writer_died = false;
  for (;;) {
    uint32_t seen = 0, writer = 0;
    {
      const Guard guard(s, token);
      if (Load(&s[kWriter]) == 0 && Load(&s[kReaders]) == 0 && Load(&s[kGranted]) == 0) {
        if (registered) Store(&s[kWritersWaiting], Load(&s[kWritersWaiting]) - 1);
        Store(&s[kWriter], token);
        return writer_died ? ZORX_LOCK_OWNER_DIED : ZORX_LOCKED;
      }
      writer = Load(&s[kWriter]);
      if (Remaining(timeout_ms, start) == 0) {
        if (registered) {
          const uint32_t left = Load(&s[kWritersWaiting]) - 1;
          Store(&s[kWritersWaiting], left);
          if (left == 0 && writer == 0) Announce(s);  // readers held back by this writer may go in
        }
        return ZORX_LOCK_TIMEOUT;
      }
      if (!registered) Store(&s[kWritersWaiting], Load(&s[kWritersWaiting]) + 1);
      registered = true;
      seen = Load(&s[kSequence]);
    }
    writer_died |= WaitForTurn(s, token, seen, writer, &slice, Remaining(timeout_ms, start));
  }
}

int32_t LockShared(uint32_t* s, uint32_t token, int32_t timeout_ms) {
  const int64_t start = timeout_ms > 0 ? MonotonicMilliseconds() : 0;
  uint32_t slice = kFirstSliceMs;
  bool registered = false, writer_died = false;
  uint32_t phase = 0;
  for (;;) {
    uint32_t seen = 0, writer = 0;
    {
      const Guard guard(s, token);
      const bool granted = registered && Load(&s[kPhase]) != phase;
      const bool open = Load(&s[kWriter]) == 0 && Load(&s[kWritersWaiting]) == 0;
      // A reader let in by a leaving writer goes in even when its wait is up:
      // the writers behind it wait for it.
      if (granted || open) {
        if (registered) Store(&s[kReadersWaiting], Load(&s[kReadersWaiting]) - 1);
        if (granted) Store(&s[kGranted], Load(&s[kGranted]) - 1);
        AddReader(s, token);
        return writer_died ? ZORX_LOCK_OWNER_DIED : ZORX_LOCKED;
      }
      writer = Load(&s[kWriter]);
      if (Remaining(timeout_ms, start) == 0) {
        if (registered) Store(&s[kReadersWaiting], Load(&s[kReadersWaiting]) - 1);
        return ZORX_LOCK_TIMEOUT;
      }
      if (!registered) {
        Store(&s[kReadersWaiting], Load(&s[kReadersWaiting]) + 1);
        phase = Load(&s[kPhase]);
      }
      registered = true;
      seen = Load(&s[kSequence]);
    }
    writer_died |= WaitForTurn(s, token, seen, writer, &slice, Remaining(timeout_ms, start));
  }
}

// Every lock function but the two that make a lock: the lock must be of its
// kind, and this process must have its token, before `work` sees either.
template <typename Work>
int32_t OnLock(void* lock, bool shared, Work work) {
  if (shared ? !IsSharedMutex(lock) : (!IsMutex(lock) || IsSharedMutex(lock))) return ZORX_LOCK_BAD_ADDRESS;
  const uint32_t token = MyToken();
  return token == 0 ? ZORX_LOCK_NO_OWNER : work(Words(lock), token);
}

}  // namespace

extern "C" uint32_t zorx_process_token(void) { return MyToken(); }

extern "C" int32_t zorx_mutex_init(void* mutex) {
  if (!Aligned(mutex)) return ZORX_LOCK_BAD_ADDRESS;
  InitMutexWords(Words(mutex));
  return ZORX_LOCKED;
}

extern "C" int32_t zorx_mutex_lock(void* mutex, int32_t timeout_ms) {
  return OnLock(mutex, false, [timeout_ms](uint32_t* m, uint32_t token) { return LockMutexWords(m, token, timeout_ms); });
}

extern "C" int32_t zorx_mutex_unlock(void* mutex) { return OnLock(mutex, false, UnlockMutexWords); }

extern "C" int32_t zorx_mutex_consistent(void* mutex) {
  return OnLock(mutex, false, [](uint32_t* m, uint32_t token) {
    if ((Load(&m[kWord]) & ~kWaiters) != token || Load(&m[kState]) != kOwnerDied) return ZORX_LOCK_NOT_HELD;
    Store(&m[kState], kConsistent);
    return ZORX_LOCKED;
  });
}

extern "C" int32_t zorx_shared_mutex_init(void* lock) {
  if (!Aligned(lock)) return ZORX_LOCK_BAD_ADDRESS;
  uint32_t* s = Words(lock);
  for (uint32_t i = kGuardWords; i < kSharedWords; ++i) {
    if (i != kSharedMark) Store(&s[i], 0);
  }
  InitMutexWords(s);
  Store(&s[kSharedMark], kSharedMarkValue);
  return ZORX_LOCKED;
}

extern "C" int32_t zorx_shared_mutex_lock(void* lock, int32_t timeout_ms) {
  return OnLock(lock, true, [timeout_ms](uint32_t* s, uint32_t token) { return LockExclusive(s, token, timeout_ms); });
}

extern "C" int32_t zorx_shared_mutex_unlock(void* lock) {
  return OnLock(lock, true, [](uint32_t* s, uint32_t token) {
    const Guard guard(s, token);
    if (Load(&s[kWriter]) != token) return ZORX_LOCK_NOT_HELD;
    LetWaitingReadersIn(s);
    return ZORX_LOCKED;
  });
}

extern "C" int32_t zorx_shared_mutex_lock_shared(void* lock, int32_t timeout_ms) {
  return OnLock(lock, true, [timeout_ms](uint32_t* s, uint32_t token) { return LockShared(s, token, timeout_ms); });
}

extern "C" int32_t zorx_shared_mutex_unlock_shared(void* lock) {
  return OnLock(lock, true, [](uint32_t* s, uint32_t token) {
    const Guard guard(s, token);
    return RemoveReader(s, token) ? ZORX_LOCKED : ZORX_LOCK_NOT_HELD;
  });
}
