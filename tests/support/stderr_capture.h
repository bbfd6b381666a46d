// Captures what the code under test writes to standard error (file
// descriptor 2), where the library shows its message lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zavozi95::test {

class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { Finish(); }

  // Stops capturing and answers everything written since the start.
  std::string Finish() {
    if (file_ == nullptr) return text_;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    rewind(file_);
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
    fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

}  // namespace zavozi95::test
