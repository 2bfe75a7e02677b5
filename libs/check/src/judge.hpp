// Judging how a check ended, in the two ways the harness does: from how
// its body ended (libtest's calc_result: a failure, an escaped exception, a
// normal return, minded for expected failures), and from how the process
// that ran it ended (its get_result_from_exit_code: a signal, an exit, a
// time-out, processes left running).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "outcome.hpp"
#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "verdict.hpp"

namespace qor::check::detail {

// How a check's body ended, before expected failures are minded.
struct Fault {
  FailureKind kind = FailureKind::Assert;
  std::string message;
  std::string place;
  std::optional<Compared> compared;
};

struct BodyEnd {
  std::optional<Fault> fault;
  double seconds = 0;
};

// The most bytes of each text of a failure that are kept (its message and
// compared values), their start; `output_limit` (0: none) may lower it.
[[nodiscard]] std::size_t failure_text_limit(std::size_t output_limit);

// Runs `check`'s body with out() writing to `sink` (nullptr: standard
// output), catching what it throws, and times it by `now`; each text of a
// failure is kept to `text_limit` bytes.
[[nodiscard]] BodyEnd run_body(
    const Descriptor& check, std::streambuf* sink, std::size_t text_limit,
    std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now);

// "check 'NAME' failed at PLACE:\n", the line before every failure text.
[[nodiscard]] std::string failure_header(const Descriptor& check, std::string_view place);

// The outcome of a body that ended as `body` says, with `output` captured
// while it ran. `text_on_stderr`: the failure text went to standard error
// already (--nocapture), so it is not added to the output.
[[nodiscard]] Outcome judge(const Descriptor& check, std::string output, BodyEnd body,
                            bool text_on_stderr = false);

// The outcome of a check whose own process ended as `end` says; `seconds`
// is how long it ran, `timeout` the --timeout it had.
[[nodiscard]] Outcome judge_exit(const Descriptor& check, std::string output, ProcessEnd end,
                                 double seconds, std::optional<std::uint64_t> timeout);

// `outcome`, failed with "left N processes running" when it passed but left
// `leftovers` processes running behind it.
[[nodiscard]] Outcome judge_leftovers(const Descriptor& check, Outcome outcome,
                                      std::size_t leftovers);

// Under --ensure-time, a try that passed but ran for its critical time or
// longer fails, keeping what it printed: the harness's TrTimedFail.
void enforce_time_limit(Outcome& outcome, const Options& options);

// A failure whatever the check expected (a crash, a time-out, an exit), at
// the check's own place unless `fault` names one.
[[nodiscard]] Outcome failed(const Descriptor& check, std::string output, Fault fault,
                             double seconds);

// "killed by signal 11 (SIGSEGV)" or "exited with status 3".
[[nodiscard]] std::string describe_status(int status);
// "21 (SIGTTIN)" for 21.
[[nodiscard]] std::string signal_text(int signal);

}  // namespace qor::check::detail
