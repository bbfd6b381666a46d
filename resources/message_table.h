/* The library's own message texts: the one source of its string table.
 *
 * ZOR_MESSAGE_TABLE(X) expands X(name, id, text) for every text.  The Linux
 * build makes the exported array zor_string_table of it (string_table.cpp);
 * the Win32 build generates a STRINGTABLE resource from these lines at build
 * time (cmake/generate_string_table_rc.cmake), so keep one entry a line, the
 * text a plain string literal. */
#ifndef ZAVOZI95_MESSAGE_TABLE_H
#define ZAVOZI95_MESSAGE_TABLE_H

#define ZOR_MESSAGE_TABLE(X)                                                             \
    X(MSG_DETECTS_ERROR, 32601, "ZOR detects error !")                                   \
    X(MSG_SUFFIX_ROOT, 32602, " (System error: Root):")                                  \
    X(MSG_SUFFIX_BUFFER, 32603, " (System error: Buff):")                                \
    X(MSG_SUFFIX_USER, 32604, " (User heap error):")                                     \
    X(MSG_HEAP_TABLE_FULL, 32605, "Heap Table is FULL !")                                \
    X(MSG_LOCAL_ALLOC_FAILS, 32606, "Local Heap allocation fails !")                     \
    X(MSG_GLOBAL_ALLOC_FAILS, 32607, "Global memory allocation fails !")                 \
    X(MSG_INVALID_POINTER, 32608, "Invalid pointer !")                                   \
    X(MSG_BAD_HEAP_HANDLE, 32609, "Incorrect heap Handle !")                             \
    X(MSG_NODE_OVERWRITTEN, 32610, "Heap node (this) is overwritten !")                  \
    X(MSG_NEXT_OVERWRITTEN, 32611, "Heap node (next) is overwritten !")                  \
    X(MSG_INVALID_FREE, 32612, "Invalid memory deallocation call !")                     \
    X(MSG_OUT_OF_SPACE, 32613, "Heap runs out of space !")                               \
    X(MSG_INVALID_SIZE, 32614, "Invalid size !")                                         \
    X(MSG_ENGINE_START_FAILS, 32615, "Fail to start ZOR engine !")                       \
    X(MSG_ENGINE_NOT_STARTED, 32616, "ZOR engine is not started !")                      \
    X(MSG_EXPAND_ROOT, 32617, "(System error) Fail to expand root heap !")               \
    X(MSG_EXPAND_BUFFER, 32618, "(System error) Fail to expand buff heap !")             \
    X(MSG_EXPAND_USER, 32619, "(Out of memory?) Fail to expand user heap !")             \
    X(MSG_EXTEND_HEAP, 32620, "(Out of memory?) Fail to extend heap !")                  \
    X(MSG_NULL_POINTER, 32621, "ZOR receives a NULL pointer !")                          \
    X(MSG_MODE_SWITCH, 32622, "It is not allowed to switch mode now !")                  \
    X(MSG_REALLOC_FAILS, 32623, "Fail to reallocate/resize the given block !")           \
    X(MSG_NOT_IN_MODE, 32624, "This function is not supported in current mode !")        \
    X(MSG_NOT_VIRTUAL, 32625, "This function can be applied to virtual heap only !")     \
    X(MSG_BAD_ATTRIBUTES, 32626, "Invalid heap attributes specification !")              \
    X(MSG_DEBUG_ONLY, 32627, "This function is avalable in debug mode only !")           \
    X(MSG_REENTERED, 32628, "ZOR is called again from inside a call (signal handler?) !")\
    X(MSG_WARNING, 32641, "Warning")                                                     \
    X(MSG_ERROR, 32642, "Error")

#endif /* ZAVOZI95_MESSAGE_TABLE_H */
