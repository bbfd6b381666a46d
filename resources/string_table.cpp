// The library's own message texts: the string table of its module. They are
// looked up by id through the module loader like any other module's table.
#include "resources/message_table.h"
#include "zavozi95.h"

#define ZOR_STRING_ENTRY(name, id, text) {id, text},
extern "C" const ZORStringEntry zor_string_table[] = {
    ZOR_MESSAGE_TABLE(ZOR_STRING_ENTRY){0, nullptr},
};
#undef ZOR_STRING_ENTRY
