// The shared arena of this process: made or opened, mapped at its fixed
// base, and locked around every change of its bookkeeping.
#pragma once

#include <cstdint>
#include <string>

#include "pagelode/arena_layout.h"

namespace zavozi95::pagelode {

// What this process checked when it opened the arena. The bookkeeping is
// found through these and never through the words of the shared header,
// which any process of the user can overwrite.
struct Arena {
  std::string name;
  int fd;
  uint32_t base;
  uint32_t size;
  uint32_t page_count;
  ArenaTables tables;
  uint32_t wait_milliseconds;
  // The user this process ran as when it opened the arena: the header's
  // owner word is checked and put right against it without asking the
  // system on every request.
  uint32_t owner_uid;
  ArenaHeader* header;
  uint64_t* bitmap;
  SelectorEntry* selectors;
  RegionRecord* records;
  OwnerSlot* owners;
  NameEntry* names;
};

// The arena, made or opened on first use; nullptr when it cannot be had
// now, and then ArenaFailure() says why and what to change. A later call
// tries again, so a passing cause (a slow peer making the arena, a full file
// system) does not last for the life of the process. The device tells no
// one itself: the library reports its causes through its own channels.
Arena* OpenArena();

// The same, but an arena that does not exist yet is not made (for readers
// and read-only views): nullptr, and a later OpenArena may still make it.
Arena* OpenExistingArena();

// Maps the arena when the library is loaded, if it exists and can be used,
// so a process that only reads blocks handed to it needs no call first.
// Silent: a failure is met again, and told, by the first call.
void MapExistingArenaAtLoad();

// At unload in a living process: the owner slot given up (under the
// arena's lock), the arena unmapped and every descriptor of it closed; the
// settings are read again by the next use.
void CloseArenaAtUnload();

// Where the arena is mapped in this process; false while it is not.
bool MappedRange(uint32_t* base, uint32_t* size);

// Why the arena could not be had, or else why the latest request failed
// (damage found, a wait that ran out); empty when there is nothing to tell.
std::string ArenaFailure();

// Keeps the cause of a failed request for the library to report: damage
// and waits that ran out are told, never followed.
void NoteCause(const std::string& text);

// Notes damage found in the arena's bookkeeping, with what to do.
void NoteDamage(const Arena& arena, const std::string& what);

// Notes damage that was put right (from what this process knows or the
// kernel holds): the request goes on, and the library tells the line once
// even though the request succeeds.
void NoteRepair(const Arena& arena, const std::string& what);

// Whether a repair was noted since the last question (the question clears it).
bool TakeRepairNotice();

// Holds the arena's lock. The wait is bounded (PAGELODE_WAIT_MS); when it
// runs out, or the lock is no valid lock, or it cannot be recovered, one
// line says who holds it and what to do, and held() is false. A process
// that died holding it leaves the bookkeeping to be rebuilt from the
// region records, which happens here. A header whose geometry words were
// overwritten is told, put right from this process's checked geometry, and
// the request that found it fails.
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
  bool locked_;
};

// How many waits for the arena's lock the calling thread is in: 1 while it
// waits, more when a signal handler that interrupted the wait waits too.
// The library lets a signal handler call it while its thread only waits
// here, since the request that waits has changed nothing yet; the call the
// handler makes runs with the count at 0 and puts it back after.
uint32_t ArenaLockWaitsOfThread();
void SetArenaLockWaitsOfThread(uint32_t waits);

// Around fork: the lock of this process's arena state (OpenArena,
// ArenaFailure) is held across the fork and given back in the parent and in
// the child.
void HoldArenaStateForFork();
void ReleaseArenaStateAfterFork();

// Recomputes the bitmap, the selector table and the counters from the
// region records, and gives the memory of every free page back. Called with
// the lock held.
void RebuildBookkeeping(Arena& arena);

}  // namespace zavozi95::pagelode
