// The shared arena of this process: made or opened once, mapped at its fixed
// base, and locked around every change of its bookkeeping.
#pragma once

#include <cstdint>
#include <string>

#include "pagelode/arena_layout.h"

namespace zavozi95::pagelode {

struct Arena {
  std::string name;
  int fd;
  uint32_t base;
  uint32_t size;
  ArenaHeader* header;
  uint64_t* bitmap;
  SelectorEntry* selectors;
  RegionRecord* records;
};

// The arena, made or opened on first use; nullptr when it cannot be had. The
// first failure of a process is told once, on standard error, with its
// cause and the setting to change.
Arena* OpenArena();

// Why the arena could not be had; empty while it can.
std::string ArenaFailure();

// Holds the arena's lock. A process that died holding it leaves the
// bookkeeping to be rebuilt from the region records, which happens here.
class ArenaLock {
 public:
  explicit ArenaLock(Arena& arena);
  ~ArenaLock();
  ArenaLock(const ArenaLock&) = delete;
  ArenaLock& operator=(const ArenaLock&) = delete;
  bool held() const { return held_; }

 private:
  Arena& arena_;
  bool held_;
};

// Recomputes the bitmap, the selector table and the counters from the
// region records, and gives the memory of every free page back. Called with
// the lock held.
void RebuildBookkeeping(Arena& arena);

}  // namespace zavozi95::pagelode
