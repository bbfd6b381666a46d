// One byte of the arena object locked through an open file description
// (F_OFD_*): the kernel drops such a lock when the last descriptor of the
// description closes, that is when the process ends, however it ends, and
// any process can ask about it from any PID namespace. Used for the maker's
// byte, the owner slots' bytes and the byte ranges of the regions.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstring>

namespace zavozi95::pagelode {

// `command` is F_OFD_SETLK or F_OFD_GETLK (never the waiting form: no lock
// of the arena is waited for without a bound); `out`, when given, receives
// what the kernel answered.
inline bool RangeLock(int fd, uint64_t offset, uint64_t bytes, short type, int command, struct flock* out = nullptr) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(bytes);
  const bool ok = fcntl(fd, command, &lock) == 0;
  if (out != nullptr) *out = lock;
  return ok;
}

inline bool ByteLock(int fd, uint64_t byte, short type, int command, struct flock* out = nullptr) {
  return RangeLock(fd, byte, 1, type, command, out);
}

}  // namespace zavozi95::pagelode
