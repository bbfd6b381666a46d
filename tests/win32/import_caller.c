/* A C host that links ZAVOZI95.DLL through its import library, by name,
 * though the DLL exports these functions by ordinal only: the import
 * library binds each name to its ordinal. Exits 0 when every call answers. */
#include <stdio.h>
#include <string.h>

#include "zavozi95.h"

int main(void) {
  int32_t heap;
  ZORFlat block;
  ZORLastError last;
  if (ZORVersion() != ZOR_VERSION) return 1;
  if (ZORSetOption(ZOR_OPTION_MESSAGES, 0) != 1) return 2;
  heap = ZORCreateHeap(4096, HEAP_ATTR_GROW);
  if (heap < ZOR_FIRST_USER_HEAP) return 3;
  block = ZORAlloc(heap, 32);
  if (block == 0) return 4;
  strcpy((char*)(uintptr_t)block, "by name");
  if (zorx_publish("import caller", block) != ZORX_DONE || zorx_find("import caller") != block) return 5;
  if (ZORFree(-1, 0) != 0 || ZORGetLastError(&last) != 1 || last.last_error != ZOR_ERR_NULL_POINTER) return 6;
  if (ZORFree(heap, block) != 1 || ZORDestroyHeap(heap) != 1) return 7;
  puts("import caller: every call answered");
  return 0;
}
