// The Windows API as the files of this folder include it: the lean header,
// without the min and max macros that would clash with the standard library.
// Include it after the headers of the seam: several of their constants share
// a name with a macro of <windows.h>.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
