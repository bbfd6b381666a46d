// zor demo: the walk-through of what the library does.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pagelode/device.h"
#include "pagelode/selectors.h"
#include "zavozi95.h"
#include "zor_common.h"

// Walks through the library's main operations in numbered steps, from creating a heap to
// destroying it, and proves the sharing with a second process. Demo drives the steps;
// ReadInAnotherProcess starts the same executable with the argument demo-read, which main passes
// to DemoRead. The two processes exchange only three decimal numbers as arguments and the child's
// standard output through a pipe; the message itself is read from the shared block. The block must
// therefore stay allocated until the child has ended.
extern char** environ;

namespace zortool {

namespace {

// Returns the exit status so that a step can report and leave in one statement.
int Failed(const char* what) {
  ZORLastError why = {0, 0};
  ZORGetLastError(&why);
  fprintf(stderr, "zor demo: %s failed (operation %u, error %d)\n", what, why.last_operation, why.last_error);
  return kExitFailure;
}

// Turns the out-parameter of ZORQuery into a return value, so that several figures fit in one
// printf call.
uint32_t Figure(int32_t heap, uint32_t code) {
  uint32_t answer = 0;
  ZORQuery(heap, code, &answer);
  return answer;
}

// Runs this program again as a second, separate process that reads the
// message; answers what it printed.
bool ReadInAnotherProcess(const std::string& flat, const std::string& far, const std::string& length,
                          std::string* seen) {
  char self[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's printf output goes into the pipe, and its copy of the read end is closed because
  // only the parent reads.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {self, const_cast<char*>("demo-read"), const_cast<char*>(flat.c_str()),
                  const_cast<char*>(far.c_str()), const_cast<char*>(length.c_str()), nullptr};
  pid_t pid = -1;
  // Passing environ on gives the child the same PAGELODE_ settings, and so the same arena at the
  // same base.
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading starts: while it is open, read would
  // never report end of file and the loop would hang.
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
  // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
  // would never end. A child ended by a signal counts as a failure too.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the arena the settings name exists now (usable or not): one the
// demo did not find is one it makes, and removes again at its end.
bool ArenaExists() {
  return zavozi95::pagelode::MapDeviceMemory() || !zavozi95::pagelode::DeviceFailure().empty();
}

// The arena the demo made goes again once the demo is the only process that
// holds a slot in it (its second process has ended); one that some other
// program joined meanwhile is left to it.
void RemoveArenaMadeByDemo() {
  const std::vector<int32_t> owners = zavozi95::pagelode::RunningOwners();
  if (owners.size() > 1 || (owners.size() == 1 && owners[0] != static_cast<int32_t>(getpid()))) return;
  bool missing = false;
  std::string why;
  if (zavozi95::pagelode::RemoveArenaObject(&missing, &why)) {
    printf("7. removed the arena the demo made: nothing is left behind\n");
  }
}

int RunDemo();

}  // namespace

int Demo() {
  const bool existed = ArenaExists();
  const int result = RunDemo();
  if (!existed) RemoveArenaMadeByDemo();
  return result;
}

namespace {

int RunDemo() {
  printf("ZAVOZI95 %d.%02d: heaps that every process of this machine addresses at the same place\n\n",
         ZORVersion() / 10000, ZORVersion() / 100 % 100);

  const int32_t heap = ZORCreateHeap(4096, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
  if (heap < 2) return Failed("creating a heap");
  printf("1. created heap %d: segments of 4096 bytes, grows as needed\n", heap);

  char text[128];
  snprintf(text, sizeof text, "Hello from process %d, written into a shared heap.", static_cast<int>(getpid()));
  const size_t length = strlen(text) + 1;
  const ZORFlat block = ZORAlloc(heap, static_cast<uint32_t>(length));
  if (block == 0) return Failed("allocating a block");
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(block)), text, length);
  const ZORFar far = ZORFlatToFar(heap, block);
  printf("2. allocated %zu bytes and wrote \"%s\"\n", length, text);
  printf("   flat address 0x%08x, far pointer %04x:%04x\n", block, far >> 16, far & 0xFFFF);

  std::string seen;
  if (!ReadInAnotherProcess(std::to_string(block), std::to_string(far), std::to_string(length), &seen)) {
    fprintf(stderr, "zor demo: the second process could not read the block\n%s", seen.c_str());
    return kExitFailure;
  }
  printf("3. a second process (exec'd, not forked) read the block with no call of the library first:\n%s", seen.c_str());

  const ZORFlat second = ZORAlloc(heap, 3000);
  const ZORFlat third = ZORAlloc(heap, 3000);  // does not fit beside the others: a new segment
  if (second == 0 || third == 0) return Failed("allocating more blocks");
  printf("4. allocated two blocks of 3000 bytes; the heap now reads:\n");
  printf("   allocated blocks %u, segments %u, segment bytes %u\n", Figure(heap, ZOR_QUERY_HEAP_ALLOCATED_BLOCKS),
         Figure(heap, ZOR_QUERY_HEAP_SEGMENTS), Figure(heap, ZOR_QUERY_HEAP_SEGMENT_BYTES));
  printf("   segment walk (newest first):\n");
  for (ZORSegmentHandle h = ZORNextSegment(heap, 1); h != 0; h = ZORNextSegment(heap, 0)) {
    ZORSegmentInfo info;
    if (!ZORGetSegmentInfo(h, &info)) return Failed("describing a segment");
    const uint32_t first_block = info.first_block, limit = info.limit, used = info.used_blocks;
    printf("     handle %08x: bytes 0x%08x..0x%08x, %u used blocks, lock %u\n", h, first_block - 1,
           first_block - 1 + limit, used, static_cast<unsigned>(info.lock_count));
  }

  for (const ZORFlat p : {block, second, third}) {
    if (ZORFree(heap, p) != 1) return Failed("freeing a block");
  }
  printf("5. freed the blocks: emptied segments went back to the page provider\n");
  if (ZORDestroyHeap(heap) != 1) return Failed("destroying the heap");
  printf("6. destroyed heap %d\n", heap);
  return kExitOk;
}

}  // namespace

// The demo's second process: the library mapped the shared arena when it was
// loaded, so the flat address is an ordinary pointer here too. The far
// pointer is read through a segment register where the kernel allows it,
// else through the shared selector table.
int DemoRead(int argc, char** argv) {
  uint32_t flat = 0, far = 0, length = 0;
  if (argc != 3 || !ParseAddress(argv[0], &flat) || !ParseAddress(argv[1], &far) || !ParseAddress(argv[2], &length) ||
      flat == 0 || length == 0 || length > 4096) {
    return kExitUsage;
  }
  const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(flat));
  // What the block holds is shown as a terminal may show it: any process of
  // the user could have written it.
  printf("   by flat address 0x%08x: \"%s\" (process %d)\n", flat,
         Shown(std::string(text, strnlen(text, length))).c_str(), static_cast<int>(getpid()));
  std::string through;
  const auto selector = static_cast<uint16_t>(far >> 16);
  // The far pointer was asked for in the first process: here its selector
  // enters this process's table only through the public call.
  if (zorx_install_selectors() > 0) {
    for (uint32_t i = 0; i < length; ++i) {
      uint8_t byte = 0;
      if (!zavozi95::pagelode::ReadThroughSelector(selector, static_cast<uint16_t>((far & 0xFFFF) + i), &byte) ||
          byte == 0) {
        break;
      }
      through += static_cast<char>(byte);
    }
    printf("   by far pointer %04x:%04x through a segment register: \"%s\"\n", selector, far & 0xFFFF,
           Shown(through).c_str());
  } else {
    const uint32_t at = zavozi95::pagelode::FlatOfFarPointer(far);
    if (at == 0) return kExitFailure;
    const char* by_table = reinterpret_cast<const char*>(static_cast<uintptr_t>(at));
    printf("   by far pointer %04x:%04x through the selector table (no segment registers here): \"%s\"\n", selector,
           far & 0xFFFF, Shown(std::string(by_table, strnlen(by_table, length))).c_str());
  }
  return kExitOk;
}

}  // namespace zortool
