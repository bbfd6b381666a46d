// The one road of every error: record it, offer it to the host's handler,
// show it as a message line.
#pragma once

#include "zavozi95.h"

#include <cstdint>

namespace zavozi95 {

// heap: 0 = root heap, 1 = buffer heap, any other value (most callers pass
// -1) = a user heap.
void ReportError(int32_t heap, int32_t code);

// Shows the page provider's cause of a failed request (damage it found, a
// wait that ran out) on the message line while messages are on, once for
// each cause; the device itself writes nothing.
void TellDeviceCause();

// The message id a report of `code` against `heap` shows as its caption; 0
// for code 0, which shows no box.
uint32_t MessageIdForError(int32_t heap, int32_t code);

// The services behind the exports of the same name (exports/): each runs
// inside the prologue the export opened.
int32_t ServeSetHandler(int32_t kind, int32_t count, const ZORHandler* cell);

}  // namespace zavozi95
