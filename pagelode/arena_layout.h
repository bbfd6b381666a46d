// The bookkeeping at the start of the shared arena, as every process that
// maps the arena reads it.
//
// The arena is one shared-memory object mapped at the same base everywhere.
// Its first pages hold this header and three tables; the pages after them
// are handed out as regions. The region records are the truth: the page
// bitmap, the selector table and the counters are derived from them and can
// be rebuilt after a process died while holding the lock.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace zavozi95::pagelode {

inline constexpr uint64_t kArenaMagic = 0x45444F4C45474150ull;  // "PAGELODE"
inline constexpr uint32_t kArenaVersion = 1;

// Selectors: index x 8 + 7, as in an x86 local descriptor table (table
// indicator and privilege level 3); one selector spans 64 KB of a region.
inline constexpr uint32_t kSelectorEntries = 8192;
inline constexpr uint32_t kSelectorSpan = 65536;
inline constexpr uint16_t SelectorOfIndex(uint32_t index) { return static_cast<uint16_t>(index * 8 + 7); }
inline constexpr uint32_t IndexOfSelector(uint16_t selector) { return selector >> 3; }

struct SelectorEntry {
  uint32_t region;  // 0: free
  uint32_t base;
  uint32_t limit;   // bytes - 1
};

// One record per page of the arena; only a region's first page holds one.
struct RegionRecord {
  uint32_t pages;           // 0: no region starts here. Written last, cleared first.
  uint32_t committed;
  int32_t owner_pid;
  uint32_t first_selector;  // selector index + 1; 0: no alias
  uint64_t owner_start;     // the owner's start time, so a reused pid is not taken for it
  uint32_t selector_count;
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
  uint32_t pages_in_use;      // pages of live regions
  uint32_t live_regions;
  uint32_t search_hint;       // every page below it is taken
  pthread_mutex_t lock;       // robust and process-shared
};

}  // namespace zavozi95::pagelode
