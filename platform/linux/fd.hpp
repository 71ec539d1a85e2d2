// Owns one file descriptor of the Linux code here and closes it when dropped.
#pragma once

#include <unistd.h>

#include <utility>

namespace zv::platform {

struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to a new owner; this one then closes nothing.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace zv::platform
