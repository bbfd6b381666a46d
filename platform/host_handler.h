// The call of the host's error handler.
//
// On 32-bit Windows a handler is declared __stdcall (ZORAPI) and pops its
// own arguments; one declared without it (a plain C function, whose pointer
// type the C compiler only warns about) leaves them to its caller. The DLL
// calls every handler through a thunk that puts the stack pointer back from
// a saved register after the call, so either kind works. Everywhere else
// the handler is a plain C function and is called directly.
#pragma once

#include <cstdint>

#include "zavozi95.h"

namespace zavozi95 {

#if defined(_WIN32) && !defined(_WIN64)
int32_t CallHostHandler(ZORHandler handler, int32_t heap, int32_t code, uint32_t offending_node);
#else
inline int32_t CallHostHandler(ZORHandler handler, int32_t heap, int32_t code, uint32_t offending_node) {
  return handler(heap, code, offending_node);
}
#endif

}  // namespace zavozi95
