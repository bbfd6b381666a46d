// Another, separately exec'd process for tests that need one: started with
// arguments, read line by line, and always ended within a bounded time.
#pragma once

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
