// The standard streams of a process whose threads run checks: what a check
// writes through std::cout, std::cerr, std::clog, C's stdout or stderr is
// its own output, as what it writes through out() is, so that nothing it
// prints reaches the report on standard output.
#pragma once

namespace qor::check::detail {

// From now on, in this process: each of those streams writes to the output
// of the check the calling thread runs, in the order it was written, beside
// out()'s text; on a thread that runs no check (one a check left behind,
// the runner's own), to standard error. Descriptor 1 becomes a copy of
// descriptor 2, so that what is written to it directly, by the process or
// a program it starts, never lands in the report either. Call once, before
// any check runs and while one thread runs.
void route_standard_streams();

}  // namespace qor::check::detail
