// Process isolation: each check in a process of its own, at the cost of a
// fork. One keeper per worker, forked from the report's process before any
// thread starts, forks each check's process from its own single thread,
// waits for it, ends what it leaves and tells the runner how it ended. The
// check's code never runs in a keeper, so nothing it does to its own
// process (its limits, signals, descriptors or subreaper flag) hides a
// leftover or loses a verdict.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture.hpp"
#include "pool.hpp"
#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "verdict.hpp"

namespace qor::check::detail {

struct KeeperSettings {
  // --timeout, --nocapture (the check's output goes straight to the run's
  // standard output and error) and --output-limit.
  const Options& options;
  // This kernel has pidfds; without them the wait for a process polls.
  bool pidfd = true;
};

// The keepers of a run, as the report's process holds them.
class Keepers {
 public:
  // Forks `count` keepers for `registry`; call it before any other thread
  // starts. Those that cannot be forked are missing: count() says how many
  // there are, start_error() why some are not.
  Keepers(std::size_t count, std::span<const Descriptor> registry, KeeperSettings settings);
  ~Keepers();
  Keepers(const Keepers&) = delete;
  Keepers& operator=(const Keepers&) = delete;

  [[nodiscard]] std::size_t count() const { return keepers_.size(); }
  [[nodiscard]] const std::optional<std::string>& start_error() const { return start_error_; }

  // Runs `check` in a new process of keeper `slot`, appending what the
  // process writes to `output` as it comes. One check at a time per slot.
  [[nodiscard]] ProcessEnd run(std::size_t slot, const Descriptor& check, Capture& output) const;

 private:
  struct Keeper {
    pid_t pid = 0;
    int channel = -1;
  };
  // Reaps keeper `slot` once, sending it `signal` first unless 0: then
  // whatever it kept is this process's child.
  void reap(std::size_t slot, int signal) const;
  std::span<const Descriptor> registry_;
  std::vector<Keeper> keepers_;
  // Per keeper: reaped already (its pid is no longer this process's).
  mutable std::vector<char> reaped_;
  std::optional<std::string> start_error_;
};

// Each try of a check in a process of its own, through the keeper of the
// worker that runs it.
class Isolated final : public Executor {
 public:
  Isolated(const Keepers& keepers, const Options& options) : keepers_(keepers), options_(options) {}
  [[nodiscard]] Outcome run(const Descriptor& check, std::size_t worker) override;

 private:
  const Keepers& keepers_;
  const Options& options_;
};

// The keeper's own loop, in the forked process: runs each check it is
// asked for until the channel closes. Never returns.
[[noreturn]] void keep(int channel, pid_t parent, std::span<const Descriptor> registry,
                       const KeeperSettings& settings);

// Frame types from a keeper.
enum class KeeperFrame : std::uint8_t { Output = 1, End = 2 };

}  // namespace qor::check::detail
