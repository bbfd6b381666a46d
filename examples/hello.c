/* The plain C interface: a heap, a block, its flat and far addresses, and a
 * name by which any other process of the user finds the block. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <zavozi95.h>

int main(void) {
    ZORFlat block, found;
    int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW);
    if (heap < 2) {
        ZORLastError why = {0, 0};
        ZORGetLastError(&why);
        fprintf(stderr, "no heap: operation %u, error %d\n", why.last_operation, why.last_error);
        return 1;
    }
    block = ZORAlloc(heap, 32);
    if (block == 0) return 1;
    strcpy((char*)(uintptr_t)block, "hello, shared world");
    if (zorx_publish("hello", block) != ZORX_DONE) return 1; /* another process: zorx_find("hello") */
    found = zorx_find("hello");
    printf("heap %d, block at flat 0x%08x, far %04x:%04x, found by name at 0x%08x: %s\n", heap, block,
           ZORFlatToFar(heap, block) >> 16, ZORFlatToFar(heap, block) & 0xFFFF, found, (char*)(uintptr_t)found);
    zorx_withdraw("hello");
    ZORFree(heap, block);
    return ZORDestroyHeap(heap) == 1 ? 0 : 1;
}
