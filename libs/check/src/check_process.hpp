// The check's process: forked by a keeper (or by its warden) for one check,
// it runs that check, leaves its verdict in the keeper's shared memory and
// ends through std::exit, as a program does (exit handlers, static
// destructors, coverage data).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <span>

#include "isolation.hpp"
#include "qor/check/check.hpp"
#include "verdict.hpp"

namespace qor::check::detail {

// What a check's process is given by the keeper that forks it.
struct CheckStart {
  const Descriptor& check;
  pid_t keeper;
  // The keeper's descriptors, in ascending order, which the check's
  // process closes; it keeps the keeper's standard output and error (the
  // keeper's output pipe, or with --nocapture the run's own).
  std::span<const int> closed;
  VerdictSlot& slot;
  const KeeperSettings& settings;
  // The processors the run may use, which the check takes back from a
  // keeper kept to one of them; null when the keeper is not.
  const cpu_set_t* run_cpus = nullptr;
};

// Readies the keeper for forking checks' processes: binds what a check's
// process calls on its way out, once, so that none of them looks it up anew.
void prepare_check_processes();

// The check's process's life after the fork. Never returns.
[[noreturn]] void be_check(const CheckStart& start);

}  // namespace qor::check::detail
