#include "platform/process_identity.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/win32/windows_api.h"

namespace zavozi95 {

int32_t CurrentProcessId() { return static_cast<int32_t>(GetCurrentProcessId()); }

// The creation time the system keeps, in 100 ns units since 1601.
uint64_t ProcessStartTime(int32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  const BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!ok) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Windows has no numeric user id: the user's name folded to a number
// (FNV-1a) stands for it, the same in every process of the user.
uint32_t EffectiveUserId() {
  static const uint32_t id = [] {
    char name[257];
    DWORD length = sizeof name;
    if (!GetUserNameA(name, &length)) return 0u;
    uint32_t h = 2166136261u;
    for (DWORD i = 0; i + 1 < length; ++i) h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
    return h;
  }();
  return id;
}

// From the process's environment block, which SetEnvironmentVariableA and
// _putenv change alike. The answer stays valid until the same setting is
// read again.
const char* ReadSetting(const char* name) {
  static std::mutex lock;
  static std::map<std::string, std::string> values;
  char text[1024];
  const DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
  if (n == 0 || n >= sizeof text) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  std::string& value = values[name];
  value.assign(text, n);
  return value.c_str();
}

}  // namespace zavozi95
