// A program that loads the library with dlopen, as a plug-in host does.
//   loader_peer stdout-buffer LIB     a heap block as stdout's buffer, then exit()
//   loader_peer dlclose LIB           allocates, says where, unloads the library,
//                                     says so, and waits to be ended
//   loader_peer cycles LIB            loads, uses and unloads the library 100
//                                     times; a thread that called it is alive
//                                     at one unload and until the end; says
//                                     what each round left behind, then waits
//                                     to be ended
//   loader_peer thread-ends-in-exit LIB FIXTURE
//       a block whose bytes a destructor reads after the library's own, while
//       a thread that called the library ends inside exit()
//   loader_peer first-call LIB FIXTURE
//       a host that serialises its calls under a mutex of its own: one thread
//       holds it and makes its first call while another thread is inside
//       dlopen of FIXTURE, whose constructor takes the same mutex
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "zavozi95.h"

namespace {

using CreateHeapFn = int32_t (*)(uint32_t, uint32_t);
using AllocFn = ZORFlat (*)(int32_t, uint32_t);
using VersionFn = int32_t (*)();
using FreeFn = int32_t (*)(int32_t, ZORFlat);
using DestroyHeapFn = int32_t (*)(int32_t);

void Say(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

void* Open(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "loader_peer: %s\n", dlerror());
    exit(3);
  }
  return library;
}

template <typename Fn>
Fn Find(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

int StdoutBuffer(const char* path) {
  void* library = Open(path);
  const int32_t heap = Find<CreateHeapFn>(library, "ZORCreateHeap")(65000, HEAP_ATTR_GROW);
  const ZORFlat block = Find<AllocFn>(library, "ZORAlloc")(heap, 8192);
  if (block == 0) return 4;
  setvbuf(stdout, reinterpret_cast<char*>(static_cast<uintptr_t>(block)), _IOFBF, 8192);
  for (int i = 0; i < 100; ++i) printf("line %03d of the text that waits in the buffer\n", i);
  exit(0);
}

int Dlclose(const char* path) {
  void* library = Open(path);
  const int32_t heap = Find<CreateHeapFn>(library, "ZORCreateHeap")(65000, HEAP_ATTR_GROW);
  const ZORFlat block = Find<AllocFn>(library, "ZORAlloc")(heap, 1000);
  Say("allocated " + std::to_string(block));
  dlclose(library);
  Say("closed");
  sleep(60);
  return 0;
}

int OpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n - 1;  // the directory's own
}

// The mappings below 4 GiB (the arena and the library's private low heap
// live there), and those of the library's own file.
struct Mappings {
  int low = 0;
  int library = 0;
};

Mappings CountMappings(const char* library) {
  Mappings m;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    m.low += std::stoull(line.substr(0, line.find('-')), nullptr, 16) < (uint64_t{1} << 32);
    m.library += line.find(library) != std::string::npos;
  }
  return m;
}

// A thread that waits, alive from the start, calls the library when given
// it, then waits again until told to end.
struct WaitingCaller {
  std::mutex lock;
  std::condition_variable changed;
  void* library = nullptr;
  bool called = false;
  bool end = false;
  bool ok = false;
  std::thread thread{[this] { Run(); }};

  void Run() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return library != nullptr || end; });
    if (end) return;
    guard.unlock();
    const int32_t heap = Find<CreateHeapFn>(library, "ZORCreateHeap")(65000, HEAP_ATTR_GROW);
    const ZORFlat block = heap > 0 ? Find<AllocFn>(library, "ZORAlloc")(heap, 30000) : 0;
    if (block != 0) memset(reinterpret_cast<void*>(static_cast<uintptr_t>(block)), 0x3C, 30000);
    guard.lock();
    ok = block != 0;
    called = true;
    changed.notify_all();
    changed.wait(guard, [this] { return end; });
  }
  void Call(void* to) {
    std::unique_lock<std::mutex> guard(lock);
    library = to;
    changed.notify_all();
    changed.wait(guard, [this] { return called; });
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> guard(lock);
      end = true;
    }
    changed.notify_all();
    thread.join();
  }
};

// One round: the library loaded afresh serves a heap, its blocks keep
// their bytes, and it is unloaded with one block left allocated. Answers
// whether every call worked.
bool OneRound(const char* path, int round, WaitingCaller* caller) {
  void* library = Open(path);
  bool ok = Find<VersionFn>(library, "ZORVersion")() > 0;
  const int32_t heap = Find<CreateHeapFn>(library, "ZORCreateHeap")(65000, HEAP_ATTR_GROW);
  ZORFlat blocks[3] = {};
  for (int i = 0; i < 3; ++i) {
    blocks[i] = heap > 0 ? Find<AllocFn>(library, "ZORAlloc")(heap, 20000) : 0;
    ok = ok && blocks[i] != 0;
    if (blocks[i] != 0) memset(reinterpret_cast<void*>(static_cast<uintptr_t>(blocks[i])), round, 20000);
  }
  for (int i = 0; i < 3 && ok; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(blocks[i]));
    ok = bytes[0] == static_cast<uint8_t>(round) && bytes[19999] == static_cast<uint8_t>(round);
  }
  ok = ok && Find<FreeFn>(library, "ZORFree")(-1, blocks[1]) == 1;
  // A refusal is reported with a text the library loads from its own module.
  if (round == 10) ok = ok && Find<AllocFn>(library, "ZORAlloc")(heap, 70000) == 0;
  if (caller != nullptr) {
    caller->Call(library);
    ok = ok && caller->ok;
  }
  if (!ok) fprintf(stderr, "loader_peer: round %d: a call failed\n", round);
  dlclose(library);
  return ok;
}

int Cycles(const char* path) {
  WaitingCaller caller;  // its stack is there from the start
  const int descriptors_before = OpenDescriptors();
  const Mappings mappings_before = CountMappings(path);
  int failed = 0;
  int leaked_descriptors = 0;
  int grown_mappings = 0;
  int library_mappings = 0;
  for (int round = 0; round < 100; ++round) {
    failed += !OneRound(path, round, round == 50 ? &caller : nullptr);
    leaked_descriptors = std::max(leaked_descriptors, OpenDescriptors() - descriptors_before);
    const Mappings now = CountMappings(path);
    grown_mappings = std::max(grown_mappings, now.low - mappings_before.low);
    library_mappings = std::max(library_mappings, now.library);
  }
  Say("failed " + std::to_string(failed) + " descriptors " + std::to_string(leaked_descriptors) + " low mappings " +
      std::to_string(grown_mappings) + " library mappings " + std::to_string(library_mappings));
  sleep(60);
  caller.Finish();
  return 0;
}

pthread_mutex_t g_host_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_in_constructor{false};

}  // namespace

// Called by the fixture's constructor, inside dlopen.
extern "C" void zor_test_host_constructor_hook() {
  g_in_constructor.store(true);
  pthread_mutex_lock(&g_host_mutex);
  pthread_mutex_unlock(&g_host_mutex);
}

namespace {

ZORFlat g_exit_block = 0;
// Never destroyed: its thread is still running when exit() destroys statics.
WaitingCaller* g_exit_caller = new WaitingCaller;

}  // namespace

// Called by the fixture's destructor, which runs inside exit() after the
// library's: the thread that called the library ends now, and the block
// must still hold what was written.
extern "C" void zor_test_host_destructor_hook() {
  g_exit_caller->Finish();
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(g_exit_block));
  int kept = 0;
  for (int i = 0; i < 4000; ++i) kept += bytes[i] == 0xA5;
  Say(kept == 4000 ? "block intact" : "block lost " + std::to_string(4000 - kept) + " bytes");
}

namespace {

int ThreadEndsInExit(const char* path, const char* fixture) {
  void* library = Open(path);
  Open(fixture);  // the loader runs the destructors of loaded objects in the order they came
  const int32_t heap = Find<CreateHeapFn>(library, "ZORCreateHeap")(65000, HEAP_ATTR_GROW);
  g_exit_block = heap > 0 ? Find<AllocFn>(library, "ZORAlloc")(heap, 4000) : 0;
  if (g_exit_block == 0) return 4;
  memset(reinterpret_cast<void*>(static_cast<uintptr_t>(g_exit_block)), 0xA5, 4000);
  g_exit_caller->Call(library);
  if (!g_exit_caller->ok) return 5;
  exit(0);
}

int FirstCall(const char* path, const char* fixture) {
  void* library = Open(path);
  const VersionFn version = Find<VersionFn>(library, "ZORVersion");
  const AllocFn alloc = Find<AllocFn>(library, "ZORAlloc");
  const CreateHeapFn create = Find<CreateHeapFn>(library, "ZORCreateHeap");
  bool answered = false;
  // A thread new to the library (the loading thread is attached at load).
  std::thread host([&] {
    pthread_mutex_lock(&g_host_mutex);
    std::thread loader([&] { Open(fixture); });
    while (!g_in_constructor.load()) usleep(100);
    usleep(20000);  // the loader thread waits for the host's mutex inside dlopen
    const int32_t heap = version() != 0 ? create(4000, HEAP_ATTR_GROW) : -1;
    answered = heap > 0 && alloc(heap, 10) != 0;
    pthread_mutex_unlock(&g_host_mutex);
    loader.join();
  });
  host.join();
  Say(answered ? "no deadlock" : "calls failed");
  return answered ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "stdout-buffer") return StdoutBuffer(argv[2]);
  if (mode == "dlclose") return Dlclose(argv[2]);
  if (mode == "cycles") return Cycles(argv[2]);
  if (mode == "thread-ends-in-exit" && argc > 3) return ThreadEndsInExit(argv[2], argv[3]);
  if (mode == "first-call" && argc > 3) return FirstCall(argv[2], argv[3]);
  fprintf(stderr, "usage: loader_peer stdout-buffer|dlclose|cycles LIB | first-call|thread-ends-in-exit LIB FIXTURE\n");
  return 2;
}
