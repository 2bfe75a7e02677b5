// The report's way out: a buffer written with write(2) in blocks, so that a
// report to a pipe or a file costs a system call per block, not per line,
// and a failed write is remembered instead of lost.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "report.hpp"

namespace qor::check::detail {
namespace {

// Text gathered beyond this is written at the end of the event.
constexpr std::size_t block_size = std::size_t{64} << 10;

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX
// one fills the buffer.
[[maybe_unused]] const char* error_text(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* error_text(int posix, const char* buffer) {
  return posix == 0 ? buffer : "unknown error";
}

std::string reason(int error) {
  std::array<char, 256> buffer{};
  return error_text(::strerror_r(error, buffer.data(), buffer.size()), buffer.data());
}

}  // namespace

Output::Output(int fd, bool immediate)
    : fd_(fd), immediate_(immediate), terminal_(::isatty(fd) == 1) {}

Output::~Output() {
  try {
    flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to tell
  }
}

Output& Output::operator<<(std::string_view text) {
  if (error_ || text.empty()) return *this;
  if (buffer_.empty()) since_ = clock::now();
  buffer_.append(text);
  return *this;
}

Output& Output::operator<<(char c) { return *this << std::string_view(&c, 1); }

Output& Output::operator<<(std::uint64_t number) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void Output::event_done() {
  if (immediate_ || buffer_.size() >= block_size) flush();
}

std::optional<Output::clock::time_point> Output::pending_since() const {
  return buffer_.empty() ? std::nullopt : since_;
}

void Output::flush() {
  std::size_t done = 0;
  if (guard_ != nullptr && !buffer_.empty()) {
    fd_ = guard_(guard_context_);
    if (fd_ < 0) error_ = reason(EBADF);
  }
  while (!error_ && done < buffer_.size()) {
    const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote == 0) {
      // Only an empty write may take nothing; anything else is a device
      // that stopped taking data.
      error_ = reason(EIO);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor (a terminal or pipe shared with a parent
      // that set O_NONBLOCK): wait until it takes more.
      pollfd wait{.fd = fd_, .events = POLLOUT, .revents = 0};
      ::poll(&wait, 1, -1);
    } else if (errno != EINTR) {
      error_ = reason(errno);
    }
  }
  buffer_.clear();
  since_.reset();
}

const std::optional<std::string>& Output::error() const { return error_; }

}  // namespace qor::check::detail
