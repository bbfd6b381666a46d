// The device services: open a device by path, send it one control request,
// close it. Behind them stands a device driver; by default the page-provider
// device of pagelode/, and tests may install a scripted one in its place.
#pragma once

#include <cstdint>
#include <string>

namespace zavozi95 {

using DeviceHandle = intptr_t;
inline constexpr DeviceHandle INVALID_HANDLE_VALUE = -1;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

// What a device driver provides. `path` is the device path it answers to.
struct DeviceDriver {
  const char* path;
  DeviceHandle (*open)();
  int32_t (*control)(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size,
                     void* output, uint32_t output_size);
  void (*close)(DeviceHandle handle);
};

// Puts `driver` behind the device services; nullptr restores the
// page-provider device.
void InstallDeviceDriver(const DeviceDriver* driver);

// Maps the shared memory of the page-provider device into this process if it
// exists (it is made by the first request that needs it): from then on every
// flat address another process hands over can be read here. Does nothing
// while another driver is installed.
void AttachSharedMemory();
// Whether AttachSharedMemory has mapped the arena (it then does nothing more).
bool SharedMemoryAttached();
// The same when the library is loaded: silent, whatever happens.
void AttachSharedMemoryAtLoad();
// When the library is unloaded from a living process, after its regions
// went back: the owner slot given up, the arena unmapped and its
// descriptors closed, so that a later load starts afresh.
void ReleaseSharedMemory();

// Where the page provider's arena is mapped in this process; false while it
// is not.
bool SharedMemoryRange(uint32_t* base, uint32_t* size);

// Why the page-provider device cannot serve this process (its arena cannot
// be used), with what to change; empty while it can or has not been tried.
std::string SharedMemoryFailure();

// Whether the device put damage right since the last question: its line
// (SharedMemoryFailure) is told although the request succeeded.
bool SharedMemoryRepairToTell();

DeviceHandle CreateFileA(const char* path, uint32_t access, uint32_t share_mode, void* security,
                         uint32_t disposition, uint32_t flags, void* template_file);
int32_t DeviceIoControl(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size,
                        void* output, uint32_t output_size, uint32_t* bytes_returned, void* overlapped);
int32_t CloseHandle(DeviceHandle handle);

// Around fork: the device's per-process state lock, taken after the export
// lock and given back in the parent and in the child.
void HoldDeviceStateForFork();
void ReleaseDeviceStateAfterFork();

// How many waits for the page provider's arena lock, held by another
// process, the calling thread is in (a signal handler may have interrupted
// one); the second puts a count back.
uint32_t ArenaLockWaitsOfThread();
void SetArenaLockWaitsOfThread(uint32_t waits);

// The calling thread's system error code.
void SetLastError(uint32_t code);
uint32_t GetLastError();

}  // namespace zavozi95
