// An arena of the test's own: a fresh shared-memory object name for this
// process (children inherit it), removed again at the end.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zavozi95::test {

class TestArena {
 public:
  explicit TestArena(const char* size = "64M") {
    name_ = "/zor-test-" + std::to_string(getpid());
    shm_unlink(name_.c_str());
    setenv("PAGELODE_ARENA", name_.c_str(), 1);
    setenv("PAGELODE_SIZE", size, 1);
  }
  TestArena(const TestArena&) = delete;
  TestArena& operator=(const TestArena&) = delete;
  ~TestArena() { shm_unlink(name_.c_str()); }

  const std::string& name() const { return name_; }
  std::string path() const { return "/dev/shm" + name_; }

  // Bytes of memory the object holds now.
  long long AllocatedBytes() const {
    struct stat st;
    return stat(path().c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
  }

 private:
  std::string name_;
};

}  // namespace zavozi95::test
