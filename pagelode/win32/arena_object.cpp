// The arena on Windows: a named file mapping backed by the paging file, in
// the session's namespace, mapped at the same base in every process with
// MapViewOfFileEx. It is made with SEC_RESERVE, so pages take memory only
// once committed: a commit is VirtualAlloc(MEM_COMMIT) on the view, which
// every other view sees at once. A view cannot be decommitted, so a free
// zeroes the pages instead: they stay committed, and read 0 as punched
// pages do on Linux. Locks are named mutexes, whose abandonment at a
// holder's end is the dead-holder case.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "pagelode/arena_system.h"
#include "pagelode/owners.h"
#include "pagelode/win32/system_objects.h"
#include "pages/device_protocol.h"
#include "platform/address.h"
#include "platform/call_bound.h"
#include "platform/clock.h"
#include "platform/win32/windows_api.h"

namespace zavozi95::pagelode {

namespace {

constexpr uint32_t kPollMilliseconds = 10;

struct Objects {
  std::mutex lock;  // a leaf: taken only around the tables below
  std::string arena_name;
  uint32_t base = 0;
  HANDLE mapping = nullptr;
  // The mutex of each lock word, by the word's offset in the arena, and the
  // thread of this process that holds it.
  std::map<uint32_t, HANDLE> mutexes;
  std::map<uint32_t, DWORD> holders;
};

Objects& State() {
  static Objects* objects = new Objects;  // used until the very end of the process
  return *objects;
}

std::string SystemError(DWORD code) {
  char text[256] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  text[n] = '\0';
  return "error " + std::to_string(code) + (n > 0 ? std::string(" (") + text + ")" : std::string());
}

// The mutex of a lock word, opened (or made) on first use.
HANDLE MutexOf(SharedMutex* word) {
  Objects& o = State();
  const uint32_t offset = PointerToFlat(word) - o.base;
  std::lock_guard<std::mutex> guard(o.lock);
  auto found = o.mutexes.find(offset);
  if (found != o.mutexes.end()) return found->second;
  char suffix[32];
  snprintf(suffix, sizeof suffix, "-lock-%08x", static_cast<unsigned>(offset));
  HANDLE m = CreateMutexA(nullptr, FALSE, SystemObjectName(o.arena_name, suffix).c_str());
  if (m != nullptr) o.mutexes[offset] = m;
  return m;
}

DWORD& HolderOf(SharedMutex* word) {
  Objects& o = State();
  std::lock_guard<std::mutex> guard(o.lock);
  return o.holders[PointerToFlat(word) - o.base];
}

uint64_t ReadMagic(const Arena& a) { return __atomic_load_n(&a.header->magic, __ATOMIC_ACQUIRE); }

// Whether some process holds an owner slot: a header whose magic is gone
// while they do was overwritten, and making it afresh would wipe their
// regions.
bool OwnersHoldSlots(const Arena& a) {
  for (uint32_t slot = 0; slot < kOwnerSlots; ++slot) {
    if (OwnerByteHeld(a, slot)) return true;
  }
  return false;
}

// Waits, within the bound, until the arena is made; makes it when no one
// else is at it (the first process, or after a maker that ended half way),
// if `opening` allows it. At load nothing waits. The maker's mutex decides
// who lays it out; an abandoned one is a maker that ended.
bool MakeOrAwait(Arena& a, Opening opening, bool fresh, std::string* why) {
  HANDLE maker = CreateMutexA(nullptr, FALSE, SystemObjectName(a.name, "-maker").c_str());
  if (maker == nullptr) {
    *why = "its maker's lock cannot be made: " + SystemError(GetLastError());
    return false;
  }
  // What the call's other waits left of its bound; at load nothing waits.
  DWORD r;
  {
    const CallWait wait(opening == Opening::kAtLoad ? 0 : a.wait_milliseconds);
    r = WaitForSingleObject(maker, wait.left());
  }
  if (r == WAIT_TIMEOUT) {
    CloseHandle(maker);
    *why = "another process has been making it for more than " + std::to_string(a.wait_milliseconds) +
           " ms (it may be stopped); try again later (PAGELODE_WAIT_MS sets the wait)";
    return false;
  }
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
    *why = "its maker's lock cannot be taken: " + SystemError(GetLastError());
    CloseHandle(maker);
    return false;
  }
  bool made = true;
  const uint64_t magic = ReadMagic(a);
  if (magic != kArenaMagic) {
    if (magic != 0) {
      *why = "it is not a page-provider arena (bad header); end the programs that use it or set PAGELODE_ARENA to "
             "another name";
      made = false;
    } else if (!fresh && OwnersHoldSlots(a)) {
      *why = "its header was overwritten while processes use it; a process that uses it puts it right at its "
             "next request: try again";
      made = false;
    } else if (opening != Opening::kMayCreate) {
      *why = "it was left half made by a process that ended; the next program that needs the arena makes it afresh";
      made = false;
    } else {
      made = LayOutFreshArena(a, why);
    }
  }
  ReleaseMutex(maker);
  CloseHandle(maker);
  return made;
}

}  // namespace

std::string SystemObjectName(const std::string& arena_name, const std::string& suffix) {
  const size_t from = arena_name.find_first_not_of('/');
  return "Local\\" + (from == std::string::npos ? std::string() : arena_name.substr(from)) + suffix;
}

const std::string& MappedArenaName() { return State().arena_name; }

std::string ObjectPath(const Arena& a) { return "the file mapping " + SystemObjectName(a.name, ""); }

bool MapArenaObject(Arena& a, Opening opening, bool* missing, std::string* why) {
  const std::string name = SystemObjectName(a.name, "");
  HANDLE mapping = nullptr;
  bool fresh = false;  // this call made the object: no one else can use it yet
  if (opening == Opening::kMayCreate) {
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, a.size,
                                 name.c_str());
    fresh = mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  } else {
    mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND) {
      *missing = true;
      *why = "there is no such arena yet: the first program that needs one makes it";
      return false;
    }
  }
  if (mapping == nullptr) {
    *why = "the file mapping cannot be opened: " + SystemError(GetLastError());
    return false;
  }
  void* want = FlatToPointer(a.base);
  void* got = MapViewOfFileEx(mapping, FILE_MAP_ALL_ACCESS, 0, 0, a.size, want);
  if (got != want) {
    const DWORD error = GetLastError();
    if (got != nullptr) UnmapViewOfFile(got);
    CloseHandle(mapping);
    *why = "it cannot be mapped at its base in this process (" + SystemError(error) +
           "): the range is in use, or the arena was made with another PAGELODE_SIZE; set PAGELODE_BASE to a free "
           "range, or use the same PAGELODE_SIZE in every process";
    return false;
  }
  a.fd = -1;
  // The header and tables are read by everyone: committed by everyone, which
  // leaves pages another process committed (and wrote) as they are.
  const size_t table_bytes = static_cast<size_t>(uint64_t{a.tables.first_data_page} * kPageBytes);
  if (VirtualAlloc(want, table_bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    const DWORD error = GetLastError();
    UnmapViewOfFile(want);
    CloseHandle(mapping);
    *why = "no memory for its tables: " + SystemError(error) + "; set PAGELODE_SIZE lower";
    return false;
  }
  {
    Objects& o = State();
    std::lock_guard<std::mutex> guard(o.lock);
    o.arena_name = a.name;
    o.base = a.base;
    o.mapping = mapping;
  }
  BindTables(a);
  std::string reason;
  if (!MakeOrAwait(a, opening, fresh, &reason) || !CheckHeader(a, &reason)) {
    UnmapArenaObject(a);
    *why = reason;
    return false;
  }
  return true;
}

void UnmapArenaObject(Arena& a) {
  Objects& o = State();
  std::lock_guard<std::mutex> guard(o.lock);
  UnmapViewOfFile(FlatToPointer(a.base));
  if (o.mapping != nullptr) CloseHandle(o.mapping);
  for (const auto& [offset, handle] : o.mutexes) CloseHandle(handle);
  o.mutexes.clear();
  o.holders.clear();
  o.mapping = nullptr;
  o.arena_name.clear();
  o.base = 0;
}

// A named object goes when its last handle is closed: nothing removes it
// while a process has it open.
bool RemoveArenaObjectNamed(const std::string& name, bool* missing, std::string* why) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, SystemObjectName(name, "").c_str());
  *missing = mapping == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND;
  if (mapping != nullptr) CloseHandle(mapping);
  *why = *missing ? "there is no such arena" : "a file mapping goes when the last process that has it open ends";
  return false;
}

bool BackObjectBytes(const Arena& a, uint64_t offset, uint64_t bytes) {
  return VirtualAlloc(FlatToPointer(static_cast<uint32_t>(a.base + offset)), static_cast<size_t>(bytes), MEM_COMMIT,
                      PAGE_READWRITE) != nullptr;
}

// A section keeps the size it was made with.
bool ObjectBytes(const Arena& a, uint64_t* bytes) {
  *bytes = a.size;
  return true;
}

// Only committed pages are written: a page no one committed cannot be read.
void DiscardObjectBytes(const Arena& a, uint64_t offset, uint64_t bytes) {
  char* at = static_cast<char*>(FlatToPointer(static_cast<uint32_t>(a.base + offset)));
  char* const end = at + bytes;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(at, &info, sizeof info) == 0) return;
    char* const run_end = static_cast<char*>(info.BaseAddress) + info.RegionSize;
    char* const stop = run_end < end ? run_end : end;
    if (info.State == MEM_COMMIT) memset(at, 0, static_cast<size_t>(stop - at));
    at = stop;
  }
}

int MakeSharedMutex(SharedMutex* word) {
  word->made = 1;
  return MutexOf(word) != nullptr ? 0 : static_cast<int>(GetLastError());
}

SharedLockOutcome LockSharedMutex(SharedMutex* word, uint32_t wait_milliseconds, std::string* error_text) {
  const DWORD self = GetCurrentThreadId();
  if (HolderOf(word) == self) return SharedLockOutcome::kHeldByCaller;  // Windows mutexes would let it in again
  HANDLE m = MutexOf(word);
  if (m == nullptr) {
    *error_text = SystemError(GetLastError());
    return SharedLockOutcome::kInvalid;
  }
  const DWORD r = WaitForSingleObject(m, wait_milliseconds);
  switch (r) {
    case WAIT_OBJECT_0:
      HolderOf(word) = self;
      return SharedLockOutcome::kTaken;
    case WAIT_ABANDONED:
      HolderOf(word) = self;
      return SharedLockOutcome::kTakenFromDeadHolder;
    case WAIT_TIMEOUT:
      return SharedLockOutcome::kTimedOut;
    default:
      *error_text = SystemError(GetLastError());
      return SharedLockOutcome::kInvalid;
  }
}

// A Windows mutex taken from a holder that ended is consistent at once.
void MarkSharedMutexConsistent(SharedMutex*) {}

// The word is only a mark: the system's mutex is the named one, which no
// word of the arena can change.
bool SharedMutexIsSound(const SharedMutex*, std::string*) { return true; }

void NoteSharedMutexTaken(SharedMutex*) {}

bool PutHeldSharedMutexRight(SharedMutex*) { return false; }

void UnlockSharedMutex(SharedMutex* word) {
  HolderOf(word) = 0;
  if (HANDLE m = MutexOf(word)) ReleaseMutex(m);
}

}  // namespace zavozi95::pagelode
