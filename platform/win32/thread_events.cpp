// How the library hears of its process on Windows: the system calls the
// DLL's entry (ZAVOZI95.DLL's DllMain) with every reason, threads attach when
// they start (threads that ran before the DLL was loaded never attach, but
// do detach) and detach when they end, and there is no fork.
#include "platform/thread_events.h"

#include "platform/win32/windows_api.h"

namespace zavozi95 {

bool AttachCallingThread() { return true; }

void OnFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace zavozi95

// The entry the system calls. It runs under the system's loader lock: thread
// attach and detach only count, without the export lock, since an export may
// be waiting for the loader lock (a message module being loaded) while it
// holds the export lock. Process detach takes the export lock only when the
// library is freed in a living process; at process exit (reserved non-null)
// the other threads are gone, perhaps inside an export, and nothing waits:
// the regions stay for the reclamation of dead owners, as on Linux.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      zavozi95::LibraryLoaded();
      return TRUE;
    case DLL_PROCESS_DETACH:
      zavozi95::LibraryUnloading(reserved != nullptr);
      return TRUE;
    case DLL_THREAD_ATTACH:
      zavozi95::LibraryThreadAttached();
      return TRUE;
    case DLL_THREAD_DETACH:
      zavozi95::LibraryThreadDetached();
      return TRUE;
    default:
      return TRUE;
  }
}
