#include "frame/error_report.h"

#include <cstring>
#include <string>

#include "frame/engine_state.h"
#include "frame/entry_gate.h"
#include "frame/message_texts.h"
#include "platform/call_bound.h"
#include "platform/device_io.h"
#include "platform/host_handler.h"
#include "platform/message_box.h"
#include "resources/message_ids.h"
#include "zavozi95.h"

namespace zavozi95 {

namespace {

constexpr int32_t kWarningBit = 0x8000;

// Appends as much of `text` as fits; a class line built from a foreign
// module's long texts is cut at 255 characters rather than refused, so the
// report still shows.
void AppendCut(char (&line)[kTextBufferSize], const char* text) {
  const size_t used = strlen(line);
  const size_t room = sizeof line - 1 - used;
  const size_t n = strnlen(text, room);
  memcpy(line + used, text, n);
  line[used + n] = '\0';
}

}  // namespace

uint32_t MessageIdForError(int32_t heap, int32_t code) {
  if (code == ZOR_ERR_NONE) return 0;
  // The two codes whose text depends on the heap; every other text comes
  // from the table the public header keeps, which zor::Error reads too.
  if (code == ZOR_ERR_MEMORY && heap == HEAP_ID_LOCAL) return MSG_LOCAL_ALLOC_FAILS;
  if (code == ZOR_ERR_EXPAND_HEAP && heap == ROOT_HEAP) return MSG_EXPAND_ROOT;
  if (code == ZOR_ERR_EXPAND_HEAP && heap == BUFFER_HEAP) return MSG_EXPAND_BUFFER;
#define ZOR_TEXT_ID_CASE(c, id) \
  case c: return id;
  switch (code) {
    ZOR_ERROR_TEXT_IDS(ZOR_TEXT_ID_CASE)
    default: return ZOR_TEXT_ID_OTHER_ERROR;
  }
#undef ZOR_TEXT_ID_CASE
}

namespace {
// A cause's text folded to a nonzero word (FNV-1a), so that each cause is
// told once without keeping its text.
int32_t CauseStamp(const std::string& cause) {
  uint32_t h = 2166136261u;
  for (const char c : cause) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return static_cast<int32_t>(h | 1u);
}
}  // namespace

namespace {
void ShowDeviceCause(EngineState& e) {
  const std::string cause = SharedMemoryFailure();
  const int32_t told = CauseStamp(cause);
  if (cause.empty() || e.device_failure_told == told) return;
  e.device_failure_told = told;
  MessageBoxA(cause.c_str(), "pagelode");
}
}  // namespace

constinit thread_local bool t_device_cause_waiting __attribute__((tls_model("initial-exec"))) = false;

void TellDeviceCause() {
  if (InsideCall()) {
    t_device_cause_waiting = true;
    return;
  }
  EngineState& e = Engine();
  if (e.opt_messages != 0) ShowDeviceCause(e);
}

void TellWaitingDeviceCause() {
  t_device_cause_waiting = false;
  EngineState& e = Engine();
  if (e.opt_messages != 0) ShowDeviceCause(e);
}

void ReportError(int32_t heap, int32_t code) {
  EngineState& e = Engine();
  e.last_error = code;
  // A failed request's cause belongs to this report: it follows the line,
  // and a handler that keeps the line back keeps the cause back with it.
  const bool cause_waiting = t_device_cause_waiting;
  t_device_cause_waiting = false;
  if (e.opt_messages == 0) return;
  if (e.error_handler != nullptr) {
    const HostHandlerCall call;
    if (CallHostHandler(e.error_handler, heap, code, e.offending_node) == 0) return;
  }

  char class_line[kTextBufferSize] = "";
  AppendCut(class_line, LoadMessage((code & kWarningBit) != 0 ? MSG_WARNING : MSG_ERROR));
  AppendCut(class_line, LoadMessage(heap == ROOT_HEAP     ? MSG_SUFFIX_ROOT
                                    : heap == BUFFER_HEAP ? MSG_SUFFIX_BUFFER
                                                          : MSG_SUFFIX_USER));
  const uint32_t id = MessageIdForError(heap, code);
  if (id == 0) return;
  // The specific message is the caption and the class line the body.
  MessageBoxA(class_line, LoadMessage(id));
  // An engine that cannot start or get memory because the page provider's
  // arena cannot be used (or its request met damage or a lock held too
  // long): its cause and what to change, once for each cause, on the same
  // channel (so the messages option and the handler govern it too).
  if (cause_waiting || code == ZOR_ERR_ENGINE_START || code == ZOR_ERR_MEMORY) ShowDeviceCause(e);
}

void ReportRefusedEntry() {
  const EngineState& e = Engine();
  if (e.opt_messages == 0) return;
  // A handler interrupted in the middle of its own run is not run again on
  // top of itself; its calls of the library are refused like any other.
  if (const ZORHandler handler = e.error_handler; handler != nullptr && t_handler_calls == 0) {
    t_handler_calls += 1;
    const int32_t answer = CallHostHandler(handler, -1, ZOR_ERR_REENTERED, 0);
    t_handler_calls -= 1;
    if (answer == 0) return;
  }
  // The interrupted call may hold the dynamic loader's lock (a message
  // module being opened), so the texts are the library's own, read without
  // the module loader, and the line is built on the stack.
  char class_line[kTextBufferSize] = "";
  AppendCut(class_line, OwnMessageText(MSG_ERROR));
  AppendCut(class_line, OwnMessageText(MSG_SUFFIX_USER));
  MessageBoxA(class_line, OwnMessageText(MSG_REENTERED));
}

}  // namespace zavozi95

namespace zavozi95 {

int32_t ServeSetHandler(int32_t kind, int32_t count, const ZORHandler* cell) {
  if (kind != ZOR_HANDLER_ERROR) return 0;
  if (count <= 0) return 0;
  if (cell == nullptr) return 0;
  Engine().error_handler = *cell;
  return 1;
}

}  // namespace zavozi95
