// How the library hears of its process on POSIX: the shared object's
// constructor and destructor are its load and unload, a thread key reports
// the end of each thread that called it, and pthread_atfork the moments of
// a fork.
#include "platform/thread_events.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace zavozi95 {

namespace {

enum class ThreadRole : uint8_t { kNotAttached, kLoader, kAttached };

// The loading thread is attached by the process attach; every other thread
// attaches on its first export call and detaches when it ends.
// Initial-exec, so that reading it never calls into the dynamic loader.
thread_local ThreadRole t_role __attribute__((tls_model("initial-exec"))) = ThreadRole::kNotAttached;

// A thread's end reaches the library through this key, made once at load:
// a thread_local object with a destructor would register that destructor at
// the thread's first call, under the dynamic loader's lock, and a host that
// serialises its calls under a mutex of its own deadlocks against a dlopen
// whose constructor needs that mutex.
pthread_key_t g_thread_end_key;
bool g_thread_end_key_made = false;
void* const kMarked = reinterpret_cast<void*>(1);

// Set by an atexit handler, so that the destructor knows whether exit() or
// dlclose unloads the library: exit() runs the handlers registered after
// the loader's own (the one that calls the libraries' destructors) before
// it, while dlclose runs the library's destructor first and its handlers
// after it. The loader registers its handler when main is about to start,
// after the constructors of the libraries loaded with the program: the
// handler is registered by the constructor (for a library loaded later,
// by dlopen) and once more at the first call of an export.
std::atomic<bool> g_process_exiting{false};
bool g_exit_noted_at_first_call = false;

void NoteProcessExit() { g_process_exiting.store(true, std::memory_order_relaxed); }

// A library loaded with the program is never unloaded before the process
// exits, and the atexit handler of its constructor runs after its
// destructor: for such a library the destructor always means exit(), even
// when the process never called an export (a reader that only reads blocks
// handed to it, whose arena must stay mapped for code that runs later).
// The program's scope (what dlsym searches through the program's handle)
// holds, while the constructors run, the program and every library loaded
// with it; a library that dlopen loads joins it, if ever, only after its
// constructor: the library's own string table found there is this copy's
// only if it came with the program.
bool g_loaded_with_program = false;

bool LoadedWithTheProgram() {
  link_map* self = nullptr;
  link_map* found_in = nullptr;
  Dl_info info;
  if (dladdr1(reinterpret_cast<void*>(&LoadedWithTheProgram), &info, reinterpret_cast<void**>(&self),
              RTLD_DL_LINKMAP) == 0) {
    return false;
  }
  void* program = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
  if (program == nullptr) return false;
  void* table = dlsym(program, "zor_string_table");
  dlclose(program);
  return table != nullptr &&
         dladdr1(table, &info, reinterpret_cast<void**>(&found_in), RTLD_DL_LINKMAP) != 0 && found_in == self;
}

void ThreadEnded(void*) {
  const bool attached = t_role == ThreadRole::kAttached;
  if (attached) t_role = ThreadRole::kNotAttached;
  LibraryThreadEnded(attached);
}

void StartForkedChild() {
  t_role = ThreadRole::kLoader;
  LibraryForkChild();
}

__attribute__((constructor)) void LoadIntoProcess() {
  g_thread_end_key_made = pthread_key_create(&g_thread_end_key, ThreadEnded) == 0;
  atexit(NoteProcessExit);
  g_loaded_with_program = LoadedWithTheProgram();
  t_role = ThreadRole::kLoader;
  LibraryLoaded();
  OnFork(LibraryForkPrepare, LibraryForkParent, StartForkedChild);
}

__attribute__((destructor)) void UnloadFromProcess() {
  const bool exiting = g_loaded_with_program || g_process_exiting.load(std::memory_order_relaxed);
  LibraryUnloading(exiting);
  if (exiting) return;
  // No thread may reach code of an unloaded library at its end.
  if (g_thread_end_key_made) pthread_key_delete(g_thread_end_key);
  g_thread_end_key_made = false;
}

}  // namespace

bool AttachCallingThread() {
  if (!g_exit_noted_at_first_call) {
    g_exit_noted_at_first_call = true;
    atexit(NoteProcessExit);
  }
  if (t_role != ThreadRole::kNotAttached) return true;
  t_role = ThreadRole::kAttached;
  if (g_thread_end_key_made) pthread_setspecific(g_thread_end_key, kMarked);
  LibraryThreadAttached();
  return true;
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

}  // namespace zavozi95
