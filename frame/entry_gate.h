// Which exports a thread may enter while it is already inside one.
//
// A call of an export made while the same thread is inside an export is one
// of three things: the library's own call of an export (a reallocation's
// ZORAlloc and ZORFree, the release of a segment's descriptor, the
// histogram query), the host's handler calling from inside a report, or a
// signal handler that interrupted the thread somewhere in the middle of a
// call. The first two come at a point the library chose, where a call may
// run; the third finds the engine half way through an operation, and
// running it there hands blocks out twice. So the library opens the way in
// at the exact depth it calls from, and refuses every other nested entry at
// once: the export touches no engine state, answers its failure result and
// the refusal is told (ZOR_ERR_REENTERED) on a path that takes no lock.
//
// One more point lets a nested entry in: a thread that waits for the arena's
// lock, which another process holds, has started no change yet; a signal
// handler that calls there runs as it always did.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/export_lock.h"

namespace zavozi95 {

// The export depth at which a nested entry is let in (0: none), and how many
// calls of the host's handler the thread is inside. Initial-exec and
// constant-initialised, since a signal handler reads them.
extern constinit thread_local uint32_t t_open_depth __attribute__((tls_model("initial-exec")));
extern constinit thread_local uint32_t t_handler_calls __attribute__((tls_model("initial-exec")));

// Around the library's own call of an export: opens the way in for that
// call alone (its own nested calls need their own opening).
class [[nodiscard]] OwnExportCall {
 public:
  OwnExportCall() : saved_(t_open_depth) {
    t_open_depth = CurrentExportDepth();
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~OwnExportCall() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_open_depth = saved_;
  }
  OwnExportCall(const OwnExportCall&) = delete;
  OwnExportCall& operator=(const OwnExportCall&) = delete;

 private:
  uint32_t saved_;
};

// The library's own call of an export: OwnCall([&] { return ZORFree(h, a); }).
template <typename Call>
auto OwnCall(Call call) {
  const OwnExportCall own;
  return call();
}

// Around a call of the host's handler from inside a report: the handler may
// call the library.
class [[nodiscard]] HostHandlerCall {
 public:
  // A signal handler sees the way open whenever it sees the thread inside
  // the handler: the opening comes first and goes last.
  HostHandlerCall() : saved_(t_open_depth) {
    t_open_depth = CurrentExportDepth();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_handler_calls += 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~HostHandlerCall() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_handler_calls -= 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_open_depth = saved_;
  }
  HostHandlerCall(const HostHandlerCall&) = delete;
  HostHandlerCall& operator=(const HostHandlerCall&) = delete;

 private:
  uint32_t saved_;
};

// For an export entered while the thread is inside one: true when it may
// run; then `*arena_waits` is the count of arena-lock waits it interrupted,
// which the export puts back when it ends (0: nothing to put back). False
// when it is refused, after the refusal is told.
bool AdmitNestedEntry(uint32_t* arena_waits);

}  // namespace zavozi95
