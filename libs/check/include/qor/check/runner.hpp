// Running a registry: the command line, selection, scheduling, capture and
// the report, in the conventions of the Rust standard test harness.
#pragma once

#include <span>

#include "qor/check/check.hpp"

namespace qor::check {

// Parses the command line `argv` (argv[0] is the program), runs the checks
// of `registry` it selects and prints the report on standard output.
// Returns the process exit status: 0 when every selected check passed, 101
// when one failed or the command line was rejected (then the reason is on
// standard error and no check ran). `registry` must be sorted and unique
// (see is_sorted_unique).
[[nodiscard]] int run(std::span<const Descriptor> registry, int argc, const char* const* argv);

}  // namespace qor::check
