// Global memory as Windows provides it; the parameter blocks of device
// requests are fixed blocks, whose handle is their address.
#include "platform/global_memory.h"

#include "platform/address.h"
#include "platform/win32/windows_api.h"

namespace zavozi95 {

namespace {
HGLOBAL AsHandle(GlobalHandle value) { return static_cast<HGLOBAL>(FlatToPointer(value)); }
}  // namespace

GlobalHandle GlobalAlloc(uint32_t flags, uint32_t bytes) { return PointerToFlat(::GlobalAlloc(flags, bytes)); }

uint32_t GlobalLock(GlobalHandle handle) { return handle != 0 ? PointerToFlat(::GlobalLock(AsHandle(handle))) : 0; }

int32_t GlobalFix(GlobalHandle handle) {
  if (handle == 0) return 0;
  ::GlobalFix(AsHandle(handle));
  return 1;
}

int32_t GlobalUnfix(GlobalHandle handle) {
  if (handle == 0) return 0;
  ::GlobalUnfix(AsHandle(handle));
  return 1;
}

int32_t GlobalUnlock(GlobalHandle handle) {
  if (handle == 0) return 0;
  // A fixed block is never locked: FALSE with no error is its answer too.
  ::SetLastError(NO_ERROR);
  return ::GlobalUnlock(AsHandle(handle)) || ::GetLastError() == NO_ERROR ? 1 : 0;
}

GlobalHandle GlobalFree(GlobalHandle handle) {
  if (handle == 0) return 0;
  return PointerToFlat(::GlobalFree(AsHandle(handle)));
}

}  // namespace zavozi95
