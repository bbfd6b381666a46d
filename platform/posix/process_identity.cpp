#include "platform/process_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zavozi95 {

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

// Field 22 of /proc/<pid>/stat. The command name in field 2 may hold blanks
// and parentheses, so the fields are counted from its last ')'.
uint64_t ProcessStartTime(int32_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  p += 2;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  return strtoull(p, nullptr, 10);
}

uint32_t EffectiveUserId() { return static_cast<uint32_t>(geteuid()); }

// secure_getenv: a set-user-id program never takes the arena's place from
// its caller's environment.
const char* ReadSetting(const char* name) {
  const char* text = secure_getenv(name);
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

}  // namespace zavozi95
