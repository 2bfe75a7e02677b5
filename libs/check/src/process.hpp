// Running one check in a child process: the executable itself, started on
// the one check, with its standard output and error on a pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qor::check::detail {

// How a child process ended.
struct ChildEnd {
  // Everything the child wrote to its standard output and error, in order.
  std::string output;
  // The waitpid status; meaningless when `timed_out` or `spawn_error` is set.
  int status = 0;
  bool timed_out = false;
  // Set when the child could not be started, with the reason.
  std::optional<std::string> spawn_error;
};

// Starts `program` (a path) with `args` (args[0] is the name it sees) in a
// process group of its own, collects its output and waits for it. After
// `timeout`, when given, the whole group is killed.
[[nodiscard]] ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::seconds> timeout);

// "killed by signal 11 (SIGSEGV)" or "exited with status 3".
[[nodiscard]] std::string describe_status(int status);

}  // namespace qor::check::detail
