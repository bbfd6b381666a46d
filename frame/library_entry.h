// The library entry: process and thread attachment and detachment.
//
// On Linux the reasons reach DllMain this way:
//  - process attach / detach: the shared object's constructor and destructor;
//  - thread attach: a thread other than the loading one, on its first call of
//    an export (EnterExport); thread detach: when that thread ends;
//  - fork: the child starts as a freshly loaded process, with a cleared
//    engine state and a new process attach.
#pragma once

#include <cstdint>

namespace zavozi95 {

inline constexpr uint32_t kProcessDetach = 0;
inline constexpr uint32_t kProcessAttach = 1;
inline constexpr uint32_t kThreadAttach = 2;
inline constexpr uint32_t kThreadDetach = 3;

// The first steps of an export that writes an operation code and refreshes
// the stamp: enter, write the code and clear the error, refresh the stamp
// while statistics are on.
void StartExport(uint32_t operation);

// The entry routine itself; returns 1 for every reason.
int32_t DllMain(void* instance, uint32_t reason, void* reserved);

// First step of every export: maps the shared arena into the process on the
// first call (so that any process using the library can read the blocks
// handed to it), and attaches the calling thread when it is not the loading
// thread and has not called an export before.
void EnterExport();

}  // namespace zavozi95
