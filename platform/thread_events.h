// What the library must hear of its process: its load and unload, the first
// call and the end of each thread, and the three moments of a fork.
//
// The system part (posix/, win32/) hears them from the system and calls the
// library's side below, as Windows calls a DLL's entry: on POSIX the shared
// object's constructor and destructor, a thread key and pthread_atfork; on
// Windows the DLL's own DllMain. The library's entry (frame/library_entry.cpp)
// defines that side, and only the system part of this seam calls it.
#pragma once

#include <cstdint>

namespace zavozi95 {

// --- The library's side (frame/library_entry.cpp) ---

// The library was loaded: the process attaches, and the arena is mapped if
// it exists.
void LibraryLoaded();

// The library is unloaded. In a living process (dlclose, FreeLibrary) it
// ends everything it made there; at process exit (`process_exiting`)
// nothing waits for a lock and the regions stay for the reclamation of dead
// owners, since code of the process still runs.
void LibraryUnloading(bool process_exiting);

// The entry's thread attach and detach, as the system reports them (the
// reasons of frame/library_entry.h).
void LibraryThreadAttached();
void LibraryThreadDetached();

// A thread that called the library ends (POSIX): it leaves the export lock's
// care and, when it was attached, detaches.
void LibraryThreadEnded(bool attached);

// Windows calls the entry with its own reason numbers, which are the entry's.
int32_t LibraryEntry(uint32_t reason, void* reserved);

// Before a fork in the forking thread, after it in the parent and in the
// child (which starts as a freshly loaded process).
void LibraryForkPrepare();
void LibraryForkParent();
void LibraryForkChild();

// --- The system's side, called by the library ---

// Attaches the calling thread where the system does not tell the library of
// a thread's start itself (POSIX: on its first call of an export; the
// loading thread is attached by the process attach). True once it is.
bool AttachCallingThread();

// Runs `prepare` in the forking thread before a fork, `parent` in the parent
// and `child` in the child after it (any may be nullptr).
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zavozi95
