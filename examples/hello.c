/* The plain C interface: a heap, a block, its flat and far addresses. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <zavozi95.h>

int main(void) {
    int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW);
    if (heap < 2) {
        ZORLastError why = {0, 0};
        ZORGetLastError(&why);
        fprintf(stderr, "no heap: operation %u, error %d\n", why.last_operation, why.last_error);
        return 1;
    }
    ZORFlat block = ZORAlloc(heap, 32);
    if (block == 0) return 1;
    strcpy((char*)(uintptr_t)block, "hello, shared world");
    printf("heap %d, block at flat 0x%08x, far %04x:%04x: %s\n", heap, block,
           ZORFlatToFar(heap, block) >> 16, ZORFlatToFar(heap, block) & 0xFFFF, (char*)(uintptr_t)block);
    ZORFree(heap, block);
    return ZORDestroyHeap(heap) == 1 ? 0 : 1;
}
