// The process's local heap as Windows provides it. A fixed block's handle
// is its address, and every address of a 32-bit process is a flat address.
#include "platform/local_memory.h"

#include "platform/address.h"
#include "platform/win32/windows_api.h"

namespace zavozi95 {

namespace {
HLOCAL AsHandle(uint32_t value) { return static_cast<HLOCAL>(FlatToPointer(value)); }
uint32_t AsValue(HLOCAL handle) { return PointerToFlat(handle); }
}  // namespace

LocalHandleValue LocalAlloc(uint32_t flags, uint32_t bytes) { return AsValue(::LocalAlloc(flags, bytes)); }

uint32_t LocalCompact(uint32_t bytes) { return static_cast<uint32_t>(::LocalCompact(bytes)); }

uint32_t LocalLock(LocalHandleValue handle) { return handle != 0 ? PointerToFlat(::LocalLock(AsHandle(handle))) : 0; }

int32_t LocalUnlock(LocalHandleValue handle) { return handle != 0 && ::LocalUnlock(AsHandle(handle)) ? 1 : 0; }

LocalHandleValue LocalReAlloc(LocalHandleValue handle, uint32_t bytes, uint32_t flags) {
  if (handle == 0) return 0;
  return AsValue(::LocalReAlloc(AsHandle(handle), bytes, flags));
}

LocalHandleValue LocalFree(LocalHandleValue handle) {
  if (handle == 0) return 0;
  return AsValue(::LocalFree(AsHandle(handle)));
}

LocalHandleValue LocalHandle(uint32_t address) {
  if (address == 0) return 0;
  return AsValue(::LocalHandle(FlatToPointer(address)));
}

}  // namespace zavozi95
