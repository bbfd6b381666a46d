// The library entry: process and thread attachment and detachment.
//
// On Linux the reasons reach DllMain this way:
//  - process attach: the shared object's constructor;
//  - process detach: its destructor. Unloaded by dlclose in a living process,
//    the threads that still run are detached with it, so the process's
//    regions are given back at once; at process exit the
//    detach says the process is terminating (reserved non-null, as the
//    platform's own loader says it) and the regions stay until the process
//    is gone, when the arena's reclamation of dead owners takes them back:
//    code of the process still runs after the library's destructor and may
//    read its blocks (stdout's buffer may be one);
//  - thread attach: a thread other than the loading one, on its first call of
//    an export; thread detach: when that thread ends;
//  - fork: the child starts as a freshly loaded process, with a cleared
//    engine state and a new process attach.
//
// On Windows (ZAVOZI95.DLL) the system calls the entry itself with every
// reason: threads attach when they start (threads that ran before the DLL
// was loaded never attach, but do detach) and detach when they end, and a
// process detach at exit carries a non-null reserved.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr uint32_t kProcessDetach = 0;
inline constexpr uint32_t kProcessAttach = 1;
inline constexpr uint32_t kThreadAttach = 2;
inline constexpr uint32_t kThreadDetach = 3;

// The `reserved` argument of a process detach at process exit.
inline void* const kProcessTerminating = reinterpret_cast<void*>(1);

// The entry routine itself; returns 1 for every reason.
int32_t DllMain(void* instance, uint32_t reason, void* reserved);

// What the export prologue (frame/export_prologue.h) does on entry, under
// the export lock: maps the shared arena into the process on the first call
// (so that any process using the library can read the blocks handed to it),
// and attaches the calling thread when it is not the loading thread and has
// not called an export before.
void AttachOnExportEntry();

// 1 while AttachOnExportEntry has nothing left to do for the calling thread
// (the arena mapped, the exit handler registered, the thread attached), so
// that the prologue can skip the call; cleared when the thread detaches.
// Initial-exec, like every thread-local of the library: one load relative to
// the thread pointer, never a call into the dynamic loader; constant-
// initialised, so that no access asks whether it is made yet.
extern constinit thread_local uint8_t t_entry_attached __attribute__((tls_model("initial-exec")));

}  // namespace zavozi95
