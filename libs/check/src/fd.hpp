// A file descriptor owned by one object and closed with it.
#pragma once

#include <unistd.h>

#include <utility>

namespace qor::check::detail {

// Closes `fd`, unless it is none (-1).
inline void close_if_open(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Closes the descriptor held, and holds `fd` instead.
  void reset(int fd = -1) {
    close_if_open(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace qor::check::detail
