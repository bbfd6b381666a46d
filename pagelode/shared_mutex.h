// The lock word the arena keeps in shared memory (the arena's own lock and
// each owner slot's try-lock), as the system of this build makes it. Its
// size is part of the arena layout.
#pragma once

#if defined(_WIN32)
#include "pagelode/win32/shared_mutex.h"
#else
#include "pagelode/posix/shared_mutex.h"
#endif
