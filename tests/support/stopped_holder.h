// A peer stopped while it holds the arena's lock, for tests of what a stuck
// holder does to everyone else.
//
// Seeing the peer's pid in the lock's holder word and then sending SIGSTOP
// does not put the stop inside the lock: a request takes the lock several
// times, and under load the stop can land after the peer left, between two
// of them. Read after the stop has taken effect, the word proves it: a
// stopped process cannot leave the lock, and it names itself only while it
// holds it. A stop that landed outside is let go and tried again.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pagelode/arena.h"
#include "pagelode/arena_layout.h"
#include "support/peer_process.h"

namespace zavozi95::test {

// The scheduler's state letter of a process ('T' once a stop has taken
// effect); '?' when it is gone.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '?' : stat[end_of_name + 2];
}

inline bool WaitForState(pid_t pid, char state, int milliseconds) {
  for (int waited = 0; waited < milliseconds; ++waited) {
    if (ProcessState(pid) == state) return true;
    usleep(1000);
  }
  return ProcessState(pid) == state;
}

inline pid_t LockHolderOf(const pagelode::Arena& arena) {
  return __atomic_load_n(&arena.header->lock_holder_pid, __ATOMIC_ACQUIRE);
}

// A peer whose test build pauses `microseconds` inside the arena's lock at
// every request, so that a stop can land there; the setting is for the peer
// alone and gone again from this process once it has started.
inline PeerProcess PeerThatPausesInsideTheLock(const std::vector<std::string>& args, const char* microseconds) {
  struct Unset {
    ~Unset() { unsetenv("ZOR_TEST_PAUSE_IN_LOCK_US"); }
  } unset;
  setenv("ZOR_TEST_PAUSE_IN_LOCK_US", microseconds, 1);
  return PeerProcess(args);
}

// Answers true with `peer` stopped inside the arena's lock; false when it
// was never seen there within the bound (it is left running then).
inline bool StopInsideTheArenaLock(PeerProcess& peer, const pagelode::Arena& arena, int milliseconds = 20000) {
  for (int waited = 0; waited < milliseconds; ++waited) {
    if (LockHolderOf(arena) != peer.pid()) {
      usleep(1000);
      continue;
    }
    peer.Kill(SIGSTOP);
    if (WaitForState(peer.pid(), 'T', 10000) && LockHolderOf(arena) == peer.pid()) return true;
    peer.Kill(SIGCONT);
  }
  return false;
}

}  // namespace zavozi95::test
