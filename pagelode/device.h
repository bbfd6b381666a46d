// The page-provider device: what stands behind the device path on Linux.
//
// It serves the four control requests of the library over one shared arena
// (see arena.h) and offers a few calls of its own to tools and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pagelode/name_directory.h"
#include "pagelode/page_map.h"
#include "pages/device_protocol.h"

namespace zavozi95::pagelode {

inline constexpr const char* kDevicePath = kPageProviderPath;

// The device's side of open / one control request / close. Opening fails
// (-1) while the arena cannot be had.
intptr_t OpenDevice();
int32_t ControlDevice(intptr_t handle, uint32_t code, const void* input, uint32_t input_size, void* output,
                      uint32_t output_size);
void CloseDevice(intptr_t handle);

// The calls below never make an arena: they read or tidy one that exists.
// The arena's state; false when it cannot be had or its lock could not be
// taken (DeviceFailure says why), and then the view holds no regions.
bool DescribeArena(ArenaView* view);
// The name directory; false (and no names) when the arena cannot be had or
// its lock could not be taken.
bool DescribeNames(std::vector<NameView>* names);
// Gives back now the regions of processes that died without freeing them;
// `complete` is false when the arena or its lock could not be had.
Reclaimed ReclaimRegionsOfDeadProcesses();
// Installs every live selector into this process's descriptor table: the
// number installed, -1 where the kernel does not allow it, 0 without arena.
int InstallSelectors();
// The flat address a far pointer names, through the shared selector table
// (for processes whose kernel gives them no segment registers); 0 when the
// selector is not live.
uint32_t FlatOfFarPointer(uint32_t far_pointer);
// Around fork: this process's state lock (taken under the library's export
// lock, and before the arena's shared lock) is held across the fork and
// given back in the parent and in the child.
void HoldProcessStateForFork();
void ReleaseProcessStateAfterFork();
// The cause when the arena cannot be had; empty otherwise.
std::string DeviceFailure();
// Whether a request since the last question put damage right, which is
// told although the request succeeded (DeviceFailure holds the line).
bool DeviceRepairToTell();

// Maps the arena into this process if it exists (never makes it): true once
// it is mapped. The first request that needs the arena makes it.
bool MapDeviceMemory();
// The same when the library is loaded, silently.
void MapDeviceMemoryAtLoad();
// At unload in a living process: the owner slot given up, the arena
// unmapped, its descriptors closed; a later call maps it afresh.
void UnmapDeviceMemory();
// Where the arena is mapped; false while it is not. Takes no lock of the arena.
bool MappedArenaRange(uint32_t* base, uint32_t* size);

// The pids (as each owner wrote its own) of the processes that hold an owner
// slot of the arena now, whatever PID namespace they run in; empty without
// an arena.
std::vector<int32_t> RunningOwners();
// Removes the arena's shared-memory object by the name the settings give;
// processes that map it keep their memory until they end. False with the
// cause (and *missing when there was no such object).
bool RemoveArenaObject(bool* missing, std::string* why);

}  // namespace zavozi95::pagelode
