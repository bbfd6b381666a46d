#include "platform/module_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "zavozi95.h"

namespace zavozi95 {

namespace {

constexpr char kTableSymbol[] = "zor_string_table";
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
// "lib" + a module name of up to 259 characters + ".so" + terminator.
constexpr size_t kModuleFileCapacity = 3 + 259 + 3 + 1;

ModuleHandle OpenOwnModule() {
  Dl_info info;
  link_map* self = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&OpenOwnModule), &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  // RTLD_NOLOAD: take one more reference on the copy already loaded, never a
  // second copy of the library with a second engine state.
  if (ModuleHandle m = dlopen(info.dli_fname, kOpenFlags | RTLD_NOLOAD)) return m;
  // Built into a program rather than loaded: the program is the module.
  return self == _r_debug.r_map ? dlopen(nullptr, kOpenFlags) : nullptr;
}

bool NamesSharedObjectFile(const char* name) {
  const size_t n = strlen(name);
  return (n >= 3 && strcmp(name + n - 3, ".so") == 0) || strstr(name, ".so.") != nullptr;
}

ModuleHandle OpenByLibraryName(const char* name) {
  char file[kModuleFileCapacity];
  const int n = snprintf(file, sizeof file, "lib%s.so", name);
  if (n < 0 || n >= static_cast<int>(sizeof file)) return nullptr;
  if (ModuleHandle m = dlopen(file, kOpenFlags)) return m;
  bool changed = false;
  for (char* p = file + 3; *p != '\0'; ++p) {
    const char lower = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    changed = changed || lower != *p;
    *p = lower;
  }
  return changed ? dlopen(file, kOpenFlags) : nullptr;
}

// A handle from dlopen is the module's link map; one that is not on the
// loader's list of loaded objects is not touched at all.
bool IsLoadedModule(ModuleHandle module) {
  for (const link_map* m = _r_debug.r_map; m != nullptr; m = m->l_next) {
    if (static_cast<const void*>(m) == module) return true;
  }
  return false;
}

// dlsym also searches a module's dependencies; a table found there belongs to
// another module (often this library) and is not the module's own.
const ZORStringEntry* OwnTableOf(ModuleHandle module) {
  void* symbol = dlsym(module, kTableSymbol);
  if (symbol == nullptr) return nullptr;
  Dl_info info;
  link_map* owner = nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
  link_map* self = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &self) != 0 || owner != self) return nullptr;
  return static_cast<const ZORStringEntry*>(symbol);
}

}  // namespace

ModuleHandle LoadLibraryA(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (strcasecmp(name, kOwnModuleName) == 0) return OpenOwnModule();
  if (strchr(name, '/') != nullptr || NamesSharedObjectFile(name)) return dlopen(name, kOpenFlags);
  return OpenByLibraryName(name);
}

int32_t FreeLibrary(ModuleHandle module) {
  if (module == nullptr) return 0;
  return dlclose(module) == 0 ? 1 : 0;
}

int32_t LoadStringA(ModuleHandle module, uint32_t id, char* buffer, int32_t buffer_size) {
  if (buffer == nullptr || buffer_size <= 0) return 0;
  buffer[0] = '\0';
  if (module == nullptr || !IsLoadedModule(module)) return 0;
  const ZORStringEntry* table = OwnTableOf(module);
  if (table == nullptr) return 0;
  for (const ZORStringEntry* entry = table; entry->text != nullptr; ++entry) {
    if (entry->id != id) continue;
    const size_t length = strnlen(entry->text, static_cast<size_t>(buffer_size) - 1);
    memcpy(buffer, entry->text, length);
    buffer[length] = '\0';
    return static_cast<int32_t>(length);
  }
  return 0;
}

}  // namespace zavozi95
