#include "frame/engine_state.h"

namespace zavozi95 {

ProcessEngine g_process_engine{};

constinit thread_local LastCallRecord t_last_call __attribute__((tls_model("initial-exec"))) = {0, 0, 0};

namespace {
LastCallRecord RecordOf(const EngineState& e) { return {e.last_operation, e.last_error, e.offending_node}; }
void PutRecord(EngineState& e, const LastCallRecord& r) {
  e.last_operation = r.last_operation;
  e.last_error = r.last_error;
  e.offending_node = r.offending_node;
}
}  // namespace

// A thread's mark is the address of its record, which no other live thread
// shares. The first thread to call keeps the words it finds, as it always
// did, and they are back in place whenever no other thread's call runs.
bool BringInLastCall() {
  EngineState& e = Engine();
  if (e.first_caller == nullptr) {
    e.first_caller = &t_last_call;
    return false;
  }
  e.first_caller_record = RecordOf(e);
  PutRecord(e, t_last_call);
  return true;
}

void TakeOutLastCall() {
  EngineState& e = Engine();
  t_last_call = RecordOf(e);
  PutRecord(e, e.first_caller_record);
}

void ClearEngineState() { g_process_engine = ProcessEngine{}; }

}  // namespace zavozi95
