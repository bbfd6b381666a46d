/* Records the allocations, frees and reallocations of a program, for the
 * benchmark to replay: LD_PRELOAD=liballoc_trace_shim.so ZOR_TRACE_FILE=out prog.
 * Each call is one 24-byte record: op (1 byte: M, C, R, F), 3 spare bytes,
 * size (u32), first pointer (u64), second pointer (u64; realloc's result). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Passes each heap call to glibc's own __libc_ entry points and logs it into one static buffer
   under one mutex. The constructor opens the trace file and the destructor writes what is left;
   outside that span, or with no file, calls go through unrecorded. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

struct Record {
  uint8_t op;
  uint8_t spare[3];
  uint32_t size;
  uint64_t first;
  uint64_t second;
};

/* A full buffer is one write of 4096 * 24 = 98304 bytes. */
enum { kBufferRecords = 4096 };
static struct Record g_buffer[kBufferRecords];
static int g_used;
static int g_fd = -1;
static int g_off;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* The caller holds g_lock, as this reads and resets g_used. */
static void Flush(void) {
  if (g_fd >= 0 && g_used > 0) {
    ssize_t ignored = write(g_fd, g_buffer, sizeof(struct Record) * (size_t)g_used);
    (void)ignored;
  }
  g_used = 0;
}

/* Nothing under the lock may allocate: malloc would come back here and block on the same mutex. */
static void Log(uint8_t op, size_t size, const void* first, const void* second) {
  if (g_off || g_fd < 0) return;
  pthread_mutex_lock(&g_lock);
  struct Record* r = &g_buffer[g_used++];
  r->op = op;
  memset(r->spare, 0, sizeof r->spare);
  /* A 5 GiB request is recorded as 4294967295. */
  r->size = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
  r->first = (uint64_t)(uintptr_t)first;
  r->second = (uint64_t)(uintptr_t)second;
  /* Emptying at 4096 keeps the next index in range. */
  if (g_used == kBufferRecords) Flush();
  pthread_mutex_unlock(&g_lock);
}

__attribute__((constructor)) static void Open(void) {
  const char* path = getenv("ZOR_TRACE_FILE");
  if (path != NULL) g_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

__attribute__((destructor)) static void Close(void) {
  pthread_mutex_lock(&g_lock);
  Flush();
  g_off = 1;
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  pthread_mutex_unlock(&g_lock);
}

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Log('M', size, p, NULL);
  return p;
}

void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Log('C', n * size, p, NULL);
  return p;
}

void* realloc(void* old, size_t size) {
  void* p = __libc_realloc(old, size);
  Log('R', size, old, p);
  return p;
}

void free(void* p) {
  if (p == NULL) return;
  /* Logged before the release, so another thread handed the same address cannot record its malloc
     first. */
  Log('F', 0, p, NULL);
  __libc_free(p);
}
