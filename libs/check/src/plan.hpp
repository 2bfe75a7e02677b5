// What the run derives from its options and its selection, once: the
// settings every part reads beside Options itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qor/check/options.hpp"

namespace qor::check::detail {

// Where the checks run: on threads of the report's own process (a debugger
// follows them there, or --force-run-in-process asks for it), on threads
// of a worker process, or each in a process of its own that a keeper forks
// (--isolation process).
enum class Where : std::uint8_t { ThisProcess, WorkerProcess, KeeperProcesses };

struct Plan {
  Where where = Where::ThisProcess;
  // Worker threads: --test-threads (default available_parallelism()), at
  // most one per check that runs.
  std::size_t workers = 1;
  // Slow-check notices are given when several workers were asked for, as
  // the harness gives them only to a concurrent run, however few checks
  // there are.
  bool notices = false;
  // The shuffle's seed, when the order is shuffled.
  std::optional<std::uint64_t> seed;
  // Tries a check gets in all: 1 + --retries, saturating.
  std::size_t tries = 1;
  // Checks of the registry that the selection left out.
  std::size_t filtered_out = 0;
};

// How many threads can run at once, as libtest counts them for its default:
// the CPUs of this process's affinity mask, at most its cgroup's CPU quota
// (cgroup_cpu_quota("")); the CPUs online when the mask cannot be read.
// At least 1.
[[nodiscard]] std::size_t available_parallelism();

// The CPU quota of this process's cgroup and of the groups above it, as
// whole CPUs (rounded down, at least 1), the smallest of them: cgroup v2's
// cpu.max, v1's cpu.cfs_quota_us over cpu.cfs_period_us: for v2 at its usual
// place (/sys/fs/cgroup, or /sys/fs/cgroup/unified) when the group's folder
// is there, else at the mount that /proc/self/mountinfo gives. Empty when no group has a quota. The
// files are read under the folder `root` (empty: the system's own; a copy in tests).
[[nodiscard]] std::optional<std::size_t> cgroup_cpu_quota(const std::string& root);

// The plan of a run of `selected` checks out of `registry_size`; the seed of
// a --shuffle without --shuffle-seed is taken from the clock.
[[nodiscard]] Plan make_plan(const Options& options, std::size_t registry_size,
                             std::size_t selected);

}  // namespace qor::check::detail
