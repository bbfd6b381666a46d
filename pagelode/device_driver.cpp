// The page-provider device as the default driver behind platform/'s device
// services (platform/device_io.h declares the table, so that platform/
// includes nothing of pagelode/).
#include <string>

#include "pagelode/arena.h"
#include "pagelode/device.h"
#include "pagelode/settings.h"
#include "platform/device_io.h"

namespace zavozi95 {

namespace {

bool SettingsRange(uint32_t* base, uint32_t* size) {
  pagelode::ArenaSettings settings;
  std::string why;
  if (!pagelode::ReadArenaSettings(&settings, &why)) return false;
  *base = settings.base;
  *size = settings.size;
  return true;
}

}  // namespace

const PageProviderDevice kPageProviderDevice = {
    {pagelode::kDevicePath, pagelode::OpenDevice, pagelode::ControlDevice, pagelode::CloseDevice},
    pagelode::MapDeviceMemory,
    pagelode::MapDeviceMemoryAtLoad,
    pagelode::UnmapDeviceMemory,
    pagelode::MappedArenaRange,
    pagelode::DeviceFailure,
    pagelode::DeviceRepairToTell,
    pagelode::HoldProcessStateForFork,
    pagelode::ReleaseProcessStateAfterFork,
    pagelode::ArenaLockWaitsOfThread,
    pagelode::SetArenaLockWaitsOfThread,
    SettingsRange,
};

}  // namespace zavozi95
