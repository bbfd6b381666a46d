#include "platform/thread_events.h"

#include <pthread.h>

namespace zavozi95 {

namespace {

// A thread's end reaches the library through this key, made once at load:
// a thread_local object with a destructor would register that destructor at
// the thread's first call, under the dynamic loader's lock, and a host that
// serialises its calls under a mutex of its own deadlocks against a dlopen
// whose constructor needs that mutex.
pthread_key_t g_thread_end_key;
bool g_thread_end_key_made = false;
void (*g_thread_ended)() = nullptr;
void* const kMarked = reinterpret_cast<void*>(1);

void ThreadEnded(void*) {
  if (g_thread_ended != nullptr) g_thread_ended();
}

}  // namespace

bool WatchThreadEnds(void (*ended)()) {
  g_thread_ended = ended;
  g_thread_end_key_made = pthread_key_create(&g_thread_end_key, ThreadEnded) == 0;
  return g_thread_end_key_made;
}

void MarkThreadForEnd() {
  if (g_thread_end_key_made) pthread_setspecific(g_thread_end_key, kMarked);
}

void StopWatchingThreadEnds() {
  if (g_thread_end_key_made) pthread_key_delete(g_thread_end_key);
  g_thread_end_key_made = false;
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

}  // namespace zavozi95
