// The library's own message texts: the string table of its module. They are
// looked up by id through the module loader like any other module's table.
#include "resources/message_ids.h"
#include "zavozi95.h"

using namespace zavozi95;

extern "C" const ZORStringEntry zor_string_table[] = {
    {MSG_DETECTS_ERROR, "ZOR detects error !"},
    {MSG_SUFFIX_ROOT, " (System error: Root):"},
    {MSG_SUFFIX_BUFFER, " (System error: Buff):"},
    {MSG_SUFFIX_USER, " (User heap error):"},
    {MSG_HEAP_TABLE_FULL, "Heap Table is FULL !"},
    {MSG_LOCAL_ALLOC_FAILS, "Local Heap allocation fails !"},
    {MSG_GLOBAL_ALLOC_FAILS, "Global memory allocation fails !"},
    {MSG_INVALID_POINTER, "Invalid pointer !"},
    {MSG_BAD_HEAP_HANDLE, "Incorrect heap Handle !"},
    {MSG_NODE_OVERWRITTEN, "Heap node (this) is overwritten !"},
    {MSG_NEXT_OVERWRITTEN, "Heap node (next) is overwritten !"},
    {MSG_INVALID_FREE, "Invalid memory deallocation call !"},
    {MSG_OUT_OF_SPACE, "Heap runs out of space !"},
    {MSG_INVALID_SIZE, "Invalid size !"},
    {MSG_ENGINE_START_FAILS, "Fail to start ZOR engine !"},
    {MSG_ENGINE_NOT_STARTED, "ZOR engine is not started !"},
    {MSG_EXPAND_ROOT, "(System error) Fail to expand root heap !"},
    {MSG_EXPAND_BUFFER, "(System error) Fail to expand buff heap !"},
    {MSG_EXPAND_USER, "(Out of memory?) Fail to expand user heap !"},
    {MSG_EXTEND_HEAP, "(Out of memory?) Fail to extend heap !"},
    {MSG_NULL_POINTER, "ZOR receives a NULL pointer !"},
    {MSG_MODE_SWITCH, "It is not allowed to switch mode now !"},
    {MSG_REALLOC_FAILS, "Fail to reallocate/resize the given block !"},
    {MSG_NOT_IN_MODE, "This function is not supported in current mode !"},
    {MSG_NOT_VIRTUAL, "This function can be applied to virtual heap only !"},
    {MSG_BAD_ATTRIBUTES, "Invalid heap attributes specification !"},
    {MSG_DEBUG_ONLY, "This function is avalable in debug mode only !"},
    {MSG_WARNING, "Warning"},
    {MSG_ERROR, "Error"},
    {0, nullptr},
};
