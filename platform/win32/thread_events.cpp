// Windows tells a DLL of every thread's start and end itself (DllMain's
// thread attach and detach, frame/library_entry.cpp), and has no fork: the
// watch asks nothing of the system.
#include "platform/thread_events.h"

namespace zavozi95 {

bool WatchThreadEnds(void (*)()) { return true; }

void MarkThreadForEnd() {}

void StopWatchingThreadEnds() {}

void OnFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace zavozi95
