#include "platform/message_box.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavozi95 {

namespace {
// The engine's own texts are already cut to 255 characters where they are
// put together; the page provider's causes are built here and can be longer
// (a path, a size and the advice that goes with them): they are shown whole
// up to a limit that only guards the stack.
constexpr size_t kCaptionLimit = 255;
constexpr size_t kTextLimit = 2047;

size_t AppendPart(char* line, size_t at, const char* part, size_t limit) {
  if (part == nullptr) return at;
  const size_t n = strnlen(part, limit);
  memcpy(line + at, part, n);
  return at + n;
}
}  // namespace

void MessageBoxA(const char* text, const char* caption) {
  char line[1 + kCaptionLimit + 2 + kTextLimit + 1];
  size_t n = 0;
  line[n++] = '[';
  n = AppendPart(line, n, caption, kCaptionLimit);
  line[n++] = ']';
  line[n++] = ' ';
  n = AppendPart(line, n, text, kTextLimit);
  line[n++] = '\n';
  ssize_t written;
  do {
    written = write(STDERR_FILENO, line, n);
  } while (written < 0 && errno == EINTR);
}

}  // namespace zavozi95
