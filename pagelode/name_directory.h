// The name directory of the arena: names for flat addresses, so that a
// process finds a block another process published without being handed its
// address. Every function but the *Locked ones takes the arena's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pagelode/arena.h"
#include "pagelode/owners.h"

namespace zavozi95::pagelode {

// A name is 1 to 63 printable ASCII characters (blanks included), read from
// at most kNameBytes bytes; answers its length, or 0 when it is no name.
uint32_t NameLength(const char* name);

// Each answers one of the NAME_* results of pages/device_protocol.h.
// Publishing needs an address in a live region of the caller and a name that
// no live process holds; the entry of a process that has ended is taken over.
// A kept name and its publisher's regions outlive the publisher until any
// process withdraws it; while a kept name's publisher has ended, nobody
// publishes that name again.
uint32_t PublishName(Arena& arena, const char* name, uint32_t address, bool kept = false);
// The address published under the name by a process that still runs, or
// kept by one that ended, when it lies in a live region of that process (or
// a region the ended one left); entries that claim less are not answered,
// whatever the directory's words say. The caller then holds the publisher's
// regions (all of them: a heap's data spans many) until it releases the
// name or ends.
uint32_t FindName(Arena& arena, const char* name, uint32_t* address);
// Lets go of what finding the name held; NAME_NOT_FOUND when this process
// holds nothing under it. Its regions go at the next sweep once their
// publisher has ended and nothing else holds them.
uint32_t ReleaseName(Arena& arena, const char* name);
// At unload, when this process's lock description closes: it holds nothing.
void ForgetReaderHolds();
// Only the publisher withdraws a name, or anyone once the publisher is gone.
// The caller is known by its owner slot.
uint32_t WithdrawName(Arena& arena, const char* name);

struct NameView {
  std::string name;
  uint32_t address;
  ProcessIdentity owner;  // shown only
  bool owner_alive;       // the owner still holds its slot
  bool kept;
  bool held;              // some process that found a name of the owner holds its regions
  bool answered;          // a find answers it: a valid name, in a region its publisher holds or left
};
// Every entry in use; false (and none) when the lock could not be taken.
bool ViewNames(Arena& arena, std::vector<NameView>* names);

// With the lock held: whether a kept name names slot `slot` (any
// generation), or the publisher that slot `owner_slot` (index + 1) held at
// `owner_generation`.
bool SlotHasKeptNamesLocked(const Arena& arena, uint32_t slot);
bool NameKeptForLocked(const Arena& arena, uint32_t owner_slot, uint32_t owner_generation);

// With the lock held: drops the names of processes that have ended (but the
// kept ones), and the
// names of addresses in [first, end) (a region being given back). Both
// answer how many were dropped.
uint32_t DropNamesOfEndedOwnersLocked(Arena& arena);
uint32_t DropNamesInRangeLocked(Arena& arena, uint32_t first, uint32_t end);
// With the lock held, after a holder died: frees every entry that is not
// whole (no terminator, or an address outside the data pages).
void CheckNamesLocked(Arena& arena);

}  // namespace zavozi95::pagelode
