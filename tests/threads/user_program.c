/* A host's program as a user writes it: C, threads of its own, linked with
 * the public library. Built with the rest of the tree, so that under
 * -fsanitize=thread it shows what such a user sees. Prints "clean" when
 * every call worked. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zavozi95.h"

static int32_t g_shared_heap;

static void* Work(void* argument) {
  const int32_t own = ZORCreateHeap(16000, HEAP_ATTR_GROW);
  intptr_t failures = own > 0 ? 0 : 1;
  for (int i = 0; i < 2000; ++i) {
    const int32_t heap = i % 2 ? own : g_shared_heap;
    const ZORFlat block = ZORAlloc(heap, 1 + (uint32_t)(i * 37 % 3000));
    if (block == 0) {
      ++failures;
      continue;
    }
    memset((void*)(uintptr_t)block, (int)(intptr_t)argument, 1);
    if (ZORFree(-1, block) != 1) ++failures;
  }
  if (own > 0 && ZORDestroyHeap(own) != 1) ++failures;
  return (void*)failures;
}

int main(void) {
  g_shared_heap = ZORCreateHeap(16000, HEAP_ATTR_GROW);
  if (g_shared_heap <= 0) return 2;
  pthread_t threads[4];
  for (intptr_t t = 0; t < 4; ++t) pthread_create(&threads[t], NULL, Work, (void*)t);
  intptr_t failures = 0;
  for (int t = 0; t < 4; ++t) {
    void* result = NULL;
    pthread_join(threads[t], &result);
    failures += (intptr_t)result;
  }
  if (ZORDestroyHeap(g_shared_heap) != 1) ++failures;
  puts(failures == 0 ? "clean" : "calls failed");
  return failures == 0 ? 0 : 1;
}
