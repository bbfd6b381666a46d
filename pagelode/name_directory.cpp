#include "pagelode/name_directory.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "pagelode/arena_system.h"
#include "pagelode/page_map.h"
#include "pages/device_protocol.h"
#include "platform/thread_events.h"

namespace zavozi95::pagelode {

namespace {

static_assert(kNameRecordBytes == kNameBytes, "a name travels to the device as one directory name");

// The caller, by the owner slot it holds; a process without one owns no name.
bool IsOwn(const NameEntry& e) {
  OwnerRef me{};
  // Slots are stored plus 1, so slot 0 is kept as 1 and a zeroed entry matches nobody. The
  // generation tells this process from an earlier holder of the same slot.
  return OwnedSlot(&me) && e.owner_slot == me.slot + 1 && e.owner_generation == me.generation;
}

bool OwnerGone(const Arena& a, const NameEntry& e) { return OwnerIsGone(a, e.owner_slot, e.owner_generation); }

bool IsKept(const NameEntry& e) { return e.kept != 0; }

// The slots whose owners' regions this process holds as a reader, by the
// names it found: a slot's hold goes with the last name found of it. Used
// with the arena's lock held; a forked child holds nothing (its parent's
// holds stay the parent's).
struct ReaderHolds {
  std::map<std::string, std::set<uint32_t>> slots_of_name;
  std::map<uint32_t, uint32_t> names_of_slot;
};

ReaderHolds& Holds() {
  static auto* holds = new ReaderHolds;
  static const bool registered = (OnFork(nullptr, nullptr, [] { *holds = ReaderHolds{}; }), true);
  (void)registered;
  return *holds;
}

// Takes this process's hold on the regions of the entry's publisher; false
// (with the cause kept) when the kernel cannot be asked for it.
bool HoldPublisherOf(Arena& a, const NameEntry& e, const std::string& name) {
  const uint32_t slot = e.owner_slot - 1;
  ReaderHolds& holds = Holds();
  if (const auto found = holds.slots_of_name.find(name);
      found != holds.slots_of_name.end() && found->second.count(slot) != 0) {
    return true;
  }
  std::string why;
  const bool held_already = holds.names_of_slot.count(slot) != 0;
  if (!OpenOwnerLockDescription(a, &why) || (!held_already && !HoldOwnersRegions(slot))) {
    if (why.empty()) why = strerror(errno);
    NoteCause("the regions published as '" + name + "' in the arena " + a.name +
              " cannot be held for this process: " + why);
    return false;
  }
  holds.slots_of_name[name].insert(slot);
  holds.names_of_slot[slot] += 1;
  return true;
}

// The acquire pairs with the release store that ends PublishName: whoever sees the first byte also
// sees the fields written before it.
bool InUse(const NameEntry& e) { return __atomic_load_n(&e.name[0], __ATOMIC_ACQUIRE) != 0; }

// The entry's name, read only within the entry whatever its bytes hold.
uint32_t StoredLength(const NameEntry& e) { return static_cast<uint32_t>(strnlen(e.name, kNameBytes)); }

bool Holds(const NameEntry& e, const char* name, uint32_t length) {
  // Comparing lengths first keeps "ab" from matching "abc".
  return InUse(e) && StoredLength(e) == length && memcmp(e.name, name, length) == 0;
}

bool InDataPages(const Arena& a, uint32_t address) {
  // The sums are made in 64 bits because an arena may end at 4 GB: base 0xF0000000 plus size
  // 0x10000000 would wrap to 0 in 32 bits, and no address would pass.
  const uint64_t first = uint64_t{a.base} + uint64_t{a.header->first_data_page} * kPageBytes;
  return address >= first && address < uint64_t{a.base} + a.size;
}

// Call it for a used entry, as it also lowers the count. The guard keeps a count that is already 0
// from wrapping to 4294967295.
void Clear(Arena& a, NameEntry& e) {
  __atomic_store_n(&e.name[0], '\0', __ATOMIC_RELEASE);
  memset(&e, 0, sizeof e);
  if (a.header->names_in_use > 0) a.header->names_in_use -= 1;
}

// Every entry is looked at: the count of entries in use is a word any
// process can write, and a wrong one must neither hide a name nor let it be
// published twice. The directory is small enough to walk under the lock.
NameEntry* Lookup(Arena& a, const char* name, uint32_t length) {
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    if (Holds(a.names[i], name, length)) return &a.names[i];
  }
  return nullptr;
}

// An entry of the name that nobody may publish over: its publisher still
// holds its slot, or it is kept. Any entry of the name counts, even where
// another (a copy written by a peer) belongs to a process that ended.
bool NameIsTaken(Arena& a, const char* name, uint32_t length) {
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    const NameEntry& e = a.names[i];
    if (Holds(e, name, length) && (!OwnerGone(a, e) || IsKept(e))) return true;
  }
  return false;
}

// An entry is answered only when everything it claims holds now: its bytes
// are a name, and its address lies in a live region of its running
// publisher (whose slot the kernel says is held), or, kept, in a region its
// ended publisher left that no running process holds. Any other entry was
// left by an owner that is gone or written by a peer: it leads nowhere.
bool Answers(const Arena& a, const NameEntry& e) {
  if (NameLength(e.name) != StoredLength(e) || !InDataPages(a, e.address)) return false;
  if (!OwnerGone(a, e)) return AddressInLiveRegionOf(a, e.address, e.owner_slot, e.owner_generation);
  // Only a kept name outlives its publisher.
  return IsKept(e) && EndedOwnersRegionHoldsLocked(a, e.address, e.owner_slot, e.owner_generation);
}

// The count of entries in use made again from the entries, at every
// publish and withdrawal: a count a peer wrote lasts until the next one.
void Recount(Arena& a) {
  uint32_t in_use = 0;
  for (uint32_t i = 0; i < kNameEntries; ++i) in_use += InUse(a.names[i]) ? 1 : 0;
  a.header->names_in_use = in_use;
}

NameEntry* FreeEntry(Arena& a) {
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    if (!InUse(a.names[i])) return &a.names[i];
  }
  return nullptr;
}

}  // namespace

uint32_t NameLength(const char* name) {
  if (name == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(strnlen(name, kNameBytes));
  // strnlen stops at 64, so a name without a terminator in its 64 bytes gives 64 and is refused.
  if (length == 0 || length > kLongestName) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Bytes from 0x80 up are refused whether char is signed or not: they compare as negative or as
    // above 0x7E.
    if (name[i] < 0x20 || name[i] > 0x7E) return 0;
  }
  return length;
}

uint32_t PublishName(Arena& a, const char* name, uint32_t address, bool kept) {
  const uint32_t length = NameLength(name);
  if (length == 0) return NAME_BAD;
  ArenaLock lock(a);
  if (!lock.held()) return NAME_NO_ARENA;
  OwnerRef me{};  // a process whose region holds the address has its slot
  if (!InDataPages(a, address) || RegionHoldingAddressLocked(a, address) == 0 || !OwnedSlot(&me)) {
    return NAME_NOT_YOUR_BLOCK;
  }
  if (NameIsTaken(a, name, length)) return NAME_TAKEN;
  // Entries of the name left by processes that ended go, so that the name
  // is held by one entry again.
  for (NameEntry* old; (old = Lookup(a, name, length)) != nullptr;) Clear(a, *old);
  NameEntry* entry = FreeEntry(a);
  if (entry == nullptr && DropNamesOfEndedOwnersLocked(a) > 0) entry = FreeEntry(a);
  if (entry == nullptr) return NAME_DIRECTORY_FULL;
  const ProcessIdentity identity = CurrentProcess();
  entry->address = address;
  entry->owner_slot = me.slot + 1;
  entry->owner_generation = me.generation;
  entry->owner_pid = identity.pid;
  entry->owner_start = identity.start;
  entry->kept = kept ? 1 : 0;
  memcpy(entry->name + 1, name + 1, length - 1);
  __atomic_store_n(&entry->name[0], name[0], __ATOMIC_RELEASE);
  Recount(a);
  return NAME_DONE;
}

uint32_t FindName(Arena& a, const char* name, uint32_t* address) {
  *address = 0;
  const uint32_t length = NameLength(name);
  if (length == 0) return NAME_BAD;
  ArenaLock lock(a);
  if (!lock.held()) return NAME_NO_ARENA;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    const NameEntry& e = a.names[i];
    if (!Holds(e, name, length) || !Answers(a, e)) continue;
    if (!IsOwn(e) && !HoldPublisherOf(a, e, std::string(name, length))) return NAME_NO_ARENA;
    *address = e.address;
    return NAME_DONE;
  }
  return NAME_NOT_FOUND;
}

void ForgetReaderHolds() { Holds() = ReaderHolds{}; }

uint32_t ReleaseName(Arena& a, const char* name) {
  const uint32_t length = NameLength(name);
  if (length == 0) return NAME_BAD;
  ArenaLock lock(a);
  if (!lock.held()) return NAME_NO_ARENA;
  ReaderHolds& holds = Holds();
  const auto found = holds.slots_of_name.find(std::string(name, length));
  if (found == holds.slots_of_name.end()) return NAME_NOT_FOUND;
  for (const uint32_t slot : found->second) {
    if (--holds.names_of_slot[slot] != 0) continue;
    holds.names_of_slot.erase(slot);
    ReleaseOwnersRegions(slot);
  }
  holds.slots_of_name.erase(found);
  return NAME_DONE;
}

uint32_t WithdrawName(Arena& a, const char* name) {
  const uint32_t length = NameLength(name);
  if (length == 0) return NAME_BAD;
  ArenaLock lock(a);
  if (!lock.held()) return NAME_NO_ARENA;
  // Every entry of the name that the caller may take away goes; one that a
  // running process other than the caller holds stays.
  bool found = false, refused = false, cleared = false;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    NameEntry& e = a.names[i];
    if (!Holds(e, name, length)) continue;
    found = true;
    if (!IsOwn(e) && !OwnerGone(a, e)) {
      refused = true;
      continue;
    }
    const uint32_t slot = e.owner_slot;
    const bool kept_by_ended = IsKept(e) && OwnerGone(a, e);
    Clear(a, e);
    cleared = true;
    // The sweep asks again about what the ended publisher left.
    if (kept_by_ended && slot != 0 && slot <= kOwnerSlots) {
      __atomic_store_n(&a.owners[slot - 1].ended, kSlotEndedHeld, __ATOMIC_RELEASE);
    }
  }
  if (cleared) Recount(a);
  return cleared ? NAME_DONE : found && refused ? NAME_NOT_YOURS : NAME_NOT_FOUND;
}

bool ViewNames(Arena& a, std::vector<NameView>* names) {
  names->clear();
  ArenaLock lock(a);
  if (!lock.held()) return false;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    const NameEntry& e = a.names[i];
    if (!InUse(e)) continue;
    const bool slot_named = e.owner_slot != 0 && e.owner_slot <= kOwnerSlots;
    names->push_back(NameView{std::string(e.name, StoredLength(e)), e.address,
                              ProcessIdentity{e.owner_pid, e.owner_start}, !OwnerGone(a, e), IsKept(e),
                              slot_named && OwnersRegionsHeld(a, e.owner_slot - 1), Answers(a, e)});
  }
  return true;
}

uint32_t DropNamesOfEndedOwnersLocked(Arena& a) {
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    NameEntry& e = a.names[i];
    if (InUse(e) && !IsKept(e) && OwnerGone(a, e)) {
      Clear(a, e);
      ++dropped;
    }
  }
  return dropped;
}

bool SlotHasKeptNamesLocked(const Arena& a, uint32_t slot) {
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    const NameEntry& e = a.names[i];
    if (InUse(e) && IsKept(e) && e.owner_slot == slot + 1) return true;
  }
  return false;
}

bool NameKeptForLocked(const Arena& a, uint32_t owner_slot, uint32_t owner_generation) {
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    const NameEntry& e = a.names[i];
    if (InUse(e) && IsKept(e) && e.owner_slot == owner_slot && e.owner_generation == owner_generation) return true;
  }
  return false;
}

uint32_t DropNamesInRangeLocked(Arena& a, uint32_t first, uint32_t end) {
  // The one place the count is heeded: every region's free and keep comes
  // here, and a walk of the whole directory would cost each of them more
  // than the rest of the request. A count a peer set to 0 only leaves an
  // entry that leads into a region no longer live, which no find answers,
  // or into a later region of the same publisher, where a peer could point
  // an entry anyway; and it lasts until the next publish or withdrawal
  // counts again.
  if (a.header->names_in_use == 0) return 0;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    NameEntry& e = a.names[i];
    if (InUse(e) && e.address >= first && e.address < end) {
      Clear(a, e);
      ++dropped;
    }
  }
  return dropped;
}

void CheckNamesLocked(Arena& a) {
  // The count is derived: it is made again from the entries.
  uint32_t in_use = 0;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    NameEntry& e = a.names[i];
    if (!InUse(e)) continue;
    // A stored length of kNameBytes means no terminator was found. Clear is not used here, as it
    // would adjust the old count, which is replaced below.
    if (StoredLength(e) == kNameBytes || !InDataPages(a, e.address)) {
      __atomic_store_n(&e.name[0], '\0', __ATOMIC_RELEASE);
      memset(&e, 0, sizeof e);
    } else {
      ++in_use;
    }
  }
  a.header->names_in_use = in_use;
}

}  // namespace zavozi95::pagelode
