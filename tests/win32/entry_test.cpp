// The library entry on Windows: the system itself attaches and detaches the
// process and every thread that starts after the DLL was loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include "frame/engine_state.h"

namespace {

using zavozi95::Engine;

DWORD WINAPI ReportAttachments(void* out) {
  *static_cast<int32_t*>(out) = Engine().thread_attachments;
  return 0;
}

TEST(Win32Entry, TheSystemAttachesTheProcessAndEveryNewThread) {
  EXPECT_EQ(Engine().process_attachments, 1);
  const int32_t before = Engine().thread_attachments;
  int32_t inside = -1;
  HANDLE thread = CreateThread(nullptr, 0, ReportAttachments, &inside, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(inside, before + 1) << "attached when it started, before any call";
  EXPECT_EQ(Engine().thread_attachments, before) << "detached when it ended";
}

}  // namespace
