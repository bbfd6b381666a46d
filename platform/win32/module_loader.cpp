// Message modules are DLLs and their texts the STRINGTABLE resources the
// system's own LoadStringA reads; names follow the system's search rules.
#include "platform/module_loader.h"

#include <cstring>

#include "platform/win32/windows_api.h"

namespace zavozi95 {

namespace {

// Any code address of this module names it; the lookup takes one more
// reference on the copy already loaded, never a second copy of the library
// with a second engine state.
ModuleHandle OpenOwnModule() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&OpenOwnModule),
                          &self)) {
    return nullptr;
  }
  return self;
}

// A handle that is no module loaded in the process is never handed to the
// resource functions, which would read its headers.
bool IsLoadedModule(ModuleHandle module) {
  char path[MAX_PATH];
  return GetModuleFileNameA(static_cast<HMODULE>(module), path, sizeof path) != 0;
}

}  // namespace

ModuleHandle LoadLibraryA(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (lstrcmpiA(name, kOwnModuleName) == 0) return OpenOwnModule();
  // A module that is missing is no reason for the system to ask the user.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryA(name);
  SetErrorMode(previous);
  return module;
}

int32_t FreeLibrary(ModuleHandle module) {
  if (module == nullptr) return 0;
  return ::FreeLibrary(static_cast<HMODULE>(module)) ? 1 : 0;
}

int32_t LoadStringA(ModuleHandle module, uint32_t id, char* buffer, int32_t buffer_size) {
  if (buffer == nullptr || buffer_size <= 0) return 0;
  buffer[0] = '\0';
  if (module == nullptr || !IsLoadedModule(module)) return 0;
  const int n = ::LoadStringA(static_cast<HINSTANCE>(module), id, buffer, buffer_size);
  if (n <= 0) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

}  // namespace zavozi95
