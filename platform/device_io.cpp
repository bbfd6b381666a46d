/*
 * Forwards open, control and close requests to the driver g_driver points to, which is the page
 * provider unless another is installed. The shared-memory functions reach the arena only while the
 * page provider is in place. The fork and lock-wait functions go to pagelode whichever driver is
 * installed.
 */
#include "platform/device_io.h"

#include <atomic>
#include <cstring>

#include "pagelode/arena.h"
#include "pagelode/device.h"

namespace zavozi95 {

namespace {

const DeviceDriver kPageProvider = {
    pagelode::kDevicePath,
    pagelode::OpenDevice,
    pagelode::ControlDevice,
    pagelode::CloseDevice,
};

const DeviceDriver* g_driver = &kPageProvider;
std::atomic<bool> g_attached{false};
// Initial-exec: no call of an export goes through the dynamic loader.
thread_local uint32_t t_last_error __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

void InstallDeviceDriver(const DeviceDriver* driver) { g_driver = driver != nullptr ? driver : &kPageProvider; }

void AttachSharedMemory() {
  if (g_attached.load(std::memory_order_acquire) || g_driver != &kPageProvider) return;
  // Until an arena exists there is nothing to read: each call looks again.
  if (pagelode::MapDeviceMemory()) g_attached.store(true, std::memory_order_release);
}

bool SharedMemoryAttached() { return g_attached.load(std::memory_order_acquire); }

void AttachSharedMemoryAtLoad() {
  // Leaves g_attached alone, so the first AttachSharedMemory still asks pagelode to map, even when
  // this attempt succeeded.
  if (g_driver == &kPageProvider) pagelode::MapDeviceMemoryAtLoad();
}

void ReleaseSharedMemory() {
  if (g_driver == &kPageProvider) pagelode::UnmapDeviceMemory();
  // Cleared so that the next AttachSharedMemory maps again instead of returning early.
  g_attached.store(false, std::memory_order_release);
}

bool SharedMemoryRange(uint32_t* base, uint32_t* size) {
  return g_driver == &kPageProvider && pagelode::MappedArenaRange(base, size);
}

std::string SharedMemoryFailure() { return g_driver == &kPageProvider ? pagelode::DeviceFailure() : std::string(); }

bool SharedMemoryRepairToTell() { return g_driver == &kPageProvider && pagelode::DeviceRepairToTell(); }

DeviceHandle CreateFileA(const char* path, uint32_t /*access*/, uint32_t /*share_mode*/, void* /*security*/,
                         uint32_t /*disposition*/, uint32_t /*flags*/, void* /*template_file*/) {
  // The path must match the installed driver's exactly, case included; the other arguments have no
  // effect.
  if (path == nullptr || strcmp(path, g_driver->path) != 0) return INVALID_HANDLE_VALUE;
  return g_driver->open();
}

int32_t DeviceIoControl(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size, void* output,
                        uint32_t output_size, uint32_t* bytes_returned, void* /*overlapped*/) {
  if (handle == INVALID_HANDLE_VALUE) return 0;
  const int32_t result = g_driver->control(handle, code, input, input_size, output, output_size);
  // The driver reports no length, so success counts the whole output buffer: with output_size 8, a
  // nonzero result stores 8 and a zero result stores 0.
  if (bytes_returned != nullptr) *bytes_returned = result != 0 ? output_size : 0;
  return result;
}

int32_t CloseHandle(DeviceHandle handle) {
  if (handle == INVALID_HANDLE_VALUE) return 0;
  // The driver's close returns nothing, so every handle except INVALID_HANDLE_VALUE answers 1.
  g_driver->close(handle);
  return 1;
}

void HoldDeviceStateForFork() { pagelode::HoldProcessStateForFork(); }

void ReleaseDeviceStateAfterFork() { pagelode::ReleaseProcessStateAfterFork(); }

uint32_t ArenaLockWaitsOfThread() { return pagelode::ArenaLockWaitsOfThread(); }

void SetArenaLockWaitsOfThread(uint32_t waits) { pagelode::SetArenaLockWaitsOfThread(waits); }

void SetLastError(uint32_t code) { t_last_error = code; }

uint32_t GetLastError() { return t_last_error; }

}  // namespace zavozi95
