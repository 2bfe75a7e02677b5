// The standard streams of a process whose threads run checks: what a check
// writes through std::cout, std::cerr, std::clog, C's stdout or stderr is
// its own output, as what it writes through out() is, and so is what it
// writes straight to descriptors 1 and 2 where one check runs at a time, so
// that nothing it prints reaches the report on standard output.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace qor::check::detail {

// From now on, in this process: each of those streams writes to the output
// of the check the calling thread runs, in the order it was written, beside
// out()'s text; on a thread that runs no check (one a check left behind,
// the runner's own), to standard error. Descriptors 1 and 2 become the pipe
// `raw` (its reading end first, non-blocking; the report's process holds it
// too, to read what is left in it should this process die), which a thread
// of this process reads: with `one_at_a_time`, what comes on it while a
// check runs is kept for that check (at most about `limit` bytes, 0: all),
// the rest goes to standard error. Call once, before any check runs and
// while one thread runs.
void route_standard_streams(std::array<int, 2> raw, bool one_at_a_time, std::size_t limit);

// Around each check, where checks run one at a time: what came on
// descriptors 1 and 2 before it is not its; what came while it ran is
// (all of it written before raw_output_ends()).
void raw_output_begins();
[[nodiscard]] std::string raw_output_ends();

// What the running check wrote on descriptors 1 and 2 so far, written to
// `fd`, for a crash handler.
void write_raw_output(int fd) noexcept;

}  // namespace qor::check::detail
