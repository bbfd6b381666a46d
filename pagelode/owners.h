// Which process owns a region, and whether it still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zavozi95::pagelode {

struct ProcessIdentity {
  pid_t pid;
  uint64_t start;  // start time after boot, in clock ticks; 0 when unknown
};

// The calling process (recomputed after a fork).
ProcessIdentity CurrentProcess();

// False once the process has ended (also while it is a zombie) or its pid
// now names a later process; true when that cannot be told.
bool ProcessIsAlive(const ProcessIdentity& process);

}  // namespace zavozi95::pagelode
