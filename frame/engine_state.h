// The one record of all engine data of a process.
//
// Nothing here is shared between processes: the memory of the heaps is
// shared, the bookkeeping is not. Every field is 0 when the library is loaded.
#pragma once

#include <cstdint>

#include "frame/private_caches.h"
#include "frame/statistics.h"
#include "heap/format.h"
#include "pages/region_registry.h"
#include "zavozi95.h"

namespace zavozi95 {

inline constexpr int kRingBuffers = 5;
inline constexpr int kTextBufferSize = 256;  // a text is at most 255 characters
// Room for a module name: a path of up to 259 characters and its terminator.
inline constexpr int kModuleNameCapacity = 260;

// What ZORGetLastError and the handler read of a thread's latest call.
struct LastCallRecord {
  uint32_t last_operation;
  int32_t last_error;
  uint32_t offending_node;
};

struct EngineState {
  // Library entry.
  int32_t process_attachments;
  int32_t thread_attachments;

  // Options; read 0 until EnsureDefaults has run.
  int32_t opt_messages;
  int32_t opt_compaction;
  int32_t opt_validation;
  int32_t option8_value;
  int32_t direct_mode;
  int32_t opt_statistics;
  int32_t base_slots;
  int32_t slot_step;
  int32_t defaults_done;
  int32_t engine_started;

  // Last operation and error.
  uint32_t last_operation;
  int32_t last_error;

  // Error reporting and message texts.
  ZORHandler error_handler;
  uint32_t offending_node;
  // The last operation, last error and offending node are the first calling
  // thread's; while another thread's call runs they hold that thread's, and
  // the first thread's wait here. `first_caller` is the first thread's mark
  // (null until a thread has called).
  LastCallRecord first_caller_record;
  const void* first_caller;
  char message_module[kModuleNameCapacity];
  int32_t messages_by_name;
  ZORModule message_instance;
  ZORModule default_message_instance;
  char message_ring[kRingBuffers][kTextBufferSize];
  int32_t ring_index;
  // The page provider's own cause of a failure (an arena that cannot be
  // used, damage, a wait that ran out) is shown once, after the first report
  // it explains: the stamp of the cause told last.
  int32_t device_failure_told;

  // Page provider: the regions this process holds.
  RegionRegistry region_registry;

  // Heap engine: 1000 entries, indexed by heap number.
  HeapTable heap_table;
  // For each heap: the segments ZORNextSegment has handed out since its walk
  // began, so that a chain that loops ends the walk instead of going round.
  uint16_t segment_walk_steps[1000];

  // Statistics. `stamp` is never advanced: every recorded stamp reads 0.
  ProcessStatistics statistics;
  uint32_t stamp;
};

// The engine state of this process. The accessor is inline: every export
// reads the state several times.
// The private caches live beside it in one object, so that the hot paths
// reach both from one address.
struct ProcessEngine {
  EngineState state;
  PrivateCaches caches;
};
extern ProcessEngine g_process_engine;
inline EngineState& Engine() { return g_process_engine.state; }
inline PrivateCaches& Caches() { return g_process_engine.caches; }

// Whether the statistics option records events. The per-block event points
// are called only when it does, so that an allocation or a free without
// statistics pays one inline test instead of a call.
inline bool StatisticsCounting() { return g_process_engine.state.opt_statistics == 1; }

// The words of the calling thread's last call are in the engine state from
// the start of its outermost export to its end: a thread other than the
// first brings its own in and takes them out again, so that each thread reads
// its own last error; the first thread's words stay where they always were.
// Both run under the export lock, at the outermost export only. The first
// claims the first thread's place when no thread has claimed it yet, and
// then answers false: nothing was brought in, nothing is to be taken out.
extern constinit thread_local LastCallRecord t_last_call __attribute__((tls_model("initial-exec")));
bool BringInLastCall();
void TakeOutLastCall();
inline bool CallerIsFirstThread() { return Engine().first_caller == &t_last_call; }

// Puts every field back to 0, as at load, and the private caches with it
// (used when a forked child starts afresh).
void ClearEngineState();

// An export that has an operation code writes it first and clears the error.
inline void BeginOperation(uint32_t code) {
  EngineState& e = Engine();
  e.last_operation = code;
  e.last_error = 0;
}

}  // namespace zavozi95
