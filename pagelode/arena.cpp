#include "pagelode/arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pagelode/arena_system.h"
#include "pagelode/name_directory.h"
#include "pagelode/owners.h"
#include "pagelode/page_map.h"
#include "pagelode/settings.h"
#include "pages/device_protocol.h"
#include "platform/address.h"
#include "platform/call_bound.h"
#include "platform/clock.h"
#include "platform/process_identity.h"

namespace zavozi95::pagelode {

namespace {

struct ArenaState {
  std::mutex lock;
  bool ok = false;       // mapped
  bool settled = false;  // a call of the library has used the mapping: the settings are read no more
  Arena arena{};
  std::string failure;
};

ArenaState& State() {
  static ArenaState* state = new ArenaState;  // used until the very end of the process
  return *state;
}

// The cause of the latest failed request, for the library to report.
struct Notice {
  std::mutex lock;
  std::string text;
  bool repair_to_tell = false;
};

Notice& LatestNotice() {
  static Notice* notice = new Notice;
  return *notice;
}

uint64_t RoundUpToPage(uint64_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }

void WriteGeometryWords(const Arena& a) {
  ArenaHeader* h = a.header;
  h->version = kArenaVersion;
  h->header_bytes = sizeof(ArenaHeader);
  h->base = a.base;
  h->page_count = a.page_count;
  h->first_data_page = a.tables.first_data_page;
  h->owner_uid = a.owner_uid;
  h->bitmap_offset = a.tables.bitmap_offset;
  h->selectors_offset = a.tables.selectors_offset;
  h->records_offset = a.tables.records_offset;
  h->owners_offset = a.tables.owners_offset;
  h->names_offset = a.tables.names_offset;
}

// The first geometry word of the header that differs from this process's
// own; empty when all agree.
std::string GeometryMismatch(const Arena& a) {
  const ArenaHeader* h = a.header;
  struct Word {
    const char* name;
    uint64_t found;
    uint64_t expected;
  };
  const Word words[] = {
      {"magic", h->magic, kArenaMagic},
      {"version", h->version, kArenaVersion},
      {"header_bytes", h->header_bytes, sizeof(ArenaHeader)},
      {"base", h->base, a.base},
      {"page_count", h->page_count, a.page_count},
      {"first_data_page", h->first_data_page, a.tables.first_data_page},
      {"owner_uid", h->owner_uid, a.owner_uid},
      {"bitmap_offset", h->bitmap_offset, a.tables.bitmap_offset},
      {"selectors_offset", h->selectors_offset, a.tables.selectors_offset},
      {"records_offset", h->records_offset, a.tables.records_offset},
      {"owners_offset", h->owners_offset, a.tables.owners_offset},
      {"names_offset", h->names_offset, a.tables.names_offset},
  };
  for (const Word& w : words) {
    if (w.found != w.expected) {
      char text[128];
      snprintf(text, sizeof text, "header word %s is 0x%llx where it must be 0x%llx", w.name,
               static_cast<unsigned long long>(w.found), static_cast<unsigned long long>(w.expected));
      return text;
    }
  }
  return "";
}

// Answers false with `*missing` set when the object does not exist and
// `opening` does not allow making it.
bool MapArena(ArenaState& s, const ArenaSettings& settings, Opening opening, bool* missing, std::string* why) {
  *missing = false;
  Arena& a = s.arena;
  a.name = settings.name;
  a.base = settings.base;
  a.size = settings.size;
  a.wait_milliseconds = settings.wait_milliseconds;
  a.owner_uid = EffectiveUserId();
  a.page_count = a.size / kPageBytes;
  a.tables = TablesFor(a.page_count);
  if (uint64_t{a.tables.first_data_page} + 2 > a.page_count) {
    *why = "PAGELODE_SIZE leaves no room for regions beside the arena's own tables";
    return false;
  }
  return MapArenaObject(a, opening, missing, why);
}

void NoteLockFailure(const Arena& a, SharedLockOutcome outcome, const std::string& error_text) {
  const ArenaHeader* h = a.header;
  const int holder = __atomic_load_n(&h->lock_holder_pid, __ATOMIC_RELAXED);
  const std::string who = holder > 0 ? "process " + std::to_string(holder) : "an unknown process";
  const std::string remove = "end every process that uses the arena and remove " + ObjectPath(a);
  if (outcome == SharedLockOutcome::kTimedOut) {
    NoteCause("the lock of the arena " + a.name + " has been held for more than " +
             std::to_string(a.wait_milliseconds) + " ms by " + who +
             ": it may be stopped or in a debugger (kill -CONT " + (holder > 0 ? std::to_string(holder) : "<pid>") +
             "), let it go on or end it; if no such process runs, the lock word is damaged: " + remove +
             " (PAGELODE_WAIT_MS sets the wait)");
  } else if (outcome == SharedLockOutcome::kNotRecoverable) {
    NoteCause("the lock of the arena " + a.name +
             " can no longer be taken: a process died holding it and the repair of the bookkeeping did not "
             "finish; " + remove);
  } else {
    NoteCause("the lock of the arena " + a.name + " is no valid lock (" + error_text +
             "): its words were overwritten; " + remove);
  }
}

void Unmap(ArenaState& s) {
  UnmapArenaObject(s.arena);
  s.ok = false;
  s.arena = Arena{};
}

bool SameSettings(const Arena& a, const ArenaSettings& settings) {
  return a.name == settings.name && a.base == settings.base && a.size == settings.size;
}

void Fail(ArenaState& s, const std::string& why) {
  char base[16];
  snprintf(base, sizeof base, "0x%08x", s.arena.base);
  s.failure = "the page-provider arena " + s.arena.name + " (" + base + ", " + std::to_string(s.arena.size) +
              " bytes) cannot be used: " + why;
}

// The mapping for a call of the library. Until a call has used it, the
// settings are read again: a program may set them after the library was
// loaded (and mapped what they named then), before its first call. An
// arena that could not be had is tried again at every call: a peer that
// was slow to make it, or a file system that was full, may have changed.
Arena* OpenForUse(ArenaState& s, Opening opening) {
  if (s.settled && s.ok) return &s.arena;
  ArenaSettings settings;
  std::string why;
  if (!ReadArenaSettings(&settings, &why)) {
    if (s.ok) Unmap(s);
    s.settled = true;
    s.failure = "the page-provider arena cannot be used: " + why;
    return nullptr;
  }
  if (s.ok && !SameSettings(s.arena, settings)) Unmap(s);
  if (!s.ok) {
    bool missing = false;
    s.ok = MapArena(s, settings, opening, &missing, &why);
    // Nothing to look at yet, which is no failure: a later call may make it.
    if (!s.ok && missing) return nullptr;
    if (!s.ok) Fail(s, why);
  }
  if (s.ok) s.failure.clear();
  s.settled = true;
  return s.ok ? &s.arena : nullptr;
}

}  // namespace

ArenaTables TablesFor(uint32_t page_count) {
  ArenaTables t{};
  uint64_t at = RoundUpToPage(sizeof(ArenaHeader));
  auto place = [&at](uint32_t* offset, uint64_t bytes) {
    *offset = static_cast<uint32_t>(at);
    at = RoundUpToPage(at + bytes);
  };
  place(&t.bitmap_offset, (uint64_t{page_count} + 63) / 64 * 8);
  place(&t.selectors_offset, uint64_t{kSelectorEntries} * sizeof(SelectorEntry));
  place(&t.records_offset, uint64_t{page_count} * sizeof(RegionRecord));
  place(&t.owners_offset, uint64_t{kOwnerSlots} * sizeof(OwnerSlot));
  place(&t.names_offset, uint64_t{kNameEntries} * sizeof(NameEntry));
  t.first_data_page = static_cast<uint32_t>(at / kPageBytes);
  return t;
}

void BindTables(Arena& a) {
  auto* bytes = static_cast<uint8_t*>(FlatToPointer(a.base));
  a.header = reinterpret_cast<ArenaHeader*>(bytes);
  a.bitmap = reinterpret_cast<uint64_t*>(bytes + a.tables.bitmap_offset);
  a.selectors = reinterpret_cast<SelectorEntry*>(bytes + a.tables.selectors_offset);
  a.records = reinterpret_cast<RegionRecord*>(bytes + a.tables.records_offset);
  a.owners = reinterpret_cast<OwnerSlot*>(bytes + a.tables.owners_offset);
  a.names = reinterpret_cast<NameEntry*>(bytes + a.tables.names_offset);
}

// Whatever a maker that died half way left in the tables is cleared.
bool LayOutFreshArena(Arena& a, std::string* why) {
  memset(a.header, 0, static_cast<size_t>(uint64_t{a.tables.first_data_page} * kPageBytes));
  WriteGeometryWords(a);
  ArenaHeader* h = a.header;
  h->search_hint = a.tables.first_data_page;
  if (const int r = MakeSharedMutex(&h->lock); r != 0) {
    *why = "its lock cannot be made: " + std::string(strerror(r));
    return false;
  }
  // Mark the header pages taken, so no search ever lands in them.
  for (uint32_t p = 0; p < a.tables.first_data_page; ++p) a.bitmap[p / 64] |= uint64_t{1} << (p % 64);
  __atomic_store_n(&h->magic, kArenaMagic, __ATOMIC_RELEASE);
  return true;
}

bool CheckHeader(const Arena& a, std::string* why) {
  const ArenaHeader* h = a.header;
  if (h->version != kArenaVersion || h->header_bytes != sizeof(ArenaHeader)) {
    *why = "it was made by another version of the library (arena layout " + std::to_string(h->version) +
           ", this one reads " + std::to_string(kArenaVersion) + "); remove it with 'zor remove --force' once no "
           "program of that version uses it, or set PAGELODE_ARENA to another name";
    return false;
  }
  if (h->base != a.base || h->page_count != a.page_count || h->first_data_page != a.tables.first_data_page ||
      h->bitmap_offset != a.tables.bitmap_offset || h->selectors_offset != a.tables.selectors_offset ||
      h->records_offset != a.tables.records_offset || h->owners_offset != a.tables.owners_offset ||
      h->names_offset != a.tables.names_offset) {
    *why = "it was made with another PAGELODE_BASE or PAGELODE_SIZE; use the same settings in every process";
    return false;
  }
  if (h->owner_uid != a.owner_uid) {
    *why = "it belongs to another user; set PAGELODE_ARENA to a name of your own";
    return false;
  }
  return true;
}

void NoteCause(const std::string& text) {
  Notice& notice = LatestNotice();
  std::lock_guard<std::mutex> guard(notice.lock);
  notice.text = text;
  notice.repair_to_tell = false;
}

void NoteRepair(const Arena& a, const std::string& what) {
  Notice& notice = LatestNotice();
  std::lock_guard<std::mutex> guard(notice.lock);
  notice.text = "the arena " + a.name + " was damaged: " + what;
  notice.repair_to_tell = true;
}

bool TakeRepairNotice() {
  Notice& notice = LatestNotice();
  std::lock_guard<std::mutex> guard(notice.lock);
  const bool pending = notice.repair_to_tell;
  notice.repair_to_tell = false;
  return pending;
}

void NoteDamage(const Arena& a, const std::string& what) {
  NoteCause("the arena " + a.name + " is damaged: " + what + "; it is not followed (end the processes that use " +
            "the arena and remove " + ObjectPath(a) + ")");
}

Arena* OpenArena() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return OpenForUse(s, Opening::kMayCreate);
}

Arena* OpenExistingArena() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return OpenForUse(s, Opening::kExistingOnly);
}

void MapExistingArenaAtLoad() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.ok || s.settled) return;
  ArenaSettings settings;
  std::string why;
  bool missing = false;
  if (!ReadArenaSettings(&settings, &why)) return;
  // Whatever fails here is tried again, and told, by the first call.
  s.ok = MapArena(s, settings, Opening::kAtLoad, &missing, &why);
}

void CloseArenaAtUnload() {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.ok) {
    ArenaLock lock(s.arena);
    if (lock.held()) GiveUpOwnerSlot(s.arena);
  }
  CloseOwnerLocks();  // and with them the holds of what this process found
  ForgetReaderHolds();
  if (s.ok) Unmap(s);
  s.settled = false;
  s.failure.clear();
}

bool MappedRange(uint32_t* base, uint32_t* size) {
  ArenaState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  *base = s.ok ? s.arena.base : 0;
  *size = s.ok ? s.arena.size : 0;
  return s.ok;
}

std::string ArenaFailure() {
  ArenaState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.failure.empty()) return s.failure;
  }
  Notice& notice = LatestNotice();
  std::lock_guard<std::mutex> guard(notice.lock);
  return notice.text;
}

namespace {
// Initial-exec: a signal handler reads it, and must never reach the dynamic
// loader for a thread's block.
constinit thread_local uint32_t t_arena_lock_waits __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

uint32_t ArenaLockWaitsOfThread() { return t_arena_lock_waits; }

void SetArenaLockWaitsOfThread(uint32_t waits) { t_arena_lock_waits = waits; }

ArenaLock::ArenaLock(Arena& arena) : arena_(arena), held_(false), locked_(false) {
  ArenaHeader* h = arena_.header;
  std::string error_text;
  // A word that is no lock of this library's never reaches the system.
  if (!SharedMutexIsSound(&h->lock, &error_text)) {
    NoteLockFailure(arena_, SharedLockOutcome::kInvalid, error_text);
    return;
  }
  // What the call's other waits left of its bound: a call that waited
  // already, for the arena's maker or in an earlier request, does not wait
  // the whole bound again.
  SharedLockOutcome outcome;
  t_arena_lock_waits += 1;
  {
    const CallWait wait(arena_.wait_milliseconds);
    outcome = LockSharedMutex(&h->lock, wait.left(), &error_text);
  }
  t_arena_lock_waits -= 1;
  if (outcome == SharedLockOutcome::kHeldByCaller) return;  // an exit inside a request
  if (outcome != SharedLockOutcome::kTaken && outcome != SharedLockOutcome::kTakenFromDeadHolder) {
    NoteLockFailure(arena_, outcome, error_text);
    return;
  }
  locked_ = true;
  NoteSharedMutexTaken(&h->lock);
  // Named before a rebuild, which may take a while: a waiter tells who.
  OwnerRef owner{};
  __atomic_store_n(&h->lock_holder_pid, CurrentProcess().pid, __ATOMIC_RELAXED);
  __atomic_store_n(&h->lock_holder_slot, OwnedSlot(&owner) ? owner.slot + 1 : 0u, __ATOMIC_RELAXED);
  if (outcome == SharedLockOutcome::kTakenFromDeadHolder) {
    RebuildBookkeeping(arena_);
    MarkSharedMutexConsistent(&h->lock);
  }
  if (const std::string mismatch = GeometryMismatch(arena_); !mismatch.empty()) {
    // The true geometry is known: every process checked it when it opened
    // the arena. The words are put back so the next request can go on.
    NoteDamage(arena_, mismatch);
    WriteGeometryWords(arena_);
    __atomic_store_n(&h->magic, kArenaMagic, __ATOMIC_RELEASE);
    return;
  }
  held_ = true;
#ifdef ZAVOZI95_TEST_HOOKS
  // The test build can hold every lock a while, so that a process killed
  // at a random moment is often killed holding it.
  if (const char* pause = ReadSetting("ZOR_TEST_PAUSE_IN_LOCK_US"); pause != nullptr) {
    SleepMicroseconds(static_cast<uint32_t>(strtoul(pause, nullptr, 10)));
  }
#endif
}

ArenaLock::~ArenaLock() {
  if (!locked_) return;
  ArenaHeader* h = arena_.header;
  __atomic_store_n(&h->lock_holder_pid, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&h->lock_holder_slot, 0u, __ATOMIC_RELAXED);
  // Words a peer overwrote while this process held the lock are put back
  // before the system is asked to give it back.
  if (PutHeldSharedMutexRight(&h->lock)) {
    NoteCause("the words of the lock of the arena " + arena_.name + " were overwritten while this process held it; "
              "they were put back");
  }
  UnlockSharedMutex(&h->lock);
}

// The arena's shared lock is not taken here: it belongs to a thread of the
// parent, which gives it back itself, and the child never holds it. The
// notice's lock follows the state lock in the lock order.
void HoldArenaStateForFork() {
  State().lock.lock();
  LatestNotice().lock.lock();
}

void ReleaseArenaStateAfterFork() {
  LatestNotice().lock.unlock();
  State().lock.unlock();
}

}  // namespace zavozi95::pagelode
