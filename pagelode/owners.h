// Who owns a region: the owner slot a process holds in the arena for its
// whole life (see OwnerSlot in arena_layout.h), and the pid and start time
// that tools show beside it.
#pragma once

#include <cstdint>

#include "pagelode/arena.h"

namespace zavozi95::pagelode {

struct ProcessIdentity {
  int32_t pid;     // in the PID namespace of the process that wrote it
  uint64_t start;  // start time after boot, in clock ticks; 0 when unknown
};

// The calling process as it sees itself (recomputed after a fork).
ProcessIdentity CurrentProcess();

// A slot as this process knows it: its own copy, never read back from the
// arena.
struct OwnerRef {
  uint32_t slot;  // index
  uint32_t generation;
};

// The caller's slot, taken on first need. Called with the arena's lock
// held. False when every slot is held by a running process (told once).
bool TakeOwnerSlot(Arena& arena, OwnerRef* owner);

// Gives the caller's slot up at unload in a living process, once its
// regions went back, with the arena's lock held: its generation moves on, so
// that anything still naming it reads as a gone owner's, and the slot's
// try-lock is given back where this thread holds it. The slot's own lock
// goes with the owner locks (CloseOwnerLocks).
void GiveUpOwnerSlot(Arena& arena);

// The caller's slot if it has taken one.
bool OwnedSlot(OwnerRef* owner);

// Called with the arena's lock held: the caller's own slot words (in use,
// generation) put back from what it knows, when a peer changed them; told
// once. The kernel's lock on the slot's byte never moved.
void PutOwnSlotRight(Arena& arena);

// Whether some process holds slot `slot` now. A question the kernel
// answers from the lock; when it cannot be asked, the answer is yes.
bool OwnerSlotHeld(const Arena& arena, uint32_t slot);

// The same, called with the arena's lock held: the slot's try-lock answers
// first, the kernel only when it can be taken.
bool OwnerSlotHeldLocked(const Arena& arena, uint32_t slot);

// The caller's owner token (see DEVICE_OWNER_TOKEN), its slot taken first
// when it has none; 0 when no slot can be had.
uint32_t CallerOwnerToken(Arena& arena);

// Whether the process that `token` names still runs: its slot has the
// token's generation and is held.
bool OwnerTokenRunning(Arena& arena, uint32_t token);

}  // namespace zavozi95::pagelode
