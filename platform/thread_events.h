// What the library must hear of the threads and forks of its process: the
// end of a thread that called it, and the three moments of a fork.
#pragma once

namespace zavozi95 {

// Made once at load: `ended` runs when a thread that was marked with
// MarkThreadForEnd ends. False when the system cannot tell (then no thread
// is ever reported).
bool WatchThreadEnds(void (*ended)());

// The calling thread is reported when it ends.
void MarkThreadForEnd();

// At unload: no thread may reach code of an unloaded library at its end.
void StopWatchingThreadEnds();

// Runs `prepare` in the forking thread before a fork, `parent` in the parent
// and `child` in the child after it (any may be nullptr).
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zavozi95
