#include "platform/host_handler.h"

// handler(heap, code, offending_node) with the arguments pushed right to
// left, as both conventions take them; %ebp, which both keep, holds the
// stack pointer from before the pushes, so whether the handler popped its
// arguments or not the stack is as it was. The thunk itself is __cdecl.
extern "C" int32_t zavozi95_call_handler_either_way(void* handler, int32_t heap, int32_t code, uint32_t node);

asm(R"(
    .text
    .p2align 4
    .globl _zavozi95_call_handler_either_way
_zavozi95_call_handler_either_way:
    pushl %ebp
    movl %esp, %ebp
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
)");

namespace zavozi95 {

int32_t CallHostHandler(ZORHandler handler, int32_t heap, int32_t code, uint32_t offending_node) {
  return zavozi95_call_handler_either_way(reinterpret_cast<void*>(handler), heap, code, offending_node);
}

}  // namespace zavozi95
