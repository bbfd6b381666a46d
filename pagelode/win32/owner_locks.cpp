// The owner slots on Windows: a named mutex per slot, made by the process
// that takes the slot and kept open for its life. A named object exists
// while a handle to it is open, and the system closes every handle of a
// process when it ends, however it ends: "the slot is held" is "its object
// exists". The try-lock kept in the slot on Linux has no use here (a thread's
// end would abandon it while its process runs): the object alone answers.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "pagelode/arena_system.h"
#include "pagelode/win32/system_objects.h"
#include "platform/win32/windows_api.h"

namespace zavozi95::pagelode {

namespace {

std::string SlotObjectName(uint32_t slot, const char* kind = "owner") {
  char suffix[48];
  snprintf(suffix, sizeof suffix, "-%s-%u", kind, static_cast<unsigned>(slot));
  return SystemObjectName(MappedArenaName(), suffix);
}

struct HeldSlots {
  std::mutex lock;
  std::map<uint32_t, HANDLE> handles;
  std::map<uint32_t, HANDLE> reader_holds;  // a reader's hold of a slot's owner's regions: its object kept open
};

HeldSlots& Held() {
  static HeldSlots* held = new HeldSlots;
  return *held;
}

bool ObjectExists(const std::string& name) {
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool OpenOwnerLockDescription(const Arena&, std::string*) { return true; }

bool LockOwnerByte(uint32_t slot) {
  HANDLE h = CreateMutexA(nullptr, FALSE, SlotObjectName(slot).c_str());
  if (h == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  HeldSlots& held = Held();
  std::lock_guard<std::mutex> guard(held.lock);
  held.handles[slot] = h;
  return true;
}

bool OwnerByteHeld(const Arena&, uint32_t slot) {
  HeldSlots& held = Held();
  {
    std::lock_guard<std::mutex> guard(held.lock);
    if (held.handles.count(slot) != 0) return true;
  }
  return ObjectExists(SlotObjectName(slot));
}

void UnlockOwnerByte(uint32_t slot) {
  HeldSlots& held = Held();
  std::lock_guard<std::mutex> guard(held.lock);
  if (const auto it = held.handles.find(slot); it != held.handles.end()) {
    CloseHandle(it->second);
    held.handles.erase(it);
  }
}

// Any number of readers hold one named object open: it exists while one does.
bool HoldOwnersRegions(uint32_t slot) {
  HeldSlots& held = Held();
  std::lock_guard<std::mutex> guard(held.lock);
  if (held.reader_holds.count(slot) != 0) return true;
  HANDLE h = CreateMutexA(nullptr, FALSE, SlotObjectName(slot, "hold").c_str());
  if (h == nullptr) return false;
  held.reader_holds[slot] = h;
  return true;
}

void ReleaseOwnersRegions(uint32_t slot) {
  HeldSlots& held = Held();
  std::lock_guard<std::mutex> guard(held.lock);
  if (const auto it = held.reader_holds.find(slot); it != held.reader_holds.end()) {
    CloseHandle(it->second);
    held.reader_holds.erase(it);
  }
}

bool OwnersRegionsHeld(const Arena&, uint32_t slot) { return ObjectExists(SlotObjectName(slot, "hold")); }

uint32_t FirstSlotWithHeldRegions(const Arena& a, uint32_t from) {
  while (from < kOwnerSlots && !OwnersRegionsHeld(a, from)) ++from;
  return from;
}

// Windows has no fork.
void ForgetOwnerLockDescription() {}

void MakeRunningMark(SharedMutex* mutex) { mutex->made = 0; }

void ReleaseRunningMark(SharedMutex*) {}

// A slot is free again once its object has no handle open; so is a reader's
// hold.
void CloseOwnerLocks() {
  HeldSlots& held = Held();
  std::lock_guard<std::mutex> guard(held.lock);
  for (const auto& [slot, handle] : held.handles) CloseHandle(handle);
  held.handles.clear();
  for (const auto& [slot, handle] : held.reader_holds) CloseHandle(handle);
  held.reader_holds.clear();
}

bool RunningMarkHeld(SharedMutex*) { return false; }

// A named mapping has no byte-range locks: the region records decide.
bool HoldObjectBytes(uint64_t, uint64_t, bool* busy) {
  *busy = false;
  return true;
}

void ReleaseObjectBytes(uint64_t, uint64_t) {}

RangeHold ObjectBytesHolder(const Arena&, uint64_t, uint64_t, uint64_t*, uint64_t*) { return RangeHold::kUnknown; }

}  // namespace zavozi95::pagelode
