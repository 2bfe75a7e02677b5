// Running a registry: the command line, selection, scheduling, capture and
// the report, in the conventions of the Rust standard test harness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qor/check/check.hpp"
#include "qor/check/export.hpp"

namespace qor::check {

// Parses the command line `argv` (argv[0] is the program; see options.hpp
// and --help for the options), runs the checks of `registry` it selects
// and prints the report on standard output.
//
// Returns the process exit status: 0 when every selected check passed and
// the whole report was written, 101 when one failed, the report could not
// be written ("error: cannot write the report: REASON" on standard error)
// or the command line was rejected (then the reason is on standard error
// and no check ran). `registry` must be sorted and unique (see
// is_sorted_unique) and every descriptor must have a function, else
// std::invalid_argument.
//
// Checks run on `--test-threads` workers started once for the run; a
// worker is reused from check to check. By default the workers are threads
// of a worker process that this process forks and supervises: a check that
// crashes, calls _exit, exit or quick_exit fails, the checks running beside
// it run again in a new worker process, and the report stays whole. Under
// --isolation process each check runs in a process of its own, forked by a
// keeper process per worker, which ends whatever the check leaves behind.
// With --force-run-in-process, or when a debugger is attached, the checks
// run in this process: exit and quick_exit still fail the check and
// complete the report, a crash ends the run. Processes are forked, never
// started again from the executable, so run() must be called while the
// program has a single thread; no registry or option needs to be the same
// anywhere else.
//
// From the environment, as a test protocol for build systems:
// TEST_TOTAL_SHARDS and TEST_SHARD_INDEX run one shard (the i-th selected
// check goes to shard i mod TOTAL, or, with --timings or QOR_CHECK_TIMINGS,
// the shards are the parts of --partition time; --partition wins) and touch
// TEST_SHARD_STATUS_FILE; XML_OUTPUT_FILE also gets the JUnit report; and
// TEST_PREMATURE_EXIT_FILE is created when the run starts and removed when
// it ends normally.
[[nodiscard]] QOR_CHECK_EXPORT int run(std::span<const Descriptor> registry, int argc,
                                       const char* const* argv);

// The bucket, 0 to count - 1, that --partition hash:M/N puts a check named
// `name` in (it runs in partition M = bucket + 1): the 64-bit FNV-1a hash of
// the name's bytes, modulo `count`. The same on every machine and build,
// so adding a check moves no other check. `count` must not be 0.
[[nodiscard]] constexpr std::size_t partition_bucket(std::string_view name, std::size_t count) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(hash % count);
}

}  // namespace qor::check
