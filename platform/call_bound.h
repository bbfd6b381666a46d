// One bound for the waits of one call of the library.
//
// A call (the outermost export a thread is inside) may wait for the arena's
// maker when it attaches and for the arena's lock in each of its device
// requests. PAGELODE_WAIT_MS bounds all of them together, not each one: a
// wait may take what the call's earlier waits left of the bound, so a call
// that meets a stuck peer fails within the bound however many waits it
// makes. Time the call spends working counts for nothing, only its waits.
// Outside a call (the library's load, a tool that asks the device itself)
// every wait has the whole bound.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace zavozi95 {

struct CallState {
  uint32_t depth;      // exports the thread is inside
  uint32_t waited_ms;  // what the call's waits took so far
};

// Initial-exec and constant-initialised, like every thread-local of the
// library: one load relative to the thread pointer, no call into the loader.
extern constinit thread_local CallState t_call __attribute__((tls_model("initial-exec")));

inline void EnterCall() { ++t_call.depth; }

// Answers true when the outermost call has ended, which also ends its bound.
inline bool LeaveCall() {
  if (--t_call.depth != 0) return false;
  t_call.waited_ms = 0;
  return true;
}

inline bool InsideCall() { return t_call.depth != 0; }

// One wait of the calling thread, bounded by `bound_ms` as the setting
// gives it: left() is what it may take, and what it took is counted
// against the call when it ends.
class CallWait {
 public:
  explicit CallWait(uint32_t bound_ms) : start_ms_(MonotonicMilliseconds()), left_ms_(bound_ms) {
    if (t_call.depth != 0) left_ms_ = t_call.waited_ms >= bound_ms ? 0 : bound_ms - t_call.waited_ms;
  }
  ~CallWait() {
    if (t_call.depth == 0) return;
    const int64_t took = MonotonicMilliseconds() - start_ms_;
    const uint64_t waited = uint64_t{t_call.waited_ms} + static_cast<uint64_t>(took > 0 ? took : 0);
    t_call.waited_ms = waited > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(waited);
  }
  CallWait(const CallWait&) = delete;
  CallWait& operator=(const CallWait&) = delete;

  uint32_t left() const { return left_ms_; }
  int64_t deadline() const { return start_ms_ + left_ms_; }

 private:
  int64_t start_ms_;
  uint32_t left_ms_;
};

}  // namespace zavozi95
