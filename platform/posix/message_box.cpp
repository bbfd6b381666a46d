/*
 * Assembles the caption and text in a stack buffer, so that no allocation is needed before the
 * line goes out.
 */
#include "platform/message_box.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavozi95 {

namespace {
constexpr size_t kPartLimit = 255;

size_t AppendPart(char* line, size_t at, const char* part) {
  if (part == nullptr) return at;
  const size_t n = strnlen(part, kPartLimit);
  memcpy(line + at, part, n);
  return at + n;
}
}  // namespace

void MessageBoxA(const char* text, const char* caption) {
  // Two parts at full length fit exactly: 1 + 255 + 2 + 255 + 1 = 514 bytes, without a terminator
  // because write takes a length.
  char line[1 + kPartLimit + 2 + kPartLimit + 1];
  size_t n = 0;
  line[n++] = '[';
  n = AppendPart(line, n, caption);
  line[n++] = ']';
  line[n++] = ' ';
  n = AppendPart(line, n, text);
  line[n++] = '\n';
  ssize_t written;
  do {
    written = write(STDERR_FILENO, line, n);
  } while (written < 0 && errno == EINTR);
}

}  // namespace zavozi95
