// Running a registry: the command line, selection, scheduling, capture and
// the report, in the conventions of the Rust standard test harness.
#pragma once

#include <span>

#include "qor/check/check.hpp"
#include "qor/check/export.hpp"

namespace qor::check {

// Parses the command line `argv` (argv[0] is the program; see options.hpp
// and --help for the options), runs the checks of `registry` it selects
// and prints the report on standard output.
// Returns the process exit status: 0 when every selected check passed, 101
// when one failed or the command line was rejected (then the reason is on
// standard error and no check ran). `registry` must be sorted and unique
// (see is_sorted_unique) and every descriptor must have a function, else
// std::invalid_argument. With --isolation process the executable runs
// itself, once per check, as `argv[0] NAME --exact --nocapture
// --test-threads 1`: `registry` must be the same in every run.
[[nodiscard]] QOR_CHECK_EXPORT int run(std::span<const Descriptor> registry, int argc,
                                       const char* const* argv);

}  // namespace qor::check
