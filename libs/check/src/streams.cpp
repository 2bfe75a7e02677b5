// Routing the standard streams to the running check's output.
#include "streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>

#include "capture.hpp"
#include "channel.hpp"

namespace qor::check::detail {
namespace {

// Standard error as the runner was given it, once descriptor 2 is the pipe.
std::atomic<int> stray{STDERR_FILENO};

// Text to the check on this thread, or else to standard error.
void route(std::string_view text) {
  if (std::ostream* check = check_stream()) {
    check->write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  (void)write_all(stray.load(), text);
}

// Unbuffered, so that each write goes where its own thread says.
class Routed final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char byte = traits_type::to_char_type(c);
      route(std::string_view(&byte, 1));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    route(std::string_view(text, static_cast<std::size_t>(count)));
    return count;
  }
};

ssize_t write_routed(void* /*cookie*/, const char* text, std::size_t size) {
  route(std::string_view(text, size));
  return static_cast<ssize_t>(size);
}

// A C stream that routes: unbuffered, so that the C library hands over each
// call's text on the thread that made it.
FILE* routed_file() {
  const cookie_io_functions_t functions{
      .read = nullptr, .write = write_routed, .seek = nullptr, .close = nullptr};
  FILE* file = ::fopencookie(nullptr, "w", functions);
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// Descriptors 1 and 2 as a pipe: a thread reads it as it fills, so that no
// writer ever blocks, and keeps what comes while a check runs alone.
class RawOutput {
 public:
  RawOutput(std::array<int, 2> ends, std::size_t limit)
      : read_(ends[0]), write_(ends[1]), kept_(limit) {}

  [[nodiscard]] int fd() const { return read_; }
  [[nodiscard]] int write_end() const { return write_; }
  bool serve() {
    const std::scoped_lock hold(lock_);
    return drain();
  }
  void begins() { keeping_ = true; }
  std::string ends(bool read_first) {
    const std::scoped_lock hold(lock_);
    if (read_first) (void)drain();
    keeping_ = false;
    return kept_.take();
  }
  // Without the lock: a crash handler may interrupt its holder.
  void write_to(int fd) noexcept {
    if (!keeping_) return;
    kept_.write_to(fd);
    std::array<char, 4096> chunk{};
    for (ssize_t got = 0; (got = ::read(read_, chunk.data(), chunk.size())) > 0;)
      (void)write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }

 private:
  // Reads what the pipe has now; false once it cannot be read.
  bool drain() {
    std::array<char, 65536> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
    for (;;) {
      const ssize_t got = ::read(read_, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;
      const std::string_view text(chunk.data(), static_cast<std::size_t>(got));
      if (keeping_) {
        kept_.append(text);
      } else {
        (void)write_all(stray.load(), text);
      }
    }
  }

  int read_;
  int write_;
  std::mutex lock_;
  std::atomic<bool> keeping_{false};
  Capture kept_;
};

RawOutput* raw_output = nullptr;

// Descriptors 1 and 2 as the pipe `raw_output` reads, its server running;
// false when there is none or nothing serves it (they then stay as they
// are, and the pipe is closed).
bool read_raw_output(bool served) {
  if (raw_output == nullptr) return false;
  const int write = raw_output->write_end();
  if (!served) {
    ::close(raw_output->fd());
    ::close(write);
    delete std::exchange(raw_output, nullptr);  // NOLINT(cppcoreguidelines-owning-memory)
    return false;
  }
  // Writers block as a full pipe would have them; only the readers do not.
  ::fcntl(write, F_SETFL, 0);
  if (const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3); saved >= 0) stray.store(saved);
  ::dup2(write, STDOUT_FILENO);
  ::dup2(write, STDERR_FILENO);
  ::close(write);
  return true;
}

bool keeps_raw = false;

}  // namespace

int prepare_raw_output(std::array<int, 2> raw, std::size_t limit) {
  if (raw[0] < 0 || raw[1] < 0) return -1;
  // Lives as long as the process: its server reads on to the end.
  raw_output = new RawOutput(raw, limit);  // NOLINT(cppcoreguidelines-owning-memory)
  return raw_output->fd();
}

bool serve_raw_output() { return raw_output->serve(); }

void route_standard_streams(bool raw_served, bool one_at_a_time) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  if (!read_raw_output(raw_served)) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  keeps_raw = one_at_a_time && raw_output != nullptr;
  // Never freed, nor destroyed as the process exits: a thread a check left
  // may write through them to the very end.
  auto* routed = new Routed;  // NOLINT(cppcoreguidelines-owning-memory)
  std::cout.rdbuf(routed);
  std::cerr.rdbuf(routed);
  std::clog.rdbuf(routed);
  if (FILE* out = routed_file()) stdout = out;
  if (FILE* err = routed_file()) stderr = err;
}

void raw_output_begins() {
  if (keeps_raw) raw_output->begins();
}

std::string raw_output_ends(bool may_have_written) {
  return keeps_raw ? raw_output->ends(may_have_written) : std::string();
}

void write_raw_output(int fd) noexcept {
  if (keeps_raw) raw_output->write_to(fd);
}

}  // namespace qor::check::detail
