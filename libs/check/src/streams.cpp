// Routing the standard streams to the running check's output.
#include "streams.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "capture.hpp"

namespace qor::check::detail {
namespace {

// Text to the check on this thread, or else to standard error.
void route(std::string_view text) {
  if (std::ostream* check = check_stream()) {
    check->write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  write_all(STDERR_FILENO, text);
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

}  // namespace

void route_standard_streams() {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Never freed, nor destroyed as the process exits: a thread a check left
  // may write through them to the very end.
  auto* routed = new Routed;  // NOLINT(cppcoreguidelines-owning-memory)
  std::cout.rdbuf(routed);
  std::cerr.rdbuf(routed);
  std::clog.rdbuf(routed);
  if (FILE* out = routed_file()) stdout = out;
  if (FILE* err = routed_file()) stderr = err;
}

}  // namespace qor::check::detail
