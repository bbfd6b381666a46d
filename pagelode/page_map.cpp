#include "pagelode/page_map.h"

#include <fcntl.h>

#include <algorithm>

#include "pagelode/selectors.h"
#include "pages/device_protocol.h"

namespace zavozi95::pagelode {

namespace {

bool PageTaken(const Arena& a, uint32_t page) { return (a.bitmap[page / 64] >> (page % 64)) & 1; }

void MarkPages(Arena& a, uint32_t first, uint32_t count, bool taken) {
  for (uint32_t p = first; p < first + count; ++p) {
    const uint64_t bit = uint64_t{1} << (p % 64);
    if (taken) {
      a.bitmap[p / 64] |= bit;
    } else {
      a.bitmap[p / 64] &= ~bit;
    }
  }
}

// A region takes its pages and the page after it, unless it ends the arena.
uint32_t FootprintOf(const Arena& a, uint32_t first, uint32_t pages) {
  return std::min(pages + 1, a.header->page_count - first);
}

uint32_t PageOf(const Arena& a, uint32_t address) { return (address - a.base) / kPageBytes; }
uint32_t AddressOf(const Arena& a, uint32_t page) { return a.base + page * kPageBytes; }

// The record of the region that starts at `address`, or nullptr.
RegionRecord* RecordAt(Arena& a, uint32_t address) {
  if (address < a.base || (address - a.base) % kPageBytes != 0) return nullptr;
  const uint32_t page = PageOf(a, address);
  if (page < a.header->first_data_page || page >= a.header->page_count) return nullptr;
  RegionRecord* r = &a.records[page];
  return __atomic_load_n(&r->pages, __ATOMIC_ACQUIRE) != 0 ? r : nullptr;
}

bool SameProcess(const RegionRecord& r, const ProcessIdentity& p) {
  return r.owner_pid == p.pid && (r.owner_start == 0 || p.start == 0 || r.owner_start == p.start);
}

ProcessIdentity OwnerOf(const RegionRecord& r) { return ProcessIdentity{r.owner_pid, r.owner_start}; }

void PunchHole(const Arena& a, uint32_t first_page, uint32_t pages) {
  if (pages == 0) return;
  fallocate(a.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t{first_page} * kPageBytes,
            off_t{pages} * kPageBytes);
}

// First fit from the hint: every page below the hint is taken.
uint32_t FindFreeRun(const Arena& a, uint32_t pages) {
  const uint32_t count = a.header->page_count;
  uint32_t run_start = std::max(a.header->search_hint, a.header->first_data_page);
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

void ReleaseSelectorsOf(Arena& a, RegionRecord& r) {
  if (r.first_selector == 0) return;
  const uint32_t first = r.first_selector - 1;
  __atomic_store_n(&r.first_selector, 0u, __ATOMIC_RELEASE);
  for (uint32_t i = first; i < first + r.selector_count && i < kSelectorEntries; ++i) {
    a.selectors[i] = SelectorEntry{0, 0, 0};
    ClearDescriptor(i);
  }
  r.selector_count = 0;
}

// Takes a region out of the bookkeeping and gives its memory back.
void DropRegion(Arena& a, uint32_t page) {
  RegionRecord& r = a.records[page];
  const uint32_t pages = r.pages;
  __atomic_store_n(&r.pages, 0u, __ATOMIC_RELEASE);
  ReleaseSelectorsOf(a, r);
  r.committed = 0;
  r.owner_pid = 0;
  r.owner_start = 0;
  MarkPages(a, page, FootprintOf(a, page, pages), false);
  a.header->pages_in_use -= pages;
  a.header->live_regions -= 1;
  a.header->search_hint = std::min(a.header->search_hint, page);
  PunchHole(a, page, pages);
}

template <typename Visit>
void ForEachRegionPage(const Arena& a, Visit visit) {
  const uint32_t count = a.header->page_count;
  for (uint32_t p = a.header->first_data_page; p < count;) {
    if (p % 64 == 0 && a.bitmap[p / 64] == 0) {
      p += 64;
      continue;
    }
    const uint32_t pages = __atomic_load_n(&a.records[p].pages, __ATOMIC_ACQUIRE);
    if (PageTaken(a, p) && pages != 0) {
      visit(p);
      p += FootprintOf(a, p, pages);
    } else {
      ++p;
    }
  }
}

Reclaimed ReclaimLocked(Arena& a) {
  Reclaimed done{0, 0};
  ForEachRegionPage(a, [&](uint32_t page) {
    const RegionRecord& r = a.records[page];
    if (ProcessIsAlive(OwnerOf(r))) return;
    done.regions += 1;
    done.pages += r.pages;
    DropRegion(a, page);
  });
  return done;
}

}  // namespace

uint32_t ReserveRegion(Arena& a, uint32_t pages, const ProcessIdentity& owner) {
  ArenaLock lock(a);
  if (!lock.held() || pages == 0 || pages > a.header->page_count) return 0;
  uint32_t page = FindFreeRun(a, pages);
  if (page == 0 && ReclaimLocked(a).regions > 0) page = FindFreeRun(a, pages);
  if (page == 0) return 0;
  RegionRecord& r = a.records[page];
  r.owner_pid = owner.pid;
  r.owner_start = owner.start;
  r.committed = 0;
  r.first_selector = 0;
  r.selector_count = 0;
  __atomic_store_n(&r.pages, pages, __ATOMIC_RELEASE);
  MarkPages(a, page, FootprintOf(a, page, pages), true);
  a.header->pages_in_use += pages;
  a.header->live_regions += 1;
  if (a.header->search_hint == page) a.header->search_hint = page + FootprintOf(a, page, pages);
  return AddressOf(a, page);
}

bool CommitRegion(Arena& a, uint32_t region, uint32_t pages, const ProcessIdentity& caller) {
  ArenaLock lock(a);
  if (!lock.held()) return false;
  RegionRecord* r = RecordAt(a, region);
  if (r == nullptr || !SameProcess(*r, caller) || pages == 0 || pages > r->pages) return false;
  const off_t offset = off_t{PageOf(a, region)} * kPageBytes;
  if (fallocate(a.fd, 0, offset, off_t{pages} * kPageBytes) != 0) return false;
  r->committed = 1;
  return true;
}

uint16_t AliasRegion(Arena& a, uint32_t region, uint32_t bytes, const ProcessIdentity& caller) {
  ArenaLock lock(a);
  if (!lock.held()) return 0;
  RegionRecord* r = RecordAt(a, region);
  if (r == nullptr || !SameProcess(*r, caller) || bytes == 0 || bytes > uint64_t{r->pages} * kPageBytes) return 0;
  const uint32_t count = static_cast<uint32_t>((uint64_t{bytes} + kSelectorSpan - 1) / kSelectorSpan);
  if (r->first_selector != 0) {
    return r->selector_count >= count ? SelectorOfIndex(r->first_selector - 1) : 0;
  }
  uint32_t run = 0;
  uint32_t first = 0;
  for (uint32_t i = 0; i < kSelectorEntries && run < count; ++i) {
    if (a.selectors[i].region != 0) {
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
    InstallDescriptor(first + k, region + k * kSelectorSpan, span_bytes - 1);
  }
  r->selector_count = count;
  __atomic_store_n(&r->first_selector, first + 1, __ATOMIC_RELEASE);
  return SelectorOfIndex(first);
}

bool FreeRegion(Arena& a, uint32_t region, const ProcessIdentity& caller) {
  ArenaLock lock(a);
  if (!lock.held()) return false;
  RegionRecord* r = RecordAt(a, region);
  if (r == nullptr) return false;
  if (!SameProcess(*r, caller) && ProcessIsAlive(OwnerOf(*r))) return false;
  DropRegion(a, PageOf(a, region));
  return true;
}

uint32_t RegionHoldingAddress(Arena& a, uint32_t address, const ProcessIdentity& caller) {
  ArenaLock lock(a);
  if (!lock.held() || address < a.base || address - a.base >= a.size) return 0;
  const uint32_t page = PageOf(a, address);
  // A taken page belongs to the region that starts at the nearest record
  // below it, or is the free page that follows that region.
  for (uint32_t p = page; p >= a.header->first_data_page && PageTaken(a, p); --p) {
    const RegionRecord& r = a.records[p];
    const uint32_t pages = __atomic_load_n(&r.pages, __ATOMIC_ACQUIRE);
    if (pages == 0) continue;
    return page < p + pages && SameProcess(r, caller) ? AddressOf(a, p) : 0;
  }
  return 0;
}

uint16_t AliasOfRegion(Arena& a, uint32_t region, const ProcessIdentity& caller) {
  ArenaLock lock(a);
  if (!lock.held()) return 0;
  const RegionRecord* r = RecordAt(a, region);
  if (r == nullptr || !SameProcess(*r, caller) || r->first_selector == 0) return 0;
  return SelectorOfIndex(r->first_selector - 1);
}

ArenaView ViewArena(Arena& a) {
  ArenaLock lock(a);
  ArenaView v{};
  v.base = a.base;
  v.size = a.size;
  if (!lock.held()) return v;
  const ArenaHeader& h = *a.header;
  v.page_count = h.page_count;
  v.first_data_page = h.first_data_page;
  v.pages_in_use = h.pages_in_use;
  v.live_regions = h.live_regions;
  uint32_t taken = 0;
  for (uint32_t p = h.first_data_page; p < h.page_count; ++p) taken += PageTaken(a, p) ? 1 : 0;
  v.free_pages = h.page_count - h.first_data_page - taken;
  ForEachRegionPage(a, [&](uint32_t page) {
    const RegionRecord& r = a.records[page];
    v.regions.push_back(RegionView{AddressOf(a, page), r.pages, r.committed != 0, OwnerOf(r),
                                   ProcessIsAlive(OwnerOf(r)),
                                   r.first_selector != 0 ? SelectorOfIndex(r.first_selector - 1) : uint16_t{0},
                                   r.selector_count});
  });
  return v;
}

Reclaimed ReclaimDeadRegions(Arena& a) {
  ArenaLock lock(a);
  if (!lock.held()) return Reclaimed{0, 0};
  return ReclaimLocked(a);
}

int InstallLiveSelectors(Arena& a) {
  if (!DescriptorsUsable()) return -1;
  ArenaLock lock(a);
  if (!lock.held()) return 0;
  int installed = 0;
  for (uint32_t i = 0; i < kSelectorEntries; ++i) {
    const SelectorEntry& e = a.selectors[i];
    if (e.region != 0 && InstallDescriptor(i, e.base, e.limit)) ++installed;
  }
  return installed;
}

void RebuildBookkeeping(Arena& a) {
  ArenaHeader& h = *a.header;
  const uint32_t words = (h.page_count + 63) / 64;
  for (uint32_t w = 0; w < words; ++w) a.bitmap[w] = 0;
  MarkPages(a, 0, h.first_data_page, true);
  for (uint32_t i = 0; i < kSelectorEntries; ++i) a.selectors[i] = SelectorEntry{0, 0, 0};
  h.pages_in_use = 0;
  h.live_regions = 0;
  h.search_hint = h.first_data_page;
  for (uint32_t p = h.first_data_page; p < h.page_count;) {
    RegionRecord& r = a.records[p];
    const uint32_t pages = r.pages;
    if (pages == 0 || pages > h.page_count - p) {
      r.pages = 0;
      ++p;
      continue;
    }
    MarkPages(a, p, FootprintOf(a, p, pages), true);
    h.pages_in_use += pages;
    h.live_regions += 1;
    const uint32_t first = r.first_selector;
    const uint32_t most = static_cast<uint32_t>((uint64_t{pages} * kPageBytes + kSelectorSpan - 1) / kSelectorSpan);
    if (first != 0 && r.selector_count <= most && first - 1 + r.selector_count <= kSelectorEntries) {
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
  // Free pages may still hold memory of a region whose free was cut short.
  for (uint32_t p = h.first_data_page; p < h.page_count;) {
    if (PageTaken(a, p)) {
      ++p;
      continue;
    }
    uint32_t end = p;
    while (end < h.page_count && !PageTaken(a, end)) ++end;
    PunchHole(a, p, end - p);
    p = end;
  }
}

}  // namespace zavozi95::pagelode
