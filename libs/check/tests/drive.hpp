// Running an executable as the runner's users do, from a test: arguments,
// standard output and error kept apart, exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::check::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// runtimes change what some tests can see (GCC and clang say it apart).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool thread_sanitized = true;
#else
inline constexpr bool thread_sanitized = false;
#endif
#else
inline constexpr bool thread_sanitized = false;
#endif

struct Ran {
  int status = -1;  // exit status; -1 when the process did not exit
  std::string out;
  std::string err;
};

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs `program` with `args` through the shell, bounded to 90 seconds;
// `pipe_to`, when given, is a shell command that reads standard output.
inline Ran drive(const std::string& program, const std::vector<std::string>& args,
                 const std::string& pipe_to = {}) {
  char err_path[] = "/tmp/qor-check-test-XXXXXX";
  const int fd = ::mkstemp(err_path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  // Built by appending: GCC 12 at -O3 misreads `"literal" + std::string`.
  std::string command = pipe_to.empty() ? "" : "set -o pipefail; ";
  command += "timeout -k 5 90 ";
  command += shell_quote(program);
  for (const std::string& arg : args) {
    command += ' ';
    command += shell_quote(arg);
  }
  command += " 2>";
  command += shell_quote(err_path);
  if (!pipe_to.empty()) {
    command += " | ";
    command += pipe_to;
  }
  std::string shell = "bash -c ";
  shell += shell_quote(command);
  Ran ran;
  FILE* pipe = ::popen(shell.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    ran.out.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  std::ifstream err(err_path, std::ios::binary);
  std::ostringstream text;
  text << err.rdbuf();
  ran.err = text.str();
  ::unlink(err_path);
  return ran;
}

// The lines of `text`, without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

}  // namespace qor::check::testing
