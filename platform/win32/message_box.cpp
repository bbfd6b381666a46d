#include "platform/message_box.h"

#include "platform/win32/windows_api.h"

namespace zavozi95 {

// The real box: no owner window, an OK button and no icon. It waits for the
// user's answer; a host that wants no wait switches messages off or installs
// a handler that answers 0.
void MessageBoxA(const char* text, const char* caption) {
  ::MessageBoxA(nullptr, text != nullptr ? text : "", caption != nullptr ? caption : "", MB_OK);
}

}  // namespace zavozi95
