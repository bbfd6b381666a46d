#include "pagelode/name_directory.h"

#include <cstring>

#include "pagelode/page_map.h"
#include "pages/device_protocol.h"

namespace zavozi95::pagelode {

namespace {

static_assert(kNameRecordBytes == kNameBytes, "a name travels to the device as one directory name");

// The caller, by the owner slot it holds; a process without one owns no name.
bool IsOwn(const NameEntry& e) {
  OwnerRef me{};
  return OwnedSlot(&me) && e.owner_slot == me.slot + 1 && e.owner_generation == me.generation;
}

bool OwnerGone(const Arena& a, const NameEntry& e) { return OwnerIsGone(a, e.owner_slot, e.owner_generation); }

bool InUse(const NameEntry& e) { return __atomic_load_n(&e.name[0], __ATOMIC_ACQUIRE) != 0; }

// The entry's name, read only within the entry whatever its bytes hold.
uint32_t StoredLength(const NameEntry& e) { return static_cast<uint32_t>(strnlen(e.name, kNameBytes)); }

bool Holds(const NameEntry& e, const char* name, uint32_t length) {
  return InUse(e) && StoredLength(e) == length && memcmp(e.name, name, length) == 0;
}

bool InDataPages(const Arena& a, uint32_t address) {
  const uint64_t first = uint64_t{a.base} + uint64_t{a.header->first_data_page} * kPageBytes;
  return address >= first && address < uint64_t{a.base} + a.size;
}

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

// A name that a running process holds: any entry of it whose publisher
// still holds its slot, even where another entry of the same name (a copy
// written by a peer) belongs to a process that ended.
bool HeldByARunningProcess(Arena& a, const char* name, uint32_t length) {
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    if (Holds(a.names[i], name, length) && !OwnerGone(a, a.names[i])) return true;
  }
  return false;
}

// An entry is answered only when everything it claims holds now: its name
// is a name, its publisher still holds its slot (the kernel's answer), and
// its address lies in a live region of that publisher. Any other entry was
// left by an owner that is gone or written by a peer: it leads nowhere.
bool Answers(const Arena& a, const NameEntry& e) {
  if (NameLength(e.name) != StoredLength(e) || OwnerGone(a, e)) return false;
  return InDataPages(a, e.address) && AddressInLiveRegionOf(a, e.address, e.owner_slot, e.owner_generation);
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
  if (length == 0 || length > kLongestName) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (name[i] < 0x20 || name[i] > 0x7E) return 0;
  }
  return length;
}

uint32_t PublishName(Arena& a, const char* name, uint32_t address) {
  const uint32_t length = NameLength(name);
  if (length == 0) return NAME_BAD;
  ArenaLock lock(a);
  if (!lock.held()) return NAME_NO_ARENA;
  OwnerRef me{};  // a process whose region holds the address has its slot
  if (!InDataPages(a, address) || RegionHoldingAddressLocked(a, address) == 0 || !OwnedSlot(&me)) {
    return NAME_NOT_YOUR_BLOCK;
  }
  if (HeldByARunningProcess(a, name, length)) return NAME_TAKEN;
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
    *address = e.address;
    return NAME_DONE;
  }
  return NAME_NOT_FOUND;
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
    Clear(a, e);
    cleared = true;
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
    names->push_back(NameView{std::string(e.name, StoredLength(e)), e.address,
                             ProcessIdentity{e.owner_pid, e.owner_start}, !OwnerGone(a, e), Answers(a, e)});
  }
  return true;
}

uint32_t DropNamesOfEndedOwnersLocked(Arena& a) {
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < kNameEntries; ++i) {
    NameEntry& e = a.names[i];
    if (InUse(e) && OwnerGone(a, e)) {
      Clear(a, e);
      ++dropped;
    }
  }
  return dropped;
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
