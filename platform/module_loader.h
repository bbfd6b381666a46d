// The module loader and string lookup that message texts come through.
//
// A module is a shared object opened with dlopen; its texts are the array
// `zor_string_table` it exports ({id, text} pairs closed by a null text).
// Names are resolved this way:
//  - "ZAVOZI95", in any case, is this library itself: the loaded copy is
//    opened again, so only its reference count moves;
//  - a name that contains '/' is a path and is opened as it stands;
//  - a name that ends in ".so" or holds ".so." is a file name for the
//    dynamic loader's search path;
//  - any other name N is looked for as "libN.so", then as "libn.so" with N
//    lower-cased, since module names are case-blind where they come from.
#pragma once

#include <cstdint>

namespace zavozi95 {

using ModuleHandle = void*;

inline constexpr char kOwnModuleName[] = "ZAVOZI95";

// Opens a module by name; none (nullptr) when it cannot be had.
ModuleHandle LoadLibraryA(const char* name);

// Gives back a handle that LoadLibraryA returned; 1 on success.
int32_t FreeLibrary(ModuleHandle module);

// Copies the text with `id` from the module's table into buffer, cut to
// buffer_size - 1 characters and always terminated. Returns the number of
// characters copied; 0 (and an empty buffer) when the module is not a live
// module, has no table of its own, or holds no such id or an empty text.
int32_t LoadStringA(ModuleHandle module, uint32_t id, char* buffer, int32_t buffer_size);

}  // namespace zavozi95
