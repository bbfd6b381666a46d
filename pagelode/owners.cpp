#include "pagelode/owners.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zavozi95::pagelode {

namespace {

struct StatFields {
  char state;
  uint64_t start;
};

// Reads the state (field 3) and start time (field 22) of /proc/<pid>/stat.
// The command name in field 2 may hold blanks and parentheses, so the fields
// are counted from its last ')'.
bool ReadStat(pid_t pid, StatFields* fields) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* p = strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  fields->state = *p;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  fields->start = strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

namespace {
// The identity is read once; a forked child reads its own on first use.
ProcessIdentity g_self{0, 0};

void ForgetIdentityInChild() { g_self = ProcessIdentity{0, 0}; }
}  // namespace

ProcessIdentity CurrentProcess() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetIdentityInChild);
  (void)registered;
  if (g_self.pid == 0) {
    const pid_t pid = getpid();
    StatFields fields{};
    g_self = ProcessIdentity{pid, ReadStat(pid, &fields) ? fields.start : 0};
  }
  return g_self;
}

bool ProcessIsAlive(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  if (kill(process.pid, 0) != 0 && errno == ESRCH) return false;
  StatFields fields{};
  if (!ReadStat(process.pid, &fields)) return true;
  if (fields.state == 'Z' || fields.state == 'X') return false;
  return process.start == 0 || fields.start == process.start;
}

}  // namespace zavozi95::pagelode
