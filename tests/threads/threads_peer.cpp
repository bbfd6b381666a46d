// A separately started process for the thread, exit and lock tests; linked
// with the test library (its lock switch and its pause in the arena's lock).
//   threads_peer sequence on|off   the same seeded calls, with the export lock
//                                  on or off; prints a digest of every result
//   threads_peer exit-in-signal    allocates page blocks until SIGTERM, whose
//                                  handler calls exit(7)
//   threads_peer alloc             one page block; says whether it had one
//   threads_peer stdout-buffer     prints through a heap block used as
//                                  stdout's buffer, then returns from main
//   threads_peer reader-buffer ADDRESS
//                                  the same through a block another process
//                                  made, without calling the library at all
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/export_lock.h"
#include "zavozi95.h"

namespace {

void Say(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

struct Digest {
  uint64_t value = 1469598103934665603ull;
  void Add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      value ^= (v >> (8 * i)) & 0xFF;
      value *= 1099511628211ull;
    }
  }
};

int Sequence(bool lock_on) {
  zavozi95::SetExportLockEnabled(lock_on);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  Digest d;
  std::mt19937 random(2024);
  std::vector<int32_t> heaps;
  for (int i = 0; i < 3; ++i) {
    heaps.push_back(ZORCreateHeap(4000 + 9000 * i, HEAP_ATTR_GROW));
    d.Add(static_cast<uint32_t>(heaps.back()));
  }
  std::vector<ZORFlat> live;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t pick = random() % 10;
    const int32_t heap = heaps[random() % heaps.size()];
    if (pick < 5 || live.empty()) {
      const ZORFlat p = ZORAlloc(heap, 1 + random() % 3000);
      if (p != 0) {
        memset(reinterpret_cast<void*>(static_cast<uintptr_t>(p)), step & 0xFF, 1);
        live.push_back(p);
      }
      d.Add(p);
    } else if (pick < 7) {
      const size_t k = random() % live.size();
      const ZORFlat p = ZORReAlloc(-1, live[k], 1 + random() % 5000);
      if (p != 0) live[k] = p;
      d.Add(p);
    } else {
      const size_t k = random() % live.size();
      d.Add(static_cast<uint32_t>(ZORFree(-1, live[k])));
      live[k] = live.back();
      live.pop_back();
    }
    ZORLastError error{};
    ZORGetLastError(&error);
    d.Add(static_cast<uint32_t>(error.last_error));
  }
  ZORHeapTotals totals{};
  for (int32_t heap : heaps) {
    d.Add(static_cast<uint32_t>(ZORQuery(heap, ZOR_QUERY_HEAP_TOTALS, &totals)));
    d.Add(totals.allocated_blocks);
    d.Add(totals.segments);
    d.Add(totals.segment_bytes);
    d.Add(static_cast<uint32_t>(ZORDestroyHeap(heap)));
  }
  char line[64];
  snprintf(line, sizeof line, "digest %016llx", static_cast<unsigned long long>(d.value));
  Say(line);
  return 0;
}

void ExitAtOnce(int) { exit(7); }

int ExitInSignal() {
  struct sigaction action{};
  action.sa_handler = ExitAtOnce;
  sigaction(SIGTERM, &action, nullptr);
  ZORSetOption(ZOR_OPTION_MESSAGES, 0);
  bool told = false;
  while (true) {
    const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
    if (!told) {
      Say(p != 0 ? "ready" : "no block");
      told = true;
    }
    ZORFree(HEAP_ID_PAGES, p);
  }
}

int StdoutBuffer() {
  const int32_t heap = ZORCreateHeap(65000, HEAP_ATTR_GROW);
  const ZORFlat block = ZORAlloc(heap, 8192);
  if (block == 0) return 3;
  setvbuf(stdout, reinterpret_cast<char*>(static_cast<uintptr_t>(block)), _IOFBF, 8192);
  for (int i = 0; i < 100; ++i) printf("line %03d of the text that waits in the buffer\n", i);
  return 0;  // the buffer is written out by exit, after the library's destructor
}

// A reader: the library mapped the arena when it was loaded, and keeps it
// mapped until the process is gone.
int ReaderBuffer(const char* address) {
  const auto block = static_cast<uintptr_t>(strtoul(address, nullptr, 10));
  setvbuf(stdout, reinterpret_cast<char*>(block), _IOFBF, 8192);
  for (int i = 0; i < 100; ++i) printf("line %03d of the text that waits in the buffer\n", i);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sequence" && argc > 2) return Sequence(std::string(argv[2]) == "on");
  if (mode == "exit-in-signal") return ExitInSignal();
  if (mode == "stdout-buffer") return StdoutBuffer();
  if (mode == "reader-buffer" && argc > 2) return ReaderBuffer(argv[2]);
  if (mode == "alloc") {
    const ZORFlat p = ZORAlloc(HEAP_ID_PAGES, 100);
    Say(p != 0 ? "allocated" : "failed");
    return p != 0 && ZORFree(HEAP_ID_PAGES, p) == 1 ? 0 : 1;
  }
  fprintf(stderr, "usage: threads_peer sequence on|off | exit-in-signal | alloc | stdout-buffer | reader-buffer ADDRESS\n");
  return 2;
}
