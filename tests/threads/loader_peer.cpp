// A program that loads the library with dlopen, as a plug-in host does.
//   loader_peer stdout-buffer LIB     a heap block as stdout's buffer, then exit()
//   loader_peer dlclose LIB           allocates, says where, unloads the library,
//                                     says so, and waits to be ended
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

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "zavozi95.h"

namespace {

using CreateHeapFn = int32_t (*)(uint32_t, uint32_t);
using AllocFn = ZORFlat (*)(int32_t, uint32_t);
using VersionFn = int32_t (*)();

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
  if (mode == "first-call" && argc > 3) return FirstCall(argv[2], argv[3]);
  fprintf(stderr, "usage: loader_peer stdout-buffer|dlclose LIB | first-call LIB FIXTURE\n");
  return 2;
}
