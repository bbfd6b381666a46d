// The bookkeeping at the start of the shared arena, as every process that
// maps the arena reads it.
//
// The arena is one shared-memory object mapped at the same base everywhere.
// Its first pages hold this header and the tables listed in ArenaTables; the
// pages after them are handed out as regions. The region records say where
// regions lie: the page bitmap, the selector table and the counters are
// derived from them and can be rebuilt after a process died while holding
// the lock. Whose a region is, the kernel's lock over its bytes decides.
//
// Every word here can be written by any process of the user, so a process
// reads it as outside input: the geometry it checked when it opened the
// arena is its own (Arena in arena.h), and records are checked before use.
#pragma once

#include <cstdint>

#include "pagelode/shared_mutex.h"

namespace zavozi95::pagelode {

inline constexpr uint64_t kArenaMagic = 0x45444F4C45474150ull;  // "PAGELODE"
// 3: the name directory; 4: a try-lock in each owner slot; 5: each region held
// by its owner's kernel lock over its bytes (a process that takes no such
// lock must not share the arena: its regions would count as left over); 6:
// readers hold a maker's regions and names may be kept (a process that knows
// neither would give back what a reader still reads).
inline constexpr uint32_t kArenaVersion = 6;

// Selectors: index x 8 + 7, as in an x86 local descriptor table (table
// indicator and privilege level 3); one selector spans 64 KB of a region.
inline constexpr uint32_t kSelectorEntries = 8192;
inline constexpr uint32_t kSelectorSpan = 65536;
inline constexpr uint16_t SelectorOfIndex(uint32_t index) { return static_cast<uint16_t>(index * 8 + 7); }
inline constexpr uint32_t IndexOfSelector(uint16_t selector) { return selector >> 3; }

struct SelectorEntry {
  uint32_t region;  // 0: free; kSelectorHeldByHost: kept from every region
  uint32_t base;
  uint32_t limit;   // bytes - 1
};

// An entry that a running process's host program holds in its own
// descriptor table (installed there before or beside the library) is kept
// from every region, so that each process can load every far pointer the
// arena hands out: region is this value (no region starts at 1), base the
// process's owner slot + 1 and limit that slot's generation. It goes when
// that owner is gone.
inline constexpr uint32_t kSelectorHeldByHost = 1;

// Owners. A process that takes regions holds an owner slot for its whole
// life: a write lock on one byte of the arena object, taken through an open
// file description of its own (fcntl F_OFD_SETLK), which the kernel drops
// when the process ends however it ends. "The owner is gone" means that
// byte is no longer locked, which any process can ask whatever PID
// namespace it runs in; the pid and start time are kept for tools to show.
inline constexpr uint32_t kOwnerSlots = 1024;
inline constexpr uint64_t kMakerLockByte = 0;        // held while the arena is being made
inline constexpr uint64_t kOwnerLockFirstByte = 16;  // slot i: this byte + i

// Readers. A process that found a name holds the publisher's regions: a read
// lock, on its own description, on the hold byte of the publisher's slot. Any
// number of readers share it, the kernel drops it when the reader ends, and
// while any process holds it the slot's owner's regions are not left over
// after the owner ended, nor is the slot taken again. The byte locks nothing
// but itself: it lies among the header's bytes, apart from every other lock.
inline constexpr uint64_t kHoldFirstByte = 2048;  // slot i: this byte + i
static_assert(kOwnerLockFirstByte + 1024 <= kHoldFirstByte, "hold bytes lie apart from the owner bytes");

//
// Asking the kernel costs a system call per slot, so every slot also holds a
// robust mutex that the thread which took the slot keeps locked: while it is
// held and its holder has not died, the owner runs, which a try-lock tells
// without entering the kernel. Only when it can be taken (the owner, or just
// that thread, ended) is the byte lock asked.
// What an owner that ended left behind, for the sweep to ask about again:
// only a hint of which slots to look at, never what decides (the hold byte
// and the kept names do, when a region is given back).
inline constexpr uint32_t kSlotEndedClean = 0;
inline constexpr uint32_t kSlotEndedHeld = 1;  // readers held its regions: the hold byte is asked at each sweep
inline constexpr uint32_t kSlotEndedKept = 2;  // it kept names: asked again once one is withdrawn

struct OwnerSlot {
  uint32_t in_use;      // 1 once taken; a hint for the sweep, the lock decides
  uint32_t generation;  // advanced each time the slot is taken
  int32_t pid;          // as the owner saw itself; shown, never trusted
  uint32_t ended;       // kSlotEnded*: what the owner left when it ended; a hint for the sweep
  uint64_t start;       // the owner's start time after boot, in clock ticks; shown only
  SharedMutex running;  // robust and process-shared; a hint, the byte lock decides
};

// Regions. The records below say what a region is; who owns it is held by
// the kernel: the owner keeps a write lock (F_OFD_SETLK, on its owner-slot
// description) over the region's bytes of the object, its pages and the free
// page after them, from before the region is used until it is freed or the
// owner ends. A reservation takes only a range the kernel grants, and
// reclamation only a range no process holds; the owner fields of a record
// are what tools show and what the owner puts right.
//
// One record per page of the arena; only a region's first page holds one.
struct RegionRecord {
  uint32_t pages;           // 0: no region starts here. Written last, cleared first.
  uint32_t committed;
  int32_t owner_pid;        // shown only
  uint32_t first_selector;  // selector index + 1; 0: no alias
  uint64_t owner_start;     // shown only
  uint32_t selector_count;
  uint32_t owner_slot;        // slot index + 1
  uint32_t owner_generation;  // the slot's generation when the region was taken
  uint32_t unused;
};

// The name directory: a name of up to 63 bytes for a flat address, kept
// with the owner slot of the process that published it, so that other
// processes find a block by name. An entry is free while name[0] is 0; a
// publisher writes the name's first byte last and a withdrawal clears it
// first. The entries of an owner that is gone are dropped by the same
// reclamation as its regions, unless it published them as kept, and a name
// never outlives the region its address lies in.
//
// A kept name holds its publisher's regions after the publisher ended, until
// any process withdraws it: no process is left to hold them in the kernel,
// so the word `kept` does. Any process of the user may withdraw a name of an
// ended publisher anyway, so a peer that clears the word takes nothing it
// could not; a peer that sets it keeps only regions that no running process
// holds from being given back: a running process's region is decided by its
// kernel lock alone, and a kept entry is answered only inside a region whose
// record names its publisher and that no running process holds.
inline constexpr uint32_t kNameEntries = 1024;
inline constexpr uint32_t kNameBytes = 64;  // the name and its terminating 0
inline constexpr uint32_t kLongestName = kNameBytes - 1;

struct NameEntry {
  char name[kNameBytes];
  uint32_t address;
  uint32_t owner_slot;        // slot index + 1
  uint32_t owner_generation;  // the slot's generation when the name was published
  int32_t owner_pid;          // shown only
  uint64_t owner_start;       // shown only
  uint32_t kept;              // 1: the name and its publisher's regions outlive the publisher
  uint32_t unused;
};

struct ArenaHeader {
  uint64_t magic;  // written last when the arena is made
  uint32_t version;
  uint32_t header_bytes;  // sizeof(ArenaHeader): another build's layout is refused
  uint32_t base;
  uint32_t page_count;       // pages of the whole arena
  uint32_t first_data_page;  // the pages before it hold the header and tables
  uint32_t owner_uid;
  uint32_t bitmap_offset;     // one bit a page: a region's pages and the free page after it
  uint32_t selectors_offset;  // kSelectorEntries SelectorEntry
  uint32_t records_offset;    // page_count RegionRecord
  uint32_t owners_offset;     // kOwnerSlots OwnerSlot
  uint32_t names_offset;      // kNameEntries NameEntry
  uint32_t names_in_use;      // entries of the name directory in use: 0 spares every walk of it
  uint32_t pages_in_use;      // pages of live regions
  uint32_t live_regions;
  uint32_t search_hint;       // every page below it is taken
  int32_t lock_holder_pid;    // who holds the lock now, for the line a waiter tells
  uint32_t lock_holder_slot;  // slot index + 1, 0 when not known
  uint32_t audit_epoch;       // raised when a region's words were found at odds with the kernel: each
                              // owner then checks its own records at its next request
  SharedMutex lock;           // robust and process-shared
};

// Where the tables lie, in the order they follow the header; each starts on
// a page. A new table is one more field here and one more line where the
// geometry is computed (arena.cpp).
struct ArenaTables {
  uint32_t bitmap_offset;
  uint32_t selectors_offset;
  uint32_t records_offset;
  uint32_t owners_offset;
  uint32_t names_offset;
  uint32_t first_data_page;
};

}  // namespace zavozi95::pagelode
