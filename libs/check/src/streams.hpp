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

// The reader of the pipe `raw` (its reading end first, non-blocking; the
// report's process holds it too, to read what is left in it should this
// process die), which descriptors 1 and 2 are to become: what comes on it
// while a check runs alone is kept for that check (at most about `limit`
// bytes, 0: all), the rest goes to standard error. Returns the descriptor
// for a thread of this process to poll, calling serve_raw_output() whenever
// it is readable, or -1 when `raw` is none. Call once, before that thread
// starts.
int prepare_raw_output(std::array<int, 2> raw, std::size_t limit);
// Reads what the pipe has now; false once it cannot be read.
bool serve_raw_output();

// From now on, in this process: each of those streams writes to the output
// of the check the calling thread runs, in the order it was written, beside
// out()'s text; on a thread that runs no check (one a check left behind,
// the runner's own), to standard error. Descriptors 1 and 2 become the
// prepared pipe when `raw_served` (a thread serves it), else stay as they
// are; with `one_at_a_time`, what a check writes on them is its own. Call
// once, before any check runs.
void route_standard_streams(bool raw_served, bool one_at_a_time);

// Around each check, where checks run one at a time: what is read from
// descriptors 1 and 2 while it runs is its own, and so is everything it
// wrote there itself, read at its end when it `may_have_written` (the pipe
// is read then; else only what was read already is taken).
void raw_output_begins();
[[nodiscard]] std::string raw_output_ends(bool may_have_written);

// What the running check wrote on descriptors 1 and 2 so far, written to
// `fd`, for a crash handler.
void write_raw_output(int fd) noexcept;

}  // namespace qor::check::detail
