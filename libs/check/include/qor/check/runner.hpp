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
// Checks run on `--test-threads` workers started once for the run (the
// calling thread is one of them); a worker is reused from check to check.
// A check that ends the process with std::exit or std::quick_exit while
// the run goes on is reported failed and the process ends with 101; one
// that calls _exit, or crashes, ends the run where it stands: code that
// may do that belongs under --isolation process, where each check runs in
// a child process of its own, started from this same executable with a
// hidden option; `registry` must then be the same in every run.
//
// From the environment, as a test protocol for build systems:
// TEST_TOTAL_SHARDS and TEST_SHARD_INDEX run one shard (the i-th selected
// check goes to shard i mod TOTAL; --partition wins) and touch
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
