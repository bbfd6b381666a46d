// An arena of the test's own: a fresh shared-memory object name for this
// process (children inherit it), removed again at the end.
#pragma once

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zavozi95::test {

class TestArena {
 public:
  explicit TestArena(const char* size = "64M") {
#if defined(_WIN32)
    // A named file mapping goes with the last process that has it open.
    name_ = "/zor-test-" + std::to_string(_getpid());
    _putenv_s("PAGELODE_ARENA", name_.c_str());
    _putenv_s("PAGELODE_SIZE", size);
#else
    name_ = "/zor-test-" + std::to_string(getpid());
    shm_unlink(name_.c_str());
    setenv("PAGELODE_ARENA", name_.c_str(), 1);
    setenv("PAGELODE_SIZE", size, 1);
#endif
  }
  TestArena(const TestArena&) = delete;
  TestArena& operator=(const TestArena&) = delete;
#if defined(_WIN32)
  ~TestArena() = default;
#else
  ~TestArena() { shm_unlink(name_.c_str()); }
#endif

  const std::string& name() const { return name_; }
  std::string path() const { return "/dev/shm" + name_; }

#if !defined(_WIN32)
  // Bytes of memory the object holds now.
  long long AllocatedBytes() const {
    struct stat st;
    return stat(path().c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
  }
#endif

 private:
  std::string name_;
};

}  // namespace zavozi95::test
