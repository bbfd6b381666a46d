// zor: the command-line face of the library.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zavozi95.h"

extern char** environ;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintUsage(FILE* out) {
  fputs(
      "usage: zor <command> [--help]\n"
      "\n"
      "commands:\n"
      "  demo    walk through what the library does, step by step\n",
      out);
}

// Every reply of the library is checked; a failure is told with its
// operation and error code, as ZORGetLastError gives them.
int Failed(const char* what) {
  ZORLastError why = {0, 0};
  ZORGetLastError(&why);
  fprintf(stderr, "zor demo: %s failed (operation %u, error %d)\n", what, why.last_operation, why.last_error);
  return kExitFailure;
}

// Runs this same program again as a second, separate process that reads
// the message at its flat address; answers what the reader printed.
bool ReadInAnotherProcess(ZORFlat address, size_t length, std::string* seen) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string where = std::to_string(address), size = std::to_string(length);
  char* argv[] = {self, const_cast<char*>("demo-read"), const_cast<char*>(where.c_str()),
                  const_cast<char*>(size.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return false;
  }
  char buffer[512];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) seen->append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!seen->empty() && seen->back() == '\n') seen->pop_back();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Demo() {
  printf("ZAVOZI95 %d.%02d: heaps that every process of this machine addresses at the same place\n\n",
         ZORVersion() / 10000, ZORVersion() / 100 % 100);

  const int32_t heap = ZORCreateHeap(4096, HEAP_ATTR_GROW);
  if (heap < 2) return Failed("creating a heap");
  printf("1. created heap %d (segments of 4096 bytes, grows as needed)\n", heap);

  const char message[] = "Hello from process %d, written into a shared heap.";
  char text[128];
  snprintf(text, sizeof text, message, static_cast<int>(getpid()));
  const size_t length = strlen(text) + 1;
  const ZORFlat block = ZORAlloc(heap, static_cast<uint32_t>(length));
  if (block == 0) return Failed("allocating a block");
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(block)), text, length);
  printf("2. allocated %zu bytes at flat address 0x%08x and wrote:\n   \"%s\"\n", length, block, text);

  std::string seen;
  if (!ReadInAnotherProcess(block, length, &seen)) {
    fprintf(stderr, "zor demo: the second process could not read the block\n");
    return kExitFailure;
  }
  printf("3. a second process (exec'd, not forked) read at 0x%08x:\n   %s\n", block, seen.c_str());

  if (ZORFree(heap, block) != 1) return Failed("freeing the block");
  printf("4. freed the block\n");
  if (ZORDestroyHeap(heap) != 1) return Failed("destroying the heap");
  printf("5. destroyed heap %d: its memory went back to the page provider\n", heap);
  return kExitOk;
}

// The second process of the demo: any call of the library maps the shared
// arena, after which the flat address is an ordinary pointer here too.
int DemoRead(const char* address_text, const char* length_text) {
  const unsigned long address = strtoul(address_text, nullptr, 0);
  const unsigned long length = strtoul(length_text, nullptr, 0);
  if (address == 0 || address > UINT32_MAX || length == 0 || length > 4096) return kExitUsage;
  ZORVersion();
  const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
  printf("\"%.*s\" (process %d)\n", static_cast<int>(strnlen(text, length)), text, static_cast<int>(getpid()));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (strcmp(command, "demo-read") == 0 && argc == 4) return DemoRead(argv[2], argv[3]);
  if (strcmp(command, "demo") == 0) {
    if (argc > 2 && strcmp(argv[2], "--help") == 0) {
      puts("usage: zor demo\n\nCreates a heap, writes a message into a block, lets a second process read it\n"
           "at the same address, then frees the block and destroys the heap.");
      return kExitOk;
    }
    if (argc > 2) {
      fprintf(stderr, "zor demo: unexpected argument '%s'\n", argv[2]);
      return kExitUsage;
    }
    return Demo();
  }
  fprintf(stderr, "zor: unknown command '%s'\n", command);
  PrintUsage(stderr);
  return kExitUsage;
}
