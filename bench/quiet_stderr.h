// Sends standard error to /dev/null while alive, so the commands' diagnostics do
// not drown a benchmark's figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(fd, 2);
    close(fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};
