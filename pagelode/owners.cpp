#include "pagelode/owners.h"

#include <string>

#include "pagelode/arena_system.h"
#include "pagelode/name_directory.h"
#include "pages/device_protocol.h"
#include "platform/process_identity.h"
#include "platform/thread_events.h"

namespace zavozi95::pagelode {

namespace {

// What this process knows of itself; a forked child starts afresh.
struct Self {
  ProcessIdentity identity{0, 0};
  bool has_slot = false;
  OwnerRef slot{0, 0};
  bool slot_repair_told = false;
};

Self g_self;

void ForgetSelfInChild() {
  ForgetOwnerLockDescription();
  g_self = Self{};
}

void RegisterForkHandler() {
  static const bool registered = (OnFork(nullptr, nullptr, ForgetSelfInChild), true);
  (void)registered;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  RegisterForkHandler();
  if (g_self.identity.pid == 0) {
    const int32_t pid = CurrentProcessId();
    g_self.identity = ProcessIdentity{pid, ProcessStartTime(pid)};
  }
  return g_self.identity;
}

bool OwnedSlot(OwnerRef* owner) {
  if (!g_self.has_slot) return false;
  *owner = g_self.slot;
  return true;
}

void GiveUpOwnerSlot(Arena& a) {
  if (g_self.has_slot && g_self.slot.slot < kOwnerSlots) {
    OwnerSlot& s = a.owners[g_self.slot.slot];
    s.generation += 1;
    if (s.generation == 0) s.generation = 1;
    ReleaseRunningMark(&s.running);
  }
  g_self.has_slot = false;
}

bool OwnerSlotHeld(const Arena& a, uint32_t slot) {
  if (slot >= kOwnerSlots) return false;
  if (g_self.has_slot && g_self.slot.slot == slot) return true;
  return OwnerByteHeld(a, slot);
}

bool OwnerSlotHeldLocked(const Arena& a, uint32_t slot) {
  if (slot >= kOwnerSlots) return false;
  if (g_self.has_slot && g_self.slot.slot == slot) return true;
  if (RunningMarkHeld(&a.owners[slot].running)) return true;  // its thread runs, so its process does
  return OwnerSlotHeld(a, slot);
}

void PutOwnSlotRight(Arena& a) {
  if (!g_self.has_slot) return;
  OwnerSlot& s = a.owners[g_self.slot.slot];
  const uint32_t generation = s.generation;
  const uint32_t in_use = __atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE);
  if (generation == g_self.slot.generation && in_use == 1) return;
  s.generation = g_self.slot.generation;
  s.pid = g_self.identity.pid;
  s.start = g_self.identity.start;
  __atomic_store_n(&s.in_use, 1u, __ATOMIC_RELEASE);
  if (g_self.slot_repair_told) return;
  g_self.slot_repair_told = true;
  NoteRepair(a, "owner slot " + std::to_string(g_self.slot.slot) + " said generation " + std::to_string(generation) +
                    (in_use == 1 ? "" : ", not in use,") + " while its owner (this process, generation " +
                    std::to_string(g_self.slot.generation) + ") runs; the owner put it back");
}

bool TakeOwnerSlot(Arena& a, OwnerRef* owner) {
  if (OwnedSlot(owner)) {
    PutOwnSlotRight(a);
    return true;
  }
  const ProcessIdentity me = CurrentProcess();
  if (std::string why; !OpenOwnerLockDescription(a, &why)) {
    NoteCause("the arena " + a.name + " cannot be opened a second time for this process's owner lock: " + why);
    return false;
  }
  // Free slots first: a slot still marked in use but unlocked belongs to a
  // process that ended, whose regions the sweep gives back.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kOwnerSlots; ++i) {
      OwnerSlot& s = a.owners[i];
      const bool marked = __atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE) != 0;
      if (marked != (pass == 1)) continue;
      if (!LockOwnerByte(i)) continue;  // held by a running process
      // The regions of an owner that ended stay its own while readers hold
      // them or its names are kept: its slot is not taken again until then,
      // so that neither the hold byte nor a kept name meets a new owner.
      if (OwnersRegionsHeld(a, i) || SlotHasKeptNamesLocked(a, i)) {
        UnlockOwnerByte(i);
        continue;
      }
      // Nobody else touches the try-lock of a slot without the arena's lock,
      // which this process holds: it is made afresh and kept locked. It is
      // taken by a try, as it is only ever tried: it never orders with any
      // lock that is waited for.
      MakeRunningMark(&s.running);
      s.pid = me.pid;
      s.start = me.start;
      s.ended = kSlotEndedClean;
      s.generation += 1;
      if (s.generation == 0) s.generation = 1;
      __atomic_store_n(&s.in_use, 1u, __ATOMIC_RELEASE);
      g_self.slot = OwnerRef{i, s.generation};
      g_self.has_slot = true;
      *owner = g_self.slot;
      return true;
    }
  }
  NoteCause("every one of the " + std::to_string(kOwnerSlots) + " owner slots of the arena " + a.name +
           " is held by a running process; end some of them or use another PAGELODE_ARENA");
  return false;
}

uint32_t CallerOwnerToken(Arena& a) {
  ArenaLock lock(a);
  OwnerRef me{};
  if (!lock.held() || !TakeOwnerSlot(a, &me)) return 0;
  return ((me.slot + 1) << kOwnerTokenSlotShift) | (me.generation & kOwnerTokenGenerationMask);
}

bool OwnerTokenRunning(Arena& a, uint32_t token) {
  const uint32_t slot_plus_one = (token >> kOwnerTokenSlotShift) & 0x7FF;
  if (slot_plus_one == 0 || slot_plus_one > kOwnerSlots) return false;
  const uint32_t slot = slot_plus_one - 1;
  ArenaLock lock(a);
  // Without the arena's lock the kernel is asked alone, which is what decides.
  if (!lock.held()) return OwnerSlotHeld(a, slot);
  const uint32_t generation = __atomic_load_n(&a.owners[slot].generation, __ATOMIC_ACQUIRE);
  return (generation & kOwnerTokenGenerationMask) == (token & kOwnerTokenGenerationMask) &&
         OwnerSlotHeldLocked(a, slot);
}

}  // namespace zavozi95::pagelode
