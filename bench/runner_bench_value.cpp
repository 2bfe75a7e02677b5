#include "runner_bench_value.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bench {

std::uint32_t value(std::uint32_t index) { return index; }

namespace {

// With RUNNER_BENCH_IN_CHILD in the environment, the executable runs on in a
// child it forks before main, and its first process waits for that child
// and exits as it did: the least that running the checks in a process of
// their own adds to a run, whatever the runner.
[[maybe_unused]] const bool IN_CHILD = [] {
  if (std::getenv("RUNNER_BENCH_IN_CHILD") == nullptr) return false;
  const pid_t pid = ::fork();
  if (pid <= 0) return pid == 0;  // the child runs on; so does a process that cannot fork
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}();

}  // namespace

}  // namespace bench
