// Message ids of the library's string table.
#pragma once

#include <cstdint>

#include "zavozi95.h"

namespace zavozi95 {

inline constexpr uint32_t MSG_DETECTS_ERROR = 32601;
inline constexpr uint32_t MSG_SUFFIX_ROOT = 32602;
inline constexpr uint32_t MSG_SUFFIX_BUFFER = 32603;
inline constexpr uint32_t MSG_SUFFIX_USER = 32604;
inline constexpr uint32_t MSG_HEAP_TABLE_FULL = 32605;
inline constexpr uint32_t MSG_LOCAL_ALLOC_FAILS = 32606;
inline constexpr uint32_t MSG_GLOBAL_ALLOC_FAILS = 32607;
inline constexpr uint32_t MSG_INVALID_POINTER = 32608;
inline constexpr uint32_t MSG_BAD_HEAP_HANDLE = 32609;
inline constexpr uint32_t MSG_NODE_OVERWRITTEN = 32610;
inline constexpr uint32_t MSG_NEXT_OVERWRITTEN = 32611;
inline constexpr uint32_t MSG_INVALID_FREE = 32612;
inline constexpr uint32_t MSG_OUT_OF_SPACE = 32613;
inline constexpr uint32_t MSG_INVALID_SIZE = 32614;
inline constexpr uint32_t MSG_ENGINE_START_FAILS = 32615;
inline constexpr uint32_t MSG_ENGINE_NOT_STARTED = 32616;
inline constexpr uint32_t MSG_EXPAND_ROOT = 32617;
inline constexpr uint32_t MSG_EXPAND_BUFFER = 32618;
inline constexpr uint32_t MSG_EXPAND_USER = 32619;
inline constexpr uint32_t MSG_EXTEND_HEAP = 32620;
inline constexpr uint32_t MSG_NULL_POINTER = 32621;
inline constexpr uint32_t MSG_MODE_SWITCH = 32622;
inline constexpr uint32_t MSG_REALLOC_FAILS = 32623;
inline constexpr uint32_t MSG_NOT_IN_MODE = 32624;
inline constexpr uint32_t MSG_NOT_VIRTUAL = 32625;
inline constexpr uint32_t MSG_BAD_ATTRIBUTES = 32626;
inline constexpr uint32_t MSG_DEBUG_ONLY = 32627;
inline constexpr uint32_t MSG_WARNING = 32641;
inline constexpr uint32_t MSG_ERROR = 32642;

// The public header's table of error texts names these ids by number.
#define ZOR_CHECK_TEXT_ID(code, id) static_assert((id) >= MSG_HEAP_TABLE_FULL && (id) <= MSG_DEBUG_ONLY);
ZOR_ERROR_TEXT_IDS(ZOR_CHECK_TEXT_ID)
#undef ZOR_CHECK_TEXT_ID
static_assert(ZOR_TEXT_ID_OTHER_ERROR == MSG_DETECTS_ERROR);

}  // namespace zavozi95
