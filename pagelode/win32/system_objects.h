// The named kernel objects of the arena this process maps on Windows: the
// file mapping, its maker mutex, the mutex of each lock word, the owner
// slots' mutexes. All share the arena's name in the session's namespace.
#pragma once

#include <cstdint>
#include <string>

namespace zavozi95::pagelode {

// "Local\<name>" plus `suffix`: PAGELODE_ARENA's leading slash is left out,
// since a backslash is the namespace separator and a slash means nothing.
std::string SystemObjectName(const std::string& arena_name, const std::string& suffix);

// The arena that MapArenaObject mapped last, whose objects the lock words
// and owner slots are named after; empty while none is mapped.
const std::string& MappedArenaName();

}  // namespace zavozi95::pagelode
