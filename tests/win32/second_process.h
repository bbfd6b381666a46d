// A second process of the same program for the Win32 tests: started with
// CreateProcessA and its own arguments, waited for within a bound, and
// ended if it outlives the test.
#pragma once

#include <windows.h>

#include <string>

namespace zavozi95::test {

class SecondProcess {
 public:
  explicit SecondProcess(const std::string& arguments) {
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return;
    std::string command = "\"" + std::string(self) + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
      info_ = PROCESS_INFORMATION{};
    }
  }
  SecondProcess(const SecondProcess&) = delete;
  SecondProcess& operator=(const SecondProcess&) = delete;
  ~SecondProcess() {
    if (info_.hProcess == nullptr) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }

  bool started() const { return info_.hProcess != nullptr; }

  // Its exit code; -1 when it had to be ended after `milliseconds`.
  int Wait(DWORD milliseconds = 30000) {
    if (!started()) return -1;
    if (WaitForSingleObject(info_.hProcess, milliseconds) != WAIT_OBJECT_0) {
      Kill();
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<int>(code);
  }

  // Ends it at once, wherever it is, as a crash would.
  void Kill() {
    if (!started()) return;
    TerminateProcess(info_.hProcess, 99);
    WaitForSingleObject(info_.hProcess, 30000);
  }

 private:
  PROCESS_INFORMATION info_{};
};

// A named event both processes open: the second one tells the first where
// it is.
inline HANDLE SharedEvent(const std::string& name) {
  return CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + name).c_str());
}

}  // namespace zavozi95::test
