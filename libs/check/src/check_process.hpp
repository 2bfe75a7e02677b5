// The check's process: forked by a keeper (or by its warden) for one check,
// it runs that check, leaves its verdict in the keeper's shared memory and
// ends through std::exit, as a program does (exit handlers, static
// destructors, coverage data).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <array>
#include <span>
#include <streambuf>

#include "isolation.hpp"
#include "qor/check/check.hpp"
#include "verdict.hpp"

namespace qor::check::detail {

// out() in a check's process: every write goes to its standard output at
// once, so a time-out or a crash loses nothing written before it. The
// keeper makes one, which every check's process it forks inherits; nothing
// a check's process runs on its way out ends it.
class Passthrough final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
};

// What a check's process is given by the keeper that forks it.
struct CheckStart {
  const Descriptor& check;
  pid_t keeper;
  // The pipe its standard output and error become (both -1: --nocapture).
  std::array<int, 2> output{-1, -1};
  // The keeper's descriptors, which the check's process closes.
  std::span<const int> closed;
  VerdictSlot& slot;
  const KeeperSettings& settings;
  Passthrough& passthrough;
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
