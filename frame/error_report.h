// The one road of every error: record it, offer it to the host's handler,
// show it as a message line.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

// heap: 0 = root heap, 1 = buffer heap, any other value (most callers pass
// -1) = a user heap.
void ReportError(int32_t heap, int32_t code);

// Tells that an export was refused, entered while the thread was inside an
// export (a signal handler): to the host's handler unless the thread is
// inside a call of it already, and on the message line with the library's
// own texts, while messages are on. It writes no engine state and takes no
// lock, so whatever the interrupted call holds cannot stop it.
void ReportRefusedEntry();

// A device request failed: the page provider's cause (damage it found, a
// wait that ran out) is shown on the message line while messages are on,
// once for each cause, after the report the export makes of its failure,
// or at the export's end when it makes none; at once outside every export.
// The device itself writes nothing.
void TellDeviceCause();

// Whether a failed device request's cause waits to be told (the exports
// the thread is inside are counted in platform/call_bound.h).
// Initial-exec and constant-initialised, like every thread-local of the
// library.
extern constinit thread_local bool t_device_cause_waiting __attribute__((tls_model("initial-exec")));

// At the end of the outermost export: the cause no report told.
void TellWaitingDeviceCause();

// The message id a report of `code` against `heap` shows as its caption; 0
// for code 0, which shows no box.
uint32_t MessageIdForError(int32_t heap, int32_t code);

// The services behind the exports of the same name (exports/): each runs
// inside the prologue the export opened.
int32_t ServeSetHandler(int32_t kind, int32_t count, const ZORHandler* cell);

}  // namespace zavozi95
