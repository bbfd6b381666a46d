// The invariant-checking build (ZAVOZI95_CHECK_INVARIANTS): every segment the
// engine writes while an export runs is noted, and as the outermost export
// leaves, each noted segment this process still holds goes through the full
// structure check (heap/structure_check.h); past the first 100 000 calls of
// a process only one call in 64 is checked (frame/exit_check.h). A broken
// invariant names the segment and the fault on standard error and aborts,
// in the call that broke it rather than in a later one that trips over it.
// In every other build the note is nothing at all.
#pragma once

#include <cstdint>

namespace zavozi95 {

#if defined(ZAVOZI95_CHECK_INVARIANTS)
void NoteSegmentWritten(uint32_t descriptor);
#else
inline void NoteSegmentWritten(uint32_t) {}
#endif

}  // namespace zavozi95
