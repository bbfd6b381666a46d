#include "frame/library_entry.h"

#include <pthread.h>

#include "frame/engine_state.h"
#include "frame/message_texts.h"
#include "frame/options.h"
#include "pages/region_registry.h"
#include "platform/device_io.h"

namespace zavozi95 {

namespace {

enum class ThreadRole : uint8_t { kNotAttached, kLoader, kAttached };

// The loading thread is attached by the process attach; every other thread
// attaches on its first export call and detaches when it ends.
thread_local ThreadRole t_role = ThreadRole::kNotAttached;

struct ThreadDetachAtExit {
  ~ThreadDetachAtExit() {
    if (t_role != ThreadRole::kAttached) return;
    t_role = ThreadRole::kNotAttached;
    DllMain(nullptr, kThreadDetach, nullptr);
  }
};

// Gives every region back once no attachment is left: the thread count is
// tested first, then the process count.
void ReleaseWhenUnattached() {
  const EngineState& e = Engine();
  if (e.thread_attachments == 0 && e.process_attachments == 0) ReleaseAllRegions();
}

void AttachProcess() {
  t_role = ThreadRole::kLoader;
  DllMain(nullptr, kProcessAttach, nullptr);
}

void StartForkedChild() {
  ClearEngineState();
  AttachProcess();
}

__attribute__((constructor)) void LoadIntoProcess() {
  AttachProcess();
  // A process that only reads blocks handed to it needs no call first.
  AttachSharedMemoryAtLoad();
  pthread_atfork(nullptr, nullptr, StartForkedChild);
}

__attribute__((destructor)) void UnloadFromProcess() { DllMain(nullptr, kProcessDetach, nullptr); }

}  // namespace

int32_t DllMain(void* /*instance*/, uint32_t reason, void* /*reserved*/) {
  EngineState& e = Engine();
  switch (reason) {
    case kProcessAttach:
      e.process_attachments += 1;
      SetMessageModuleName(kOwnModuleName);
      e.messages_by_name = 1;
      return 1;
    case kProcessDetach:
      if (e.process_attachments > 0) e.process_attachments -= 1;
      ReleaseWhenUnattached();
      return 1;
    case kThreadAttach:
      e.thread_attachments += 1;
      return 1;
    case kThreadDetach:
      if (e.thread_attachments > 0) e.thread_attachments -= 1;
      ReleaseWhenUnattached();
      return 1;
    default:
      return 1;
  }
}

void StartExport(uint32_t operation) {
  EnterExport();
  BeginOperation(operation);
  RefreshStampIfCounting();
}

void EnterExport() {
  AttachSharedMemory();
  if (t_role != ThreadRole::kNotAttached) return;
  t_role = ThreadRole::kAttached;
  // Constructed once per attaching thread; its destructor runs at thread end.
  static thread_local ThreadDetachAtExit detach_at_exit;
  (void)detach_at_exit;
  DllMain(nullptr, kThreadAttach, nullptr);
}

}  // namespace zavozi95
