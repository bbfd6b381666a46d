// Message ids of the library's string table (resources/message_table.h).
#pragma once

#include <cstdint>

#include "resources/message_table.h"
#include "zavozi95.h"

namespace zavozi95 {

#define ZOR_MESSAGE_ID(name, id, text) inline constexpr uint32_t name = id;
ZOR_MESSAGE_TABLE(ZOR_MESSAGE_ID)
#undef ZOR_MESSAGE_ID

// The public header's table of error texts names these ids by number.
#define ZOR_CHECK_TEXT_ID(code, id) static_assert((id) >= MSG_HEAP_TABLE_FULL && (id) <= MSG_REENTERED);
ZOR_ERROR_TEXT_IDS(ZOR_CHECK_TEXT_ID)
#undef ZOR_CHECK_TEXT_ID
static_assert(ZOR_TEXT_ID_OTHER_ERROR == MSG_DETECTS_ERROR);

}  // namespace zavozi95
