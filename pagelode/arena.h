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

// The arena, made or opened on first use; nullptr when it cannot be had,
// and then ArenaFailure() says why and what to change. The device tells no
// one itself: the library reports its failure through its own channels.
Arena* OpenArena();

// The same, but an arena that does not exist yet is not made (for readers
// and read-only views): nullptr, and a later OpenArena may still make it.
Arena* OpenExistingArena();

// Maps the arena when the library is loaded, if it exists and can be used,
// so a process that only reads blocks handed to it needs no call first.
// Silent: a failure is met again, and told, by the first call.
void MapExistingArenaAtLoad();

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
