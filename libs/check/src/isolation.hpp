// Process isolation: each check in a child process of its own, started
// from the runner's own executable, reporting its verdict on a pipe of its
// own while its standard output and error are only its captured output.
// No process started for a check outlives the check's result or the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report.hpp"

namespace qor::check::detail {

class Capture;

// What the check's own process says of its one run.
struct Verdict {
  bool failed = false;
  FailureKind kind = FailureKind::Assert;
  std::string message;
  std::string place;
  double seconds = 0;
  // Processes the check left running, ended before the verdict was sent.
  std::uint32_t leftovers = 0;
};

// How a check's process ended.
struct ChildEnd {
  // What the process wrote to its standard output and error, in order,
  // within the output limit.
  std::string output;
  // Empty when the process ended without sending one.
  std::optional<Verdict> verdict;
  // The wait status; meaningful unless `timed_out` or `spawn_error`.
  int status = 0;
  bool timed_out = false;
  // The signal that had stopped the process when its time-out ended it.
  std::optional<int> stopped_by;
  std::optional<std::string> spawn_error;
};

struct ChildSettings {
  // The name the child sees as argv[0].
  std::string argv0;
  std::size_t output_limit = 0;
  std::optional<std::chrono::seconds> timeout;
  bool nocapture = false;
};

// The runner's side. Set up once per run, before any worker starts: opens
// the running executable (so later children run the same code even if the
// file is replaced or deleted), makes the runner a child subreaper, and
// installs the handlers that end every check's processes when the runner
// itself is ended by SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE.
class Children {
 public:
  Children(std::size_t workers, ChildSettings settings);
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Runs the check `name` in a child process on behalf of worker `worker`
  // (below `workers`; one child per worker at a time) and waits for it,
  // its output and its time-out together.
  [[nodiscard]] ChildEnd run(std::string_view name, std::size_t worker) const;

 private:
  ChildSettings settings_;
  int executable_ = -1;
};

// The check's side, in the child: dies with the runner (or gives up when
// the runner is already gone), becomes the subreaper of whatever the check
// starts, and on a crash writes `capture` (when given) before dying by the
// same signal; takes the process name from `argv0`. Returns false when the
// parent is not `parent`.
[[nodiscard]] bool enter_child(pid_t parent, int verdict_fd, const Capture* capture,
                               std::string_view argv0);

// Ends and reaps every process the calling process has as a child, and
// what those leave behind; returns how many were still running (zombies do
// not count). Safe in a signal handler.
std::size_t end_descendants() noexcept;

// Writes `verdict` on `fd`, in the form Children::run reads.
void send_verdict(int fd, const Verdict& verdict);

// "killed by signal 11 (SIGSEGV)" or "exited with status 3".
[[nodiscard]] std::string describe_status(int status);
// "SIGTTIN" for 21.
[[nodiscard]] std::string signal_text(int signal);

}  // namespace qor::check::detail
