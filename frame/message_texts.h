// Message texts: lookup by id through the message module, and its settings.
#pragma once

#include "zavozi95.h"

#include <cstdint>

#include "platform/module_loader.h"

namespace zavozi95 {

// The text with `id`, in one of the five ring buffers. The first text loaded
// goes to buffer 1, then 2, 3, 4, 0, 1 and so on; the index moves whenever a
// module handle was there, also when the load then fails. A text that cannot
// be had is the empty text, always in buffer 0.
const char* LoadMessage(uint32_t id);

// The library's own text with `id`, straight from its table, without the
// module loader; the empty text for an id it does not hold.
const char* OwnMessageText(uint32_t id);

// Copies a module name into the engine state. Refuses (0, nothing changes) a
// null name and one that does not fit in its buffer: a cut name would open a
// different module than the one named.
int32_t SetMessageModuleName(const char* name);

// The services behind the exports of the same name (exports/): each runs
// inside the prologue the export opened.
ZORModule ServeSetMessageInstance(int32_t save_as_default, ZORModule instance);
int32_t ServeSetMessageByName(int32_t flag);
int32_t ServeSetMessageModule(const char* name);

}  // namespace zavozi95
