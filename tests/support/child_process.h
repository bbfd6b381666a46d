// Runs a check in a forked child with a bounded time and answers its exit
// status, so that a test can look at a process that starts afresh.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace zavozi95::test {

inline constexpr unsigned kChildSeconds = 20;

// The child runs `body` and exits with its result; a child that outlives
// kChildSeconds is ended by SIGALRM. Answers the exit code, or 128 + the
// signal that ended the child, or -1 when no child could be started.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(kChildSeconds);
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zavozi95::test
