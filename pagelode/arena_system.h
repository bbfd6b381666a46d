// What the page-provider device asks of the system it runs on, and nothing
// else: the shared object and its mapping, the shared locks, backing and
// discarding pages, the locks that tell a live owner from a gone one, and
// removing the object. One folder per system (pagelode/posix/) implements
// it; everything else in pagelode/ is the same everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "pagelode/arena.h"
#include "pagelode/settings.h"

namespace zavozi95::pagelode {

enum class Opening { kMayCreate, kExistingOnly, kAtLoad };

// --- Calls from the system part back into the common part -----------------

// The tables for an arena of `page_count` pages, in the order they follow
// the header, each on a page of its own.
ArenaTables TablesFor(uint32_t page_count);

// Points the table pointers of `arena` at its mapping.
void BindTables(Arena& arena);

// Lays out a fresh header and tables over the mapping, whose table pages are
// backed; false with the reason when the arena's lock cannot be made.
bool LayOutFreshArena(Arena& arena, std::string* why);

// Whether the header the arena holds was made for this process's settings
// and user; false with the reason and what to change.
bool CheckHeader(const Arena& arena, std::string* why);

// --- The system part ------------------------------------------------------

// Where the arena's object lives, for the lines that tell how to remove it.
std::string ObjectPath(const Arena& arena);

// Opens, or makes where `opening` allows it, the shared object the settings
// in `arena` name (name, base, size, wait, tables filled in), checks its
// owner and mode, maps it at its base without replacing any mapping, and
// waits within the bound for a peer that is making it. Answers false with
// `*missing` set when the object does not exist and may not be made.
bool MapArenaObject(Arena& arena, Opening opening, bool* missing, std::string* why);

// Unmaps the arena and closes the object.
void UnmapArenaObject(Arena& arena);

// Removes the object the settings name; false with `*missing` when there is
// none, else with the system's reason.
bool RemoveArenaObjectNamed(const std::string& name, bool* missing, std::string* why);

// Backs `bytes` at `offset` of the object, so that a commit that cannot be
// backed fails now and never as a fault on first touch. The object never
// grows: bytes past its end are refused, never added.
bool BackObjectBytes(const Arena& arena, uint64_t offset, uint64_t bytes);

// The object's size as the system has it now; `*bytes` is the arena's own
// size where the system keeps no such size. False when it cannot be asked.
bool ObjectBytes(const Arena& arena, uint64_t* bytes);

// Gives the memory of `bytes` at `offset` back; the object keeps its size.
void DiscardObjectBytes(const Arena& arena, uint64_t offset, uint64_t bytes);

// Makes a robust, process-shared lock word in the arena; 0 or the system's
// error number.
int MakeSharedMutex(SharedMutex* mutex);

enum class SharedLockOutcome { kTaken, kTakenFromDeadHolder, kHeldByCaller, kTimedOut, kNotRecoverable, kInvalid };

// Takes the lock word within `wait_milliseconds`; `*error_text` says the
// system's words for kInvalid.
SharedLockOutcome LockSharedMutex(SharedMutex* mutex, uint32_t wait_milliseconds, std::string* error_text);

// After kTakenFromDeadHolder, once the bookkeeping is rebuilt.
void MarkSharedMutexConsistent(SharedMutex* mutex);

void UnlockSharedMutex(SharedMutex* mutex);

// Whether a lock word read from the arena holds what this library writes
// there: its kind and flags, and an owner that a lock of that kind can
// hold. Asked before any call of the system is made on such a word,
// since a word a peer overwrote can fail an assertion inside the call and
// end the process. False with what is wrong.
bool SharedMutexIsSound(const SharedMutex* mutex, std::string* why);

// Right after the calling thread took the arena's lock: the words the
// system reads again at the unlock, kept by the thread.
void NoteSharedMutexTaken(SharedMutex* mutex);

// Before the caller gives back the lock it noted: the words a peer may have
// overwritten since are put back as the thread's lock has them, so the lock
// goes on working for everyone and the unlock follows no word of the
// peer's; false when none had to be.
bool PutHeldSharedMutexRight(SharedMutex* mutex);

// An owner slot's try-lock: made afresh and kept locked by the thread that
// took the slot; tried without a wait by everyone else, whether its holder
// still runs (true) or may be gone (false, the lock given back at once).
void MakeRunningMark(SharedMutex* mutex);
bool RunningMarkHeld(SharedMutex* mutex);
// Gives the mark back when the calling thread is the one that made it
// (another thread's mark is left to that thread's end).
void ReleaseRunningMark(SharedMutex* mutex);

// The owner-slot byte locks, on a description of the object that is this
// process's own, so that they die with the process alone. The caller's own
// description is opened on first need; false with the reason when it
// cannot be.
bool OpenOwnerLockDescription(const Arena& arena, std::string* why);
// Takes slot `slot`'s byte for this process; false while another holds it.
bool LockOwnerByte(uint32_t slot);
// Whether some process holds slot `slot`'s byte; true when it cannot be asked.
bool OwnerByteHeld(const Arena& arena, uint32_t slot);
// Gives slot `slot`'s byte back: taken by a try that found the slot held
// for its readers.
void UnlockOwnerByte(uint32_t slot);
// In a forked child: the parent's byte locks stay with the parent.
void ForgetOwnerLockDescription();
// At unload in a living process: every owner lock of this process given
// back, and what holds them closed.
void CloseOwnerLocks();

// A reader's hold on the regions of slot `slot`'s owner (kHoldFirstByte):
// shared by any number of readers, dropped by the kernel when the reader
// ends. Taken on the description above; false when it cannot be.
bool HoldOwnersRegions(uint32_t slot);
void ReleaseOwnersRegions(uint32_t slot);
// Whether any process, this one included, holds slot `slot`'s owner's
// regions as a reader; true when it cannot be asked.
bool OwnersRegionsHeld(const Arena& arena, uint32_t slot);
// The first slot from `from` on whose owner's regions some process holds as
// a reader; kOwnerSlots when none is (or when it cannot be asked: then every
// slot is answered as held, one by one).
uint32_t FirstSlotWithHeldRegions(const Arena& arena, uint32_t from);

// Regions held by the kernel: the owner of a region holds a write lock over
// its bytes of the object (its pages and the free page after them) on the
// description above, so that no other process can take any part of them and
// the kernel drops the hold when the owner ends. Where the system has no
// such locks the answers are kUnknown and the records decide.
enum class RangeHold { kNone, kHeld, kUnknown };

// Takes this process's hold over `bytes` at `offset`. False when another
// process holds part of them (`*busy`) or the hold cannot be taken. A part
// this process holds already is not refused by the kernel: the caller asks
// its own record of its regions first.
bool HoldObjectBytes(uint64_t offset, uint64_t bytes, bool* busy);
// Gives this process's hold over the bytes back.
void ReleaseObjectBytes(uint64_t offset, uint64_t bytes);
// Whether any process, this one included, holds any part of the bytes; the
// first held range the kernel names in `*held_offset`, `*held_bytes` (0: to
// the end). kHeld when the kernel cannot be asked.
RangeHold ObjectBytesHolder(const Arena& arena, uint64_t offset, uint64_t bytes, uint64_t* held_offset,
                            uint64_t* held_bytes);

}  // namespace zavozi95::pagelode
