/*
 * Turns a control request, a code plus a pointer to two 32-bit cells, into a call on the shared
 * arena, and gives tools and the loader plain functions over the same arena. ControlDevice decodes
 * the cells, picks the arena call by the code, and stores the result in the caller's output cell;
 * its own return of 1 or 0 says only whether the request was served. Requests go through
 * OpenArena, while the functions for tools go through OpenExistingArena and settle for an empty
 * answer when it yields nothing. No state is kept here, so locking and lifetime belong to the
 * arena calls.
 */
#include "pagelode/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pagelode/arena.h"
#include "pagelode/arena_system.h"
#include "pagelode/name_directory.h"
#include "pagelode/owners.h"
#include "pagelode/settings.h"
#include "platform/address.h"
#include "platform/byte_order.h"

namespace zavozi95::pagelode {

namespace {
// Every successful open yields this one value, so a handle carries no state of its own and
// ControlDevice can only compare it.
constexpr intptr_t kDeviceHandle = 1;

// What the cells mean depends on the code: a reserve reads cell1 alone, while a name request has
// the address of the name record in cell0 and, for a publish, the address to publish in cell1.
struct ParameterCells {
  uint32_t cell0;
  uint32_t cell1;
};

// The input size must match exactly, and a zero parameter address is refused before it is
// followed. On false the cells are left as they were.
bool ReadCells(const void* input, uint32_t input_size, ParameterCells* cells) {
  if (input == nullptr || input_size != kDeviceRequestBytes) return false;
  const DeviceRequest request = DecodeDeviceRequest(input);
  if (request.params == 0) return false;
  const void* params = FlatToPointer(request.params);
  cells->cell0 = LoadU32(static_cast<const uint8_t*>(params) + kParamCell0Offset);
  cells->cell1 = LoadU32(static_cast<const uint8_t*>(params) + kParamCell1Offset);
  return true;
}

// Asked before the arena call in each request that answers through the cell, so that nothing is
// reserved or taken whose answer could not be delivered. A larger buffer is accepted.
bool HasOutputCell(const void* output, uint32_t output_size) {
  return output != nullptr && output_size >= kOutputCellBytes;
}

// The name a request points at, terminated within its record whatever the
// record holds.
void ReadName(uint32_t at, char (&name)[kNameRecordBytes + 1]) {
  // Copies the full record even when the name is shorter, so all kNameRecordBytes must be readable
  // at the address.
  memcpy(name, FlatToPointer(at), kNameRecordBytes);
  name[kNameRecordBytes] = '\0';
}
}  // namespace

intptr_t OpenDevice() { return OpenArena() != nullptr ? kDeviceHandle : -1; }

// The arena stays mapped after a close; UnmapDeviceMemory is what gives it up.
void CloseDevice(intptr_t) {}

int32_t ControlDevice(intptr_t handle, uint32_t code, const void* input, uint32_t input_size, void* output,
                      uint32_t output_size) {
  // Asked for at each request instead of being remembered from the open, so a handle outlives an
  // unmapping.
  Arena* arena = OpenArena();
  ParameterCells cells{};
  if (handle != kDeviceHandle || arena == nullptr || !ReadCells(input, input_size, &cells)) return 0;
  switch (code) {
    case DEVICE_RESERVE_PAGES: {
      if (!HasOutputCell(output, output_size)) return 0;
      const uint32_t region = ReserveRegion(*arena, cells.cell1);
      if (region == 0) return 0;
      StoreU32(output, region);
      return 1;
    }
    case DEVICE_FREE_PAGES:
      return FreeRegion(*arena, cells.cell0) ? 1 : 0;
    case DEVICE_COMMIT_PAGES:
      return CommitRegion(*arena, cells.cell0, cells.cell1) ? 1 : 0;
    case DEVICE_CREATE_ALIAS: {
      if (!HasOutputCell(output, output_size)) return 0;
      const uint16_t selector = AliasRegion(*arena, cells.cell0, cells.cell1);
      if (selector == 0) return 0;
      StoreU32(output, selector);
      return 1;
    }
    case DEVICE_QUERY_REGION: {
      if (!HasOutputCell(output, output_size)) return 0;
      // Any cell1 other than the two named kinds asks which region holds an address, and cell0 is
      // then that address instead of a region.
      const uint32_t answer = cells.cell1 == QUERY_REGION_ALIAS     ? AliasOfRegion(*arena, cells.cell0)
                              : cells.cell1 == QUERY_REGION_INSTALL ? InstallRegionDescriptors(*arena, cells.cell0)
                                                                    : RegionHoldingAddress(*arena, cells.cell0);
      if (answer == 0) return 0;
      StoreU32(output, answer);
      return 1;
    }
    case DEVICE_KEEP_REGION: {
      if (!HasOutputCell(output, output_size)) return 0;
      const uint32_t pages = KeepRegion(*arena, cells.cell0, cells.cell1);
      if (pages == 0) return 0;
      StoreU32(output, pages);
      return 1;
    }
    case DEVICE_REUSE_REGION: {
      uint16_t selector = 0;
      // Success is told by the returned bool, not by the selector, so a selector of 0 would still
      // be stored as an answer, unlike in DEVICE_CREATE_ALIAS.
      if (!HasOutputCell(output, output_size) || !ReuseRegion(*arena, cells.cell0, cells.cell1, &selector)) return 0;
      StoreU32(output, selector);
      return 1;
    }
    case DEVICE_INSTALL_SELECTORS: {
      if (!HasOutputCell(output, output_size)) return 0;
      // No descriptor table of this process's (-1) answers as none written;
      // entries the host holds answer all ones.
      const int installed = InstallLiveSelectors(*arena);
      // For example, 5 installed is stored as 5 and -1 as 0; the request returns 1 either way.
      StoreU32(output, installed == kSomeSelectorsHeldByHost ? kSelectorsHeldByHostAnswer
                                                             : static_cast<uint32_t>(std::max(installed, 0)));
      return 1;
    }
    case DEVICE_OWNER_TOKEN: {
      const uint32_t token = HasOutputCell(output, output_size) ? CallerOwnerToken(*arena) : 0;
      if (token == 0) return 0;
      StoreU32(output, token);
      return 1;
    }
    case DEVICE_OWNER_RUNNING: {
      if (!HasOutputCell(output, output_size)) return 0;
      // "Not running" is an answer, not a failure: the cell gets 0 and the request still returns
      // 1.
      StoreU32(output, OwnerTokenRunning(*arena, cells.cell0) ? 1 : 0);
      return 1;
    }
    case DEVICE_PUBLISH_NAME:
    case DEVICE_PUBLISH_KEPT_NAME:
    case DEVICE_FIND_NAME:
    case DEVICE_RELEASE_NAME:
    case DEVICE_WITHDRAW_NAME: {
      // From here on the request returns 1 even when the directory refuses: the refusal is the
      // NAME_ code in the cell, and a caller must read it.
      if (!HasOutputCell(output, output_size) || cells.cell0 == 0) return 0;
      char name[kNameRecordBytes + 1];
      ReadName(cells.cell0, name);
      uint32_t answer = 0;
      if (code == DEVICE_PUBLISH_NAME || code == DEVICE_PUBLISH_KEPT_NAME) {
        answer = PublishName(*arena, name, cells.cell1, code == DEVICE_PUBLISH_KEPT_NAME);
      } else if (code == DEVICE_RELEASE_NAME) {
        answer = ReleaseName(*arena, name);
      } else if (code == DEVICE_WITHDRAW_NAME) {
        // FindName is left for the last branch, where it runs inside the condition: on NAME_DONE
        // it has already put the address in the answer and the branch body is skipped.
        answer = WithdrawName(*arena, name);
      } else if (const uint32_t result = FindName(*arena, name, &answer); result != NAME_DONE) {
        answer = result;  // no address is that small: the data pages lie above the arena's tables
      }
      StoreU32(output, answer);
      return 1;
    }
    default:
      return 0;
  }
}

bool DescribeArena(ArenaView* view) {
  Arena* arena = OpenExistingArena();
  if (arena == nullptr) {
    *view = ArenaView{};
    return false;
  }
  *view = ViewArena(*arena);
  return !view->unlocked;
}

Reclaimed ReclaimRegionsOfDeadProcesses() {
  Arena* arena = OpenExistingArena();
  return arena != nullptr ? ReclaimDeadRegions(*arena) : Reclaimed{0, 0, 0, false};
}

// Hands on the raw result, negative values and kSomeSelectorsHeldByHost included, where
// DEVICE_INSTALL_SELECTORS translates them for its cell.
int InstallSelectors() {
  Arena* arena = OpenExistingArena();
  return arena != nullptr ? InstallLiveSelectors(*arena) : 0;
}

uint32_t FlatOfFarPointer(uint32_t far_pointer) {
  Arena* arena = OpenExistingArena();
  if (arena == nullptr) return 0;
  // The low three bits of an x86 selector must say local table and ring 3. For 0x00170010 the
  // selector is 0x17, whose low bits are 7, so it passes with offset 0x10; 0x23 gives 3 and is
  // refused.
  if ((far_pointer >> 16 & 7) != 7) return 0;
  const uint32_t index = IndexOfSelector(static_cast<uint16_t>(far_pointer >> 16));
  return FlatOfSelector(*arena, index, static_cast<uint16_t>(far_pointer & 0xFFFF));
}

void HoldProcessStateForFork() { HoldArenaStateForFork(); }

void ReleaseProcessStateAfterFork() { ReleaseArenaStateAfterFork(); }

bool DescribeNames(std::vector<NameView>* names) {
  Arena* arena = OpenExistingArena();
  // Cleared before the arena is tested, so a failed call leaves no names from an earlier one.
  names->clear();
  return arena != nullptr && ViewNames(*arena, names);
}

std::string DeviceFailure() { return ArenaFailure(); }

bool DeviceRepairToTell() { return TakeRepairNotice(); }

bool MappedArenaRange(uint32_t* base, uint32_t* size) { return MappedRange(base, size); }

std::vector<int32_t> RunningOwners() {
  std::vector<int32_t> pids;
  Arena* arena = OpenExistingArena();
  if (arena == nullptr) return pids;
  // No arena lock is taken here, so the list is a snapshot: an owner may come or go while the
  // slots are walked.
  for (uint32_t i = 0; i < kOwnerSlots; ++i) {
    if (OwnerSlotHeld(*arena, i)) pids.push_back(arena->owners[i].pid);
  }
  return pids;
}

bool RemoveArenaObject(bool* missing, std::string* why) {
  ArenaSettings settings;
  *missing = false;
  // With unreadable settings the answer is false while `*missing` stays false, which keeps that
  // case apart from an object that does not exist. Only the name is used, so the arena need not be
  // mapped.
  if (!ReadArenaSettings(&settings, why)) return false;
  return RemoveArenaObjectNamed(settings.name, missing, why);
}

bool MapDeviceMemory() { return OpenExistingArena() != nullptr; }

void MapDeviceMemoryAtLoad() { MapExistingArenaAtLoad(); }

void UnmapDeviceMemory() { CloseArenaAtUnload(); }

}  // namespace zavozi95::pagelode
