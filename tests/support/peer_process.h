// Another, separately exec'd process for tests that need one: started with
// arguments, read line by line, and always ended within a bounded time.
#pragma once

#if defined(_WIN32)
#include <windows.h>
// Win16's pointer qualifiers, empty macros that would swallow names such as `far`.
#undef far
#undef near

#include <string>
#include <vector>

namespace zavozi95::test {

// On Windows the peer is started with CreateProcessA; a program named
// without a folder is the one beside the test program.
class PeerProcess {
 public:
  static constexpr int kDefaultMilliseconds = 30000;

  explicit PeerProcess(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (args.empty() || !CreatePipe(&read_end, &write_end, &inheritable, 0)) return;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::string command;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) command += ' ';
      command += '"' + (i == 0 ? Program(args[0]) : args[i]) + '"';
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      process_ = info.hProcess;
      pid_ = static_cast<int>(info.dwProcessId);
      CloseHandle(info.hThread);
    }
    CloseHandle(write_end);
    out_ = read_end;
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (process_ != nullptr && !reaped_) {
      Kill();
      Wait();
    }
    if (process_ != nullptr) CloseHandle(process_);
    if (out_ != nullptr) CloseHandle(out_);
  }

  bool started() const { return process_ != nullptr; }
  int pid() const { return pid_; }

  // The next line the peer writes, without its line end; empty on timeout or end.
  std::string ReadLine(int milliseconds = kDefaultMilliseconds) {
    std::string line;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    while (out_ != nullptr && GetTickCount64() < deadline) {
      DWORD waiting = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &waiting, nullptr)) return line;  // the peer has ended
      if (waiting == 0) {
        Sleep(1);
        continue;
      }
      char c;
      DWORD got = 0;
      if (!ReadFile(out_, &c, 1, &got, nullptr) || got != 1 || c == '\n') return line;
      if (c != '\r') line += c;
    }
    return line;
  }

  // Windows has no signals: any of them ends the peer at once.
  void Kill(int signal = 9) {
    if (process_ != nullptr && !reaped_) TerminateProcess(process_, static_cast<UINT>(128 + signal));
  }

  // Exit code, or -1 when the peer had to be ended after the timeout.
  int Wait(int milliseconds = kDefaultMilliseconds) {
    if (process_ == nullptr) return -1;
    if (reaped_) return status_;
    if (WaitForSingleObject(process_, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
      reaped_ = true;
      status_ = -1;
      return status_;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    reaped_ = true;
    status_ = static_cast<int>(code);
    return status_;
  }

 private:
  static std::string Program(const std::string& name) {
    if (name.find_first_of("/\\:") != std::string::npos) return name;
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string folder(self, n);
    const size_t slash = folder.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : folder.substr(0, slash + 1)) + name;
  }

  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace zavozi95::test

#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zavozi95::test {

class PeerProcess {
 public:
  static constexpr int kDefaultMilliseconds = 30000;

  explicit PeerProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line the peer writes, without its newline; empty on timeout or end.
  std::string ReadLine(int milliseconds = kDefaultMilliseconds) {
    std::string line;
    const long deadline = NowMs() + milliseconds;
    char c;
    while (true) {
      const long left = deadline - NowMs();
      if (left <= 0) return line;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return line;
      if (read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  void Kill(int signal = SIGKILL) {
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
  }

  // Exit code, 128 + signal, or -1 when the peer had to be killed after the timeout.
  int Wait(int milliseconds = kDefaultMilliseconds) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    const long deadline = NowMs() + milliseconds;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = -1;
        return status_;
      }
      timespec t{0, 2000000};
      nanosleep(&t, nullptr);
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  static long NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace zavozi95::test

#endif
