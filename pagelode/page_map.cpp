#include "pagelode/page_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>

#include "pagelode/arena_system.h"
#include "pagelode/name_directory.h"
#include "pagelode/selectors.h"
#include "pages/device_protocol.h"
#include "platform/thread_events.h"

namespace zavozi95::pagelode {

namespace {

// The regions this process reserved, by first page, with their page
// counts: what it knows of its own regions whatever their records say now,
// and exactly the ranges its description holds in the kernel. In order, so
// that a run can be checked against them. Used with the arena's lock held;
// a forked child starts with none (its parent's holds stay the parent's).
std::map<uint32_t, uint32_t>& OwnRegions() {
  static auto* regions = new std::map<uint32_t, uint32_t>;
  static const bool registered = (OnFork(nullptr, nullptr, [] { regions->clear(); }), true);
  (void)registered;
  return *regions;
}

// Regions (by first page) whose shared words were found at odds with the
// kernel or with what this process knows: each is told once.
std::unordered_set<uint32_t>& ToldRegions() {
  static auto* told = new std::unordered_set<uint32_t>;
  return *told;
}

bool FirstTimeTold(uint32_t page) { return ToldRegions().insert(page).second; }

#ifdef ZAVOZI95_TEST_HOOKS
bool g_kernel_holds = true;
#else
constexpr bool g_kernel_holds = true;
#endif

bool PageTaken(const Arena& a, uint32_t page) { return (a.bitmap[page / 64] >> (page % 64)) & 1; }

void MarkPages(Arena& a, uint32_t first, uint32_t count, bool taken) {
  const uint32_t end = first + std::min(count, a.page_count - std::min(first, a.page_count));
  for (uint32_t p = first; p < end; ++p) {
    const uint64_t bit = uint64_t{1} << (p % 64);
    if (taken) {
      a.bitmap[p / 64] |= bit;
    } else {
      a.bitmap[p / 64] &= ~bit;
    }
  }
}

// A region takes its pages and the page after it, unless it ends the arena.
// `pages` has passed RecordIsSane, so the footprint is never 0.
uint32_t FootprintOf(const Arena& a, uint32_t first, uint32_t pages) {
  return std::min(pages + 1, a.page_count - first);
}

uint32_t PageOf(const Arena& a, uint32_t address) { return (address - a.base) / kPageBytes; }
uint32_t AddressOf(const Arena& a, uint32_t page) { return a.base + page * kPageBytes; }

uint64_t BytesOfPages(uint32_t pages) { return uint64_t{pages} * kPageBytes; }

uint32_t SelectorsFor(uint32_t pages) {
  return static_cast<uint32_t>((uint64_t{pages} * kPageBytes + kSelectorSpan - 1) / kSelectorSpan);
}

uint32_t SearchHint(const Arena& a) {
  return std::clamp(a.header->search_hint, a.tables.first_data_page, a.page_count);
}

// The one test of a record: its pages lie in the data pages, and no other
// region starts among them or on the free page after them.
bool RecordIsSane(const Arena& a, uint32_t page, uint32_t pages) {
  if (page < a.tables.first_data_page || page >= a.page_count) return false;
  if (pages == 0 || pages > a.page_count - page) return false;
  const uint32_t end = page + FootprintOf(a, page, pages);
  for (uint32_t q = page + 1; q < end; ++q) {
    if (__atomic_load_n(&a.records[q].pages, __ATOMIC_ACQUIRE) != 0) return false;
  }
  return true;
}

void NoteBadRecord(const Arena& a, uint32_t page, uint32_t pages, const char* why) {
  char text[160];
  snprintf(text, sizeof text, "the region record at 0x%08x says %u pages (%s)", AddressOf(a, page), pages, why);
  NoteDamage(a, text);
}

// The checked page count of the region that starts at `page`; 0 when none
// starts there or its record is damaged (told).
uint32_t RegionPagesAt(const Arena& a, uint32_t page) {
  if (page < a.tables.first_data_page || page >= a.page_count) return 0;
  const uint32_t pages = __atomic_load_n(&a.records[page].pages, __ATOMIC_ACQUIRE);
  if (pages == 0) return 0;
  if (!RecordIsSane(a, page, pages)) {
    NoteBadRecord(a, page, pages, "past the arena's end or over another region");
    // If it is a living owner's, the owner puts it right at its next request.
    __atomic_add_fetch(&a.header->audit_epoch, 1u, __ATOMIC_RELEASE);
    return 0;
  }
  return pages;
}

// The page of the region that starts at `address`, with its checked page
// count; false when there is none.
bool RegionAt(const Arena& a, uint32_t address, uint32_t* page, uint32_t* pages) {
  if (address < a.base || (address - a.base) % kPageBytes != 0 || address - a.base >= a.size) return false;
  *page = PageOf(a, address);
  *pages = RegionPagesAt(a, *page);
  return *pages != 0;
}

bool IsOwn(const RegionRecord& r) {
  OwnerRef me{};
  return OwnedSlot(&me) && r.owner_slot == me.slot + 1 && r.owner_generation == me.generation;
}

// The caller's record of its region at `page` of `pages` pages, as it
// wrote it. When a peer changed it, it is written again from what the
// caller knows (told once), provided no other region starts among its pages;
// false when it cannot be put right.
bool PutOwnRecordRight(Arena& a, uint32_t page, uint32_t pages) {
  RegionRecord& r = a.records[page];
  OwnerRef me{};
  if (!OwnedSlot(&me)) return false;
  const uint32_t found = __atomic_load_n(&r.pages, __ATOMIC_ACQUIRE);
  if (found == pages && r.owner_slot == me.slot + 1 && r.owner_generation == me.generation && PageTaken(a, page)) {
    return true;
  }
  if (!RecordIsSane(a, page, pages)) {
    NoteBadRecord(a, page, found, "another region starts among the pages this process reserved there");
    return false;
  }
  const uint32_t found_slot = r.owner_slot, found_generation = r.owner_generation;
  const bool words_right = found == pages && found_slot == me.slot + 1 && found_generation == me.generation;
  const ProcessIdentity identity = CurrentProcess();
  r.owner_pid = identity.pid;
  r.owner_start = identity.start;
  r.owner_slot = me.slot + 1;
  r.owner_generation = me.generation;
  __atomic_store_n(&r.pages, pages, __ATOMIC_RELEASE);
  MarkPages(a, page, FootprintOf(a, page, pages), true);
  if (FirstTimeTold(page)) {
    char text[256];
    if (words_right) {
      snprintf(text, sizeof text, "the page map marked the region at 0x%08x free; its owner marked it taken again",
               AddressOf(a, page));
    } else {
      snprintf(text, sizeof text,
               "the region record at 0x%08x said %u pages, owner slot %u generation %u; its owner put it back to %u "
               "pages, slot %u generation %u, from what it reserved",
               AddressOf(a, page), found, found_slot, found_generation, pages, me.slot + 1, me.generation);
    }
    NoteRepair(a, text);
  }
  return true;
}

// The caller's own region that starts at `address`, by what it reserved,
// its record put right where a peer changed it; false when the caller
// reserved no region there.
bool OwnRegionAt(Arena& a, uint32_t address, uint32_t* page, uint32_t* pages) {
  if (address < a.base || (address - a.base) % kPageBytes != 0 || address - a.base >= a.size) return false;
  const auto known = OwnRegions().find(PageOf(a, address));
  if (known == OwnRegions().end()) return false;
  *page = known->first;
  *pages = known->second;
  return PutOwnRecordRight(a, *page, *pages);
}

// Once another process found one of the regions at odds with the kernel,
// every owner checks its own records at its next request.
void AuditOwnRecordsWhenAsked(Arena& a) {
  static uint32_t seen_epoch = 0;
  const uint32_t epoch = __atomic_load_n(&a.header->audit_epoch, __ATOMIC_ACQUIRE);
  if (epoch == seen_epoch) return;
  seen_epoch = epoch;
  for (const auto& [page, pages] : OwnRegions()) PutOwnRecordRight(a, page, pages);
}

// The first region of the caller whose footprint meets [page, page + count).
const std::pair<const uint32_t, uint32_t>* OwnRegionMeeting(const Arena& a, uint32_t page, uint32_t count) {
  auto it = OwnRegions().lower_bound(page + count);
  if (it == OwnRegions().begin()) return nullptr;
  --it;
  return it->first + FootprintOf(a, it->first, it->second) > page ? &*it : nullptr;
}

enum class OwnerState { kAlive, kGone, kUnknown };

// Whether a region's owner still holds its slot. A record that names no
// slot is damage: neither alive nor to be taken back.
OwnerState OwnerStateOf(const Arena& a, const RegionRecord& r) {
  if (r.owner_slot == 0 || r.owner_slot > kOwnerSlots) return OwnerState::kUnknown;
  const uint32_t slot = r.owner_slot - 1;
  if (a.owners[slot].generation != r.owner_generation) return OwnerState::kGone;
  return OwnerSlotHeldLocked(a, slot) ? OwnerState::kAlive : OwnerState::kGone;
}

// Whether any process holds a part of the region's pages in the kernel. Its
// owner holds them all, so any run that takes the first page meets it.
RangeHold KernelHoldOf(const Arena& a, uint32_t page, uint32_t pages) {
  if (!g_kernel_holds) return RangeHold::kUnknown;
  uint64_t held_offset = 0, held_bytes = 0;
  return ObjectBytesHolder(a, BytesOfPages(page), BytesOfPages(FootprintOf(a, page, pages)), &held_offset,
                           &held_bytes);
}

// Whether a reader holds the regions of an owner that has ended. Which
// regions were that owner's only the records' slot words say, and a peer
// can point those elsewhere: so while any ended owner's regions are held, no
// region that no running process owns is given back. Holds end with their
// readers; the first sweep after the last one takes everything back.
bool AnEndedOwnersRegionsAreHeld(const Arena& a) {
  for (uint32_t slot = FirstSlotWithHeldRegions(a, 0); slot < kOwnerSlots;
       slot = FirstSlotWithHeldRegions(a, slot + 1)) {
    if (!OwnerSlotHeldLocked(a, slot)) return true;
  }
  return false;
}

// Whether the region outlives its owner, which no running process holds:
// a process that found one of the owner's names holds the owner's slot's
// hold byte (the kernel's answer), or one of the owner's names is kept. The
// record's slot says whose it was; a record a peer pointed elsewhere can
// keep memory no running process owns, never take one's.
bool OutlivesItsOwner(const Arena& a, const RegionRecord& r) {
  if (r.owner_slot != 0 && r.owner_slot <= kOwnerSlots &&
      (OwnersRegionsHeld(a, r.owner_slot - 1) || NameKeptForLocked(a, r.owner_slot, r.owner_generation))) {
    return true;
  }
  return AnEndedOwnersRegionsAreHeld(a);
}

// Whether no running process owns the region. The kernel decides wherever
// it holds regions: a range some process holds is never taken, whatever the
// slot and the generations say (told once), and a range no process holds
// belongs to no running process. Elsewhere the words do.
bool OwnerLetGo(const Arena& a, uint32_t page, uint32_t pages) {
  const OwnerState words = OwnerStateOf(a, a.records[page]);
  switch (KernelHoldOf(a, page, pages)) {
    case RangeHold::kNone:
      return true;
    case RangeHold::kUnknown:
      return words == OwnerState::kGone;
    case RangeHold::kHeld:
      break;
  }
  if (words != OwnerState::kGone) return false;
  // Its owner puts its words right at its next request.
  __atomic_add_fetch(&a.header->audit_epoch, 1u, __ATOMIC_RELEASE);
  if (FirstTimeTold(page)) {
    const RegionRecord& r = a.records[page];
    char text[256];
    snprintf(text, sizeof text,
             "the region at 0x%08x names owner slot %u generation %u, which is not its owner's now, yet a running "
             "process holds it in the kernel; it is left to that process",
             AddressOf(a, page), r.owner_slot, r.owner_generation);
    NoteRepair(a, text);
  }
  return false;
}

// Whether a region may be given back as its owner's leftover: no running
// process owns it and nothing holds it past its owner's end.
bool RegionIsLeftOver(const Arena& a, uint32_t page, uint32_t pages) {
  return OwnerLetGo(a, page, pages) && !OutlivesItsOwner(a, a.records[page]);
}

void PunchHole(const Arena& a, uint32_t first_page, uint32_t pages) {
  // Never into the tables, never past the end: the object keeps its size.
  first_page = std::max(first_page, a.tables.first_data_page);
  if (first_page >= a.page_count) return;
  pages = std::min(pages, a.page_count - first_page);
  if (pages == 0) return;
  DiscardObjectBytes(a, uint64_t{first_page} * kPageBytes, uint64_t{pages} * kPageBytes);
}

// First fit from `from`.
uint32_t FindFreeRunFrom(const Arena& a, uint32_t from, uint32_t pages) {
  const uint32_t count = a.page_count;
  uint32_t run_start = from;
  uint32_t run = 0;
  for (uint32_t p = run_start; p < count;) {
    if (p % 64 == 0 && a.bitmap[p / 64] == ~uint64_t{0}) {
      p += 64;
      run_start = p;
      run = 0;
      continue;
    }
    if (PageTaken(a, p)) {
      run_start = p + 1;
      run = 0;
    } else if (++run == pages + 1) {
      return run_start;
    }
    ++p;
  }
  return run >= pages && run_start < count ? run_start : 0;  // a region may end the arena
}

// First fit from the hint: every page below the hint is taken. The hint is
// shared and may be wrong: when nothing is found past it, the pages below
// it are searched too, which gives the same first fit when it was right.
uint32_t FindFreeRun(const Arena& a, uint32_t pages) {
  const uint32_t hint = SearchHint(a);
  const uint32_t found = FindFreeRunFrom(a, hint, pages);
  return found != 0 || hint == a.tables.first_data_page ? found : FindFreeRunFrom(a, a.tables.first_data_page, pages);
}

// The first selector (index + 1) the region's record names, when the table
// holds every one of them for this region; 0 otherwise, so that a record a
// peer pointed at another region's selectors never hands them out as this
// region's alias.
uint32_t RecordedSelectorsOf(const Arena& a, uint32_t page, uint32_t pages) {
  const RegionRecord& r = a.records[page];
  const uint32_t first = r.first_selector;
  const uint32_t count = r.selector_count;
  if (first == 0 || first > kSelectorEntries || count == 0 || count > SelectorsFor(pages) ||
      count > kSelectorEntries - (first - 1)) {
    return 0;
  }
  const uint32_t region = AddressOf(a, page);
  for (uint32_t i = first - 1; i < first - 1 + count; ++i) {
    if (a.selectors[i].region != region) return 0;
  }
  return first;
}

// Clears the selectors of a region: only entries that name it, within what
// a region of its size can have.
void ReleaseSelectorsOf(Arena& a, uint32_t page, uint32_t pages) {
  RegionRecord& r = a.records[page];
  const uint32_t first = r.first_selector;
  const uint32_t count = std::min(r.selector_count, SelectorsFor(pages));
  __atomic_store_n(&r.first_selector, 0u, __ATOMIC_RELEASE);
  r.selector_count = 0;
  if (first == 0 || first > kSelectorEntries) return;
  const uint32_t region = AddressOf(a, page);
  for (uint32_t i = first - 1; i < first - 1 + count && i < kSelectorEntries; ++i) {
    if (a.selectors[i].region != region) continue;
    a.selectors[i] = SelectorEntry{0, 0, 0};
    ClearDescriptor(i);
  }
}

// Takes a region (its checked page count) out of the bookkeeping and gives
// its memory back.
void DropRegion(Arena& a, uint32_t page, uint32_t pages) {
  RegionRecord& r = a.records[page];
  __atomic_store_n(&r.pages, 0u, __ATOMIC_RELEASE);
  ReleaseSelectorsOf(a, page, pages);
  r.committed = 0;
  r.owner_pid = 0;
  r.owner_start = 0;
  r.owner_slot = 0;
  r.owner_generation = 0;
  MarkPages(a, page, FootprintOf(a, page, pages), false);
  ArenaHeader& h = *a.header;
  h.pages_in_use -= std::min(h.pages_in_use, pages);
  h.live_regions -= std::min(h.live_regions, 1u);
  h.search_hint = std::min(SearchHint(a), page);
  // A name must never lead to memory that is gone or handed out again.
  DropNamesInRangeLocked(a, AddressOf(a, page), AddressOf(a, page) + pages * kPageBytes);
  PunchHole(a, page, pages);
  // The kernel's hold goes last, once nothing of the region is left that
  // another process's reservation could meet.
  if (const auto own = OwnRegions().find(page); own != OwnRegions().end()) {
    ReleaseObjectBytes(BytesOfPages(page), BytesOfPages(FootprintOf(a, page, own->second)));
    OwnRegions().erase(own);
  }
}

template <typename Visit>
void ForEachRegionPage(const Arena& a, Visit visit) {
  for (uint32_t p = a.tables.first_data_page; p < a.page_count;) {
    if (p % 64 == 0 && a.bitmap[p / 64] == 0) {
      p += 64;
      continue;
    }
    const uint32_t pages = PageTaken(a, p) ? RegionPagesAt(a, p) : 0;
    if (pages != 0) {
      visit(p, pages);
      p += FootprintOf(a, p, pages);
    } else {
      ++p;
    }
  }
}

Reclaimed ReclaimLocked(Arena& a) {
  Reclaimed done{0, 0, DropNamesOfEndedOwnersLocked(a)};
  ForEachRegionPage(a, [&](uint32_t page, uint32_t pages) {
    if (OwnRegions().count(page) != 0 || !RegionIsLeftOver(a, page, pages)) return;
    done.regions += 1;
    done.pages += pages;
    DropRegion(a, page, pages);
  });
  return done;
}

// The prompt part of reclamation, at every reserve and free: only slots
// marked in use are asked, one lock test each; a walk over the records
// follows only when an owner is found gone.
//
// An owner that ended while readers held its regions, or with kept names,
// leaves its slot marked (`ended`): a held one is asked again at each sweep
// (one lock test), a kept one once a name of it is withdrawn.
uint32_t EndedStateOf(const Arena& a, uint32_t slot) {
  if (SlotHasKeptNamesLocked(a, slot)) return kSlotEndedKept;
  return OwnersRegionsHeld(a, slot) ? kSlotEndedHeld : kSlotEndedClean;
}

bool LetGoSinceItEnded(const Arena& a, uint32_t slot) {
  return __atomic_load_n(&a.owners[slot].ended, __ATOMIC_ACQUIRE) == kSlotEndedHeld &&
         EndedStateOf(a, slot) == kSlotEndedClean;
}

Reclaimed SweepGoneOwners(Arena& a) {
  bool any_gone = false;
  for (uint32_t i = 0; i < kOwnerSlots && !any_gone; ++i) {
    if (__atomic_load_n(&a.owners[i].in_use, __ATOMIC_ACQUIRE) == 0) {
      any_gone = LetGoSinceItEnded(a, i);
    } else {
      any_gone = !OwnerSlotHeldLocked(a, i);
    }
  }
  if (!any_gone) return Reclaimed{0, 0, 0};
  const Reclaimed done = ReclaimLocked(a);
  for (uint32_t i = 0; i < kOwnerSlots; ++i) {
    OwnerSlot& s = a.owners[i];
    if (__atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE) != 0 && !OwnerSlotHeldLocked(a, i)) {
      __atomic_store_n(&s.ended, EndedStateOf(a, i), __ATOMIC_RELEASE);
      __atomic_store_n(&s.in_use, 0u, __ATOMIC_RELEASE);
    } else if (__atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE) == 0 && LetGoSinceItEnded(a, i)) {
      __atomic_store_n(&s.ended, kSlotEndedClean, __ATOMIC_RELEASE);
    }
  }
  return done;
}

// The first page of the run the page map calls free that holds a region
// record, 0 when none does: a bitmap that says otherwise was overwritten.
uint32_t RecordInRun(const Arena& a, uint32_t page, uint32_t pages) {
  const uint32_t end = page + FootprintOf(a, page, pages);
  for (uint32_t q = page; q < end; ++q) {
    if (__atomic_load_n(&a.records[q].pages, __ATOMIC_ACQUIRE) != 0) return q;
  }
  return 0;
}

// Whether the object still has the size the arena was made with: a peer
// may have cut it short (its pages past the end would fault) or grown it.
// Every request that backs, punches or hands out its pages asks first,
// before it touches the arena at all, and fails when it changed; the
// library never sizes it again.
bool ObjectKeepsItsSize(const Arena& a) {
  uint64_t bytes = 0;
  if (!ObjectBytes(a, &bytes)) {
    NoteCause("the arena " + a.name + "'s object cannot be examined: " + std::string(strerror(errno)));
    return false;
  }
  if (bytes == a.size) return true;
  NoteCause("the arena " + a.name + "'s object is " + std::to_string(bytes) + " bytes where it was made with " +
            std::to_string(a.size) + ": another process " + (bytes < a.size ? "cut it short" : "grew it") +
            " (ftruncate); no request backs or hands out its pages now, and a process that touches pages past its "
            "end gets SIGBUS; "
            "end the processes that use the arena and remove " + ObjectPath(a));
  return false;
}

enum class Claim { kTaken, kHeldElsewhere, kFailed };
constexpr uint32_t kMostClaimsPerRequest = 4096;

// Takes the kernel's hold over a run the page map calls free. When some
// process holds a part of it already, the page map was wrong there: those
// pages of the run are marked taken again (told once) and the search goes
// on past them.
Claim ClaimRun(Arena& a, uint32_t page, uint32_t pages) {
  if (!g_kernel_holds) return Claim::kTaken;
  const uint32_t footprint = FootprintOf(a, page, pages);
  uint64_t held_offset = 0, held_bytes = 0;
  bool busy = false;
  if (const auto* own = OwnRegionMeeting(a, page, footprint); own != nullptr) {
    // The kernel would join a hold of this process's own with the new one.
    held_offset = BytesOfPages(own->first);
    held_bytes = BytesOfPages(FootprintOf(a, own->first, own->second));
  } else if (HoldObjectBytes(BytesOfPages(page), BytesOfPages(footprint), &busy)) {
    return Claim::kTaken;
  } else if (!busy) {
    const std::string reason = strerror(errno);
    char at[16];
    snprintf(at, sizeof at, "0x%08x", AddressOf(a, page));
    NoteCause(std::string("the pages at ") + at + " of the arena " + a.name + " cannot be held for this process: " +
              reason);
    return Claim::kFailed;
  } else if (ObjectBytesHolder(a, BytesOfPages(page), BytesOfPages(footprint), &held_offset, &held_bytes) !=
             RangeHold::kHeld) {
    return Claim::kHeldElsewhere;  // its holder let go meanwhile: the run is tried again
  }
  const uint64_t run_end = BytesOfPages(page + footprint);
  const uint64_t held_end = held_bytes == 0 || held_offset + held_bytes > run_end ? run_end : held_offset + held_bytes;
  const uint32_t first = static_cast<uint32_t>(std::max(held_offset, BytesOfPages(page)) / kPageBytes);
  const uint32_t last = static_cast<uint32_t>((held_end + kPageBytes - 1) / kPageBytes);
  MarkPages(a, first, last - first, true);
  if (FirstTimeTold(first)) {
    char text[192];
    snprintf(text, sizeof text,
             "the page map marked pages 0x%08x to 0x%08x free while a running process holds them; they are marked "
             "taken again",
             AddressOf(a, first), AddressOf(a, last) - 1);
    NoteRepair(a, text);
  }
  return Claim::kHeldElsewhere;
}

// A host entry is kept from regions only while its process holds the slot
// it was kept for.
bool HostKeepIsLive(const Arena& a, const SelectorEntry& e) {
  return e.region == kSelectorHeldByHost && !OwnerIsGone(a, e.base, e.limit);
}

// Keeps the entries this process's host holds from the regions of every
// process: once for each owner slot it takes, and again whenever a read of
// its table finds more. An entry a live region holds already is that
// region's; this process then cannot load that far pointer.
void KeepHostEntries(Arena& a, const OwnerRef& me) {
  for (uint32_t i = 0; i < kSelectorEntries; ++i) {
    if (!HostHoldsEntry(i)) continue;
    SelectorEntry& e = a.selectors[i];
    if (e.region == 0 || (e.region == kSelectorHeldByHost && !HostKeepIsLive(a, e))) {
      e = SelectorEntry{kSelectorHeldByHost, me.slot + 1, me.generation};
    }
  }
}

void KeepHostEntriesOnce(Arena& a, const OwnerRef& me) {
  static OwnerRef kept_for{~0u, 0};
  if (kept_for.slot == me.slot && kept_for.generation == me.generation) return;
  kept_for = me;
  if (ReadHostEntries()) KeepHostEntries(a, me);
}

// A host entry found where a selector was to go: the host may have
// installed more since the last read.
void KeepHostEntriesFoundSince(Arena& a) {
  ReadHostEntries();
  OwnerRef me{};
  if (OwnedSlot(&me)) KeepHostEntries(a, me);
}

}  // namespace

#ifdef ZAVOZI95_TEST_HOOKS
void SetKernelHoldsForMeasurement(bool on) { g_kernel_holds = on; }
#endif

uint32_t ReserveRegion(Arena& a, uint32_t pages) {
  if (!ObjectKeepsItsSize(a)) return 0;
  ArenaLock lock(a);
  if (!lock.held() || pages == 0 || pages > a.page_count - a.tables.first_data_page) return 0;
  PutOwnSlotRight(a);  // before the sweep asks about it
  SweepGoneOwners(a);
  OwnerRef me{};
  if (!TakeOwnerSlot(a, &me)) return 0;
  KeepHostEntriesOnce(a, me);
  AuditOwnRecordsWhenAsked(a);
  // Each run the kernel refuses has at least one page marked taken again,
  // so the search ends; the bound only caps the calls a hostile page map
  // can cost one request.
  uint32_t page = 0;
  bool reclaimed = false;
  for (uint32_t attempt = 0;; ++attempt) {
    page = FindFreeRun(a, pages);
    if (page == 0 && !reclaimed) {
      reclaimed = true;
      if (ReclaimLocked(a).regions > 0) page = FindFreeRun(a, pages);
    }
    if (page == 0) return 0;
    const uint32_t recorded = RecordInRun(a, page, pages);
    const Claim claim = ClaimRun(a, page, pages);
    if (claim == Claim::kTaken && recorded != 0) {
      // No process holds the pages, yet a record lies among them: the
      // damage is told and not followed.
      if (g_kernel_holds) ReleaseObjectBytes(BytesOfPages(page), BytesOfPages(FootprintOf(a, page, pages)));
      char text[128];
      snprintf(text, sizeof text, "the page map marks page 0x%08x of a region free", AddressOf(a, recorded));
      NoteDamage(a, text);
      return 0;
    }
    if (claim == Claim::kTaken) break;
    if (claim == Claim::kFailed || attempt == kMostClaimsPerRequest) return 0;
  }
  const ProcessIdentity identity = CurrentProcess();
  RegionRecord& r = a.records[page];
  r.owner_pid = identity.pid;
  r.owner_start = identity.start;
  r.owner_slot = me.slot + 1;
  r.owner_generation = me.generation;
  r.committed = 0;
  r.first_selector = 0;
  r.selector_count = 0;
  __atomic_store_n(&r.pages, pages, __ATOMIC_RELEASE);
  MarkPages(a, page, FootprintOf(a, page, pages), true);
  a.header->pages_in_use += pages;
  a.header->live_regions += 1;
  if (SearchHint(a) == page) a.header->search_hint = page + FootprintOf(a, page, pages);
  OwnRegions()[page] = pages;
  return AddressOf(a, page);
}

bool CommitRegion(Arena& a, uint32_t region, uint32_t pages) {
  if (!ObjectKeepsItsSize(a)) return false;
  ArenaLock lock(a);
  uint32_t page = 0, region_pages = 0;
  if (!lock.held() || !OwnRegionAt(a, region, &page, &region_pages)) return false;
  if (pages == 0 || pages > region_pages) return false;
  // Inside the object's size: the arena never grows.
  if (!BackObjectBytes(a, uint64_t{page} * kPageBytes, uint64_t{pages} * kPageBytes)) return false;
  a.records[page].committed = 1;
  return true;
}

uint16_t AliasRegion(Arena& a, uint32_t region, uint32_t bytes) {
  ArenaLock lock(a);
  uint32_t page = 0, pages = 0;
  if (!lock.held() || !OwnRegionAt(a, region, &page, &pages)) return 0;
  if (bytes == 0 || bytes > uint64_t{pages} * kPageBytes) return 0;
  RegionRecord* r = &a.records[page];
  const uint32_t count = static_cast<uint32_t>((uint64_t{bytes} + kSelectorSpan - 1) / kSelectorSpan);
  if (const uint32_t recorded = RecordedSelectorsOf(a, page, pages); recorded != 0) {
    return r->selector_count >= count ? SelectorOfIndex(recorded - 1) : 0;
  }
  // Selectors the table does not hold for this region are none of its own.
  r->first_selector = 0;
  r->selector_count = 0;
  uint32_t run = 0;
  uint32_t first = 0;
  for (uint32_t i = 0; i < kSelectorEntries && run < count; ++i) {
    SelectorEntry& e = a.selectors[i];
    if (e.region == kSelectorHeldByHost && !HostKeepIsLive(a, e)) e = SelectorEntry{0, 0, 0};
    // This process's own host entries too, should another region have held
    // one when it kept them.
    if (e.region != 0 || HostHoldsEntry(i)) {
      run = 0;
      first = i + 1;
    } else {
      ++run;
    }
  }
  if (run < count) return 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t span_bytes = std::min<uint32_t>(kSelectorSpan, bytes - k * kSelectorSpan);
    a.selectors[first + k] = SelectorEntry{region, region + k * kSelectorSpan, span_bytes - 1};
  }
  r->selector_count = count;
  __atomic_store_n(&r->first_selector, first + 1, __ATOMIC_RELEASE);
  return SelectorOfIndex(first);
}

bool FreeRegion(Arena& a, uint32_t region) {
  if (!ObjectKeepsItsSize(a)) return false;
  ArenaLock lock(a);
  if (!lock.held()) return false;
  PutOwnSlotRight(a);
  SweepGoneOwners(a);
  AuditOwnRecordsWhenAsked(a);
  uint32_t page = 0, pages = 0;
  if (OwnRegionAt(a, region, &page, &pages)) {
    DropRegion(a, page, pages);
    return true;
  }
  // Another's region only once it is left over; a record that names this
  // process is no region it reserved.
  if (!RegionAt(a, region, &page, &pages) || IsOwn(a.records[page]) || OwnRegions().count(page) != 0 ||
      !RegionIsLeftOver(a, page, pages)) {
    return false;
  }
  DropRegion(a, page, pages);
  return true;
}

// Keeping and reusing a region take no room, so they leave the sweep of
// gone owners to the next reservation or free, which always sweeps before
// it needs room: a process that churns through kept regions does not pay
// for a walk over every owner slot twice per block.
uint32_t KeepRegion(Arena& a, uint32_t region, uint32_t max_pages) {
  ArenaLock lock(a);
  if (!lock.held()) return 0;
  uint32_t page = 0, pages = 0;
  if (!OwnRegionAt(a, region, &page, &pages) || pages > max_pages) return 0;
  DropNamesInRangeLocked(a, region, region + pages * kPageBytes);
  return pages;
}

bool ReuseRegion(Arena& a, uint32_t region, uint32_t pages, uint16_t* selector) {
  if (!ObjectKeepsItsSize(a)) return false;
  ArenaLock lock(a);
  if (!lock.held()) return false;
  uint32_t page = 0, region_pages = 0;
  if (!OwnRegionAt(a, region, &page, &region_pages) || region_pages != pages) return false;
  const RegionRecord& r = a.records[page];
  if (r.committed == 0) return false;
  const uint32_t recorded = RecordedSelectorsOf(a, page, pages);
  *selector = recorded != 0 ? SelectorOfIndex(recorded - 1) : uint16_t{0};
  return true;
}

bool SelectorEntryIsSane(const Arena& a, const SelectorEntry& e);

namespace {

// Under the arena's lock: where one of this process's own regions starts
// and how long it is, with the index of its first selector; false when the
// address is no such region or its record names no selector in the table.
struct AliasedRegion {
  uint32_t page;
  uint32_t pages;
  uint32_t first_selector;
};
bool OwnAliasedRegion(Arena& a, uint32_t region, AliasedRegion* out) {
  if (!OwnRegionAt(a, region, &out->page, &out->pages)) return false;
  const uint32_t recorded = RecordedSelectorsOf(a, out->page, out->pages);
  if (recorded == 0) return false;
  out->first_selector = recorded - 1;
  return true;
}

}  // namespace

uint16_t InstallRegionDescriptors(Arena& a, uint32_t region) {
  ArenaLock lock(a);
  AliasedRegion aliased{};
  if (!lock.held() || !OwnAliasedRegion(a, region, &aliased)) return 0;
  const uint32_t first = aliased.first_selector;
  const uint32_t count =
      std::min({a.records[aliased.page].selector_count, SelectorsFor(aliased.pages), kSelectorEntries - first});
  bool held_by_host = false;
  for (uint32_t i = first; i < first + count; ++i) {
    const SelectorEntry e = a.selectors[i];
    // Only what the table says of this region, and nothing already there.
    if (e.region != region || !SelectorEntryIsSane(a, e) || DescriptorHolds(i, e.base, e.limit)) continue;
    if (!InstallDescriptor(i, e.base, e.limit) && HostHoldsEntry(i)) held_by_host = true;
  }
  if (held_by_host) {
    KeepHostEntriesFoundSince(a);
    return 0;
  }
  return SelectorOfIndex(first);
}

uint32_t RegionHoldingAddress(Arena& a, uint32_t address) {
  ArenaLock lock(a);
  return lock.held() ? RegionHoldingAddressLocked(a, address) : 0;
}

bool OwnerIsGone(const Arena& a, uint32_t owner_slot, uint32_t owner_generation) {
  if (owner_slot == 0 || owner_slot > kOwnerSlots) return true;
  const uint32_t slot = owner_slot - 1;
  return a.owners[slot].generation != owner_generation || !OwnerSlotHeldLocked(a, slot);
}

uint32_t RegionHoldingAddressLocked(Arena& a, uint32_t address) {
  if (address < a.base || address - a.base >= a.size) return 0;
  const uint32_t page = PageOf(a, address);
  // Only the caller's own regions answer, found by what it reserved.
  const auto* own = OwnRegionMeeting(a, page, 1);
  uint32_t first = 0, pages = 0;
  if (own == nullptr || page >= own->first + own->second || !OwnRegionAt(a, AddressOf(a, own->first), &first, &pages)) {
    return 0;
  }
  return AddressOf(a, first);
}

namespace {

// The region of the owner (slot index + 1, generation) that holds
// `address`: the nearest record at or below its page, when that region
// holds the page and its record names the owner. The records alone are
// walked, not the page map: a page map that a peer cleared must not make a
// live region look absent, nor one it set make a free page look taken.
bool OwnersRegionHolding(const Arena& a, uint32_t address, uint32_t owner_slot, uint32_t owner_generation,
                         uint32_t* first, uint32_t* pages) {
  if (owner_slot == 0 || owner_slot > kOwnerSlots || address < a.base || address - a.base >= a.size) return false;
  const uint32_t page = PageOf(a, address);
  for (uint32_t q = page + 1; q-- > a.tables.first_data_page;) {
    if (__atomic_load_n(&a.records[q].pages, __ATOMIC_ACQUIRE) == 0) continue;
    *first = q;
    *pages = RegionPagesAt(a, q);
    const RegionRecord& r = a.records[q];
    return *pages != 0 && page < q + *pages && r.owner_slot == owner_slot && r.owner_generation == owner_generation;
  }
  return false;
}

}  // namespace

bool AddressInLiveRegionOf(const Arena& a, uint32_t address, uint32_t owner_slot, uint32_t owner_generation) {
  uint32_t first = 0, pages = 0;
  // Live: its owner runs, and, where the kernel holds regions, some process
  // holds it there.
  return OwnersRegionHolding(a, address, owner_slot, owner_generation, &first, &pages) &&
         OwnerStateOf(a, a.records[first]) == OwnerState::kAlive && KernelHoldOf(a, first, pages) != RangeHold::kNone;
}

bool EndedOwnersRegionHoldsLocked(const Arena& a, uint32_t address, uint32_t owner_slot,
                                  uint32_t owner_generation) {
  uint32_t first = 0, pages = 0;
  return OwnersRegionHolding(a, address, owner_slot, owner_generation, &first, &pages) &&
         OwnerLetGo(a, first, pages);
}

uint16_t AliasOfRegion(Arena& a, uint32_t region) {
  ArenaLock lock(a);
  AliasedRegion aliased{};
  if (!lock.held() || !OwnAliasedRegion(a, region, &aliased)) return 0;
  return SelectorOfIndex(aliased.first_selector);
}

ArenaView ViewArena(Arena& a) {
  ArenaView v{};
  v.base = a.base;
  v.size = a.size;
  if (!ObjectBytes(a, &v.object_bytes)) v.object_bytes = 0;
  // Tables cut off would fault on the first read: only the size is told.
  if (v.object_bytes < uint64_t{a.tables.first_data_page} * kPageBytes) return v;
  ArenaLock lock(a);
  v.unlocked = !lock.held();
  if (!lock.held()) return v;
  const ArenaHeader& h = *a.header;
  v.page_count = a.page_count;
  v.first_data_page = a.tables.first_data_page;
  v.pages_in_use = h.pages_in_use;
  v.live_regions = h.live_regions;
  uint32_t taken = 0;
  for (uint32_t p = a.tables.first_data_page; p < a.page_count; ++p) taken += PageTaken(a, p) ? 1 : 0;
  v.free_pages = a.page_count - a.tables.first_data_page - taken;
  ForEachRegionPage(a, [&](uint32_t page, uint32_t pages) {
    const RegionRecord& r = a.records[page];
    const bool selectors_sane = r.first_selector != 0 && r.first_selector <= kSelectorEntries;
    const bool alive = OwnRegions().count(page) != 0 || !OwnerLetGo(a, page, pages);
    const bool slot_named = r.owner_slot != 0 && r.owner_slot <= kOwnerSlots;
    v.regions.push_back(RegionView{AddressOf(a, page), pages, r.committed != 0,
                                   ProcessIdentity{r.owner_pid, r.owner_start}, r.owner_slot, alive,
                                   selectors_sane ? SelectorOfIndex(r.first_selector - 1) : uint16_t{0},
                                   selectors_sane ? std::min(r.selector_count, SelectorsFor(pages)) : 0,
                                   slot_named && OwnersRegionsHeld(a, r.owner_slot - 1),
                                   slot_named && NameKeptForLocked(a, r.owner_slot, r.owner_generation)});
  });
  return v;
}

Reclaimed ReclaimDeadRegions(Arena& a) {
  if (!ObjectKeepsItsSize(a)) return Reclaimed{0, 0, 0, false};
  ArenaLock lock(a);
  if (!lock.held()) return Reclaimed{0, 0, 0, false};
  Reclaimed done = SweepGoneOwners(a);  // also marks the slots of the gone free again
  const Reclaimed more = ReclaimLocked(a);
  return Reclaimed{done.regions + more.regions, done.pages + more.pages, done.names + more.names};
}

// A selector entry is installed only where it lies inside a live region
// whose record is sound.
bool SelectorEntryIsSane(const Arena& a, const SelectorEntry& e) {
  uint32_t page = 0, pages = 0;
  if (!RegionAt(a, e.region, &page, &pages)) return false;
  const uint64_t end = uint64_t{e.region} + uint64_t{pages} * kPageBytes;
  return e.base >= e.region && e.limit < kSelectorSpan && uint64_t{e.base} + e.limit < end;
}

int InstallLiveSelectors(Arena& a) {
  if (!DescriptorsUsable()) return -1;
  ArenaLock lock(a);
  if (!lock.held()) return 0;
  int installed = 0;
  bool held_by_host = false;
  for (uint32_t i = 0; i < kSelectorEntries; ++i) {
    const SelectorEntry e = a.selectors[i];
    if (e.region == 0 || !SelectorEntryIsSane(a, e)) continue;
    // An entry that holds the segment already needs no call.
    if (DescriptorHolds(i, e.base, e.limit) || InstallDescriptor(i, e.base, e.limit)) {
      ++installed;
    } else if (HostHoldsEntry(i)) {
      held_by_host = true;
    }
  }
  if (held_by_host) KeepHostEntriesFoundSince(a);
  return held_by_host ? kSomeSelectorsHeldByHost : installed;
}

uint32_t FlatOfSelector(Arena& a, uint32_t index, uint16_t offset) {
  ArenaLock lock(a);
  if (!lock.held() || index >= kSelectorEntries) return 0;
  const SelectorEntry e = a.selectors[index];
  if (e.region == 0 || offset > e.limit || !SelectorEntryIsSane(a, e)) return 0;
  return e.base + offset;
}

void RebuildBookkeeping(Arena& a) {
  ArenaHeader& h = *a.header;
  const uint32_t words = (a.page_count + 63) / 64;
  for (uint32_t w = 0; w < words; ++w) a.bitmap[w] = 0;
  MarkPages(a, 0, a.tables.first_data_page, true);
  // The host entries of running processes stay kept; a region whose record
  // names one takes it back.
  for (uint32_t i = 0; i < kSelectorEntries; ++i) {
    if (!HostKeepIsLive(a, a.selectors[i])) a.selectors[i] = SelectorEntry{0, 0, 0};
  }
  h.pages_in_use = 0;
  h.live_regions = 0;
  h.search_hint = a.tables.first_data_page;
  for (uint32_t p = a.tables.first_data_page; p < a.page_count;) {
    RegionRecord& r = a.records[p];
    const uint32_t pages = r.pages;
    if (pages == 0) {
      ++p;
      continue;
    }
    if (!RecordIsSane(a, p, pages)) {
      // Its count is not followed; the pages up to the next region are
      // kept from new regions (and from the punch below) until the damage
      // is dealt with.
      NoteBadRecord(a, p, pages, "past the arena's end or over another region");
      uint32_t next = p + 1;
      while (next < a.page_count && a.records[next].pages == 0) ++next;
      MarkPages(a, p, next - p, true);
      p = next;
      continue;
    }
    MarkPages(a, p, FootprintOf(a, p, pages), true);
    h.pages_in_use += pages;
    h.live_regions += 1;
    const uint32_t first = r.first_selector;
    if (first != 0 && first <= kSelectorEntries && r.selector_count <= SelectorsFor(pages) &&
        r.selector_count <= kSelectorEntries - (first - 1)) {
      const uint32_t region = AddressOf(a, p);
      const uint32_t bytes = pages * kPageBytes;
      for (uint32_t k = 0; k < r.selector_count; ++k) {
        const uint32_t span_bytes = std::min<uint32_t>(kSelectorSpan, bytes - k * kSelectorSpan);
        a.selectors[first - 1 + k] = SelectorEntry{region, region + k * kSelectorSpan, span_bytes - 1};
      }
    } else {
      r.first_selector = 0;
      r.selector_count = 0;
    }
    p += FootprintOf(a, p, pages);
  }
  CheckNamesLocked(a);
  // Free pages may still hold memory of a region whose free was cut short.
  for (uint32_t p = a.tables.first_data_page; p < a.page_count;) {
    if (PageTaken(a, p)) {
      ++p;
      continue;
    }
    uint32_t end = p;
    while (end < a.page_count && !PageTaken(a, end)) ++end;
    PunchHole(a, p, end - p);
    p = end;
  }
}

}  // namespace zavozi95::pagelode
