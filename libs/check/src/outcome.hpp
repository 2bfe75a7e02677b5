// What a run produces, as data: how each check ended (its outcome, the
// failure's kind, message, place and compared values as fields of their
// own) and the summary of the whole run. Reporters read these fields; none
// of them reads back text another part wrote.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qor/check/check.hpp"

namespace qor::check::detail {

enum class Status : std::uint8_t { Ok, Failed, Ignored };

// The exit status of a run in which a check failed, the report could not be
// written or the command line was refused, as the harness's.
inline constexpr int FAILED = 101;

// Why a check failed, as JUnit's failure `type` says it: an assertion, an
// exception that escaped, a signal, a time-out, a process that ended (exit
// status, a missing verdict, processes left running, the process ended by
// another check), or the run ended by a signal while the check ran.
enum class FailureKind : std::uint8_t { Assert, Exception, Signal, Timeout, Exit, Interrupted };

// JUnit's `type` of each kind, in the order of the enumerators; its size is
// the number of kinds, which readers of a kind check against.
inline constexpr std::array<std::string_view, 6> FAILURE_KIND_NAMES{
    "assert", "exception", "signal", "timeout", "exit", "interrupted"};
static_assert(static_cast<std::size_t>(FailureKind::Interrupted) + 1 == FAILURE_KIND_NAMES.size());

// Whether a failure of `kind` is, in JUnit's terms, an error (the check
// could not run to its end: a crash, a time-out, an interrupted run) rather
// than a failure (an assertion, an exception the check threw).
constexpr bool is_error(FailureKind kind) {
  return kind != FailureKind::Assert && kind != FailureKind::Exception;
}

// How many enumerators each kind has, for the records that carry them.
constexpr std::size_t enumerators(Status) { return 3; }
constexpr std::size_t enumerators(FailureKind) { return FAILURE_KIND_NAMES.size(); }

// How one try of a check ended.
struct Outcome {
  Status status = Status::Ok;
  FailureKind kind = FailureKind::Assert;  // when Failed
  // Everything captured while the check ran, the failure text included,
  // bounded by --output-limit. Empty for a passing check unless
  // --show-output asks for it.
  std::string output;
  // The failure message alone, as many lines as it has ("assertion `left
  // == right` failed\n  left: 1\n right: 2"), or the note of a check that
  // failed to fail.
  std::string message;
  // Where the check failed, "FILE:LINE:COLUMN": the assertion, or the
  // check's own place when nothing more precise is known.
  std::string place;
  // The values an equality assertion compared, when it did.
  std::optional<Compared> compared;
  // Set when `message` is a note rather than part of `output`.
  bool note = false;
  // Failed only because it passed in its critical time or more, under
  // --ensure-time: the harness's "time limit exceeded".
  bool time_limit_exceeded = false;
  double seconds = 0;
  // The failed tries before this one, oldest first (--retries). With status
  // Ok the check is flaky.
  std::vector<Outcome> failed_tries;
};

// The fields of an Outcome, for the records between processes (wire.hpp),
// beside the type so that a field added to it is added here too.
template <class Io, class O>
requires std::same_as<std::remove_const_t<O>, Outcome>
void walk(Io& io, O& o) {
  io(o.status, o.kind, o.output, o.message, o.place, o.compared, o.note, o.time_limit_exceeded,
     o.seconds, o.failed_tries);
}

struct Result {
  const Descriptor* check = nullptr;
  Outcome outcome;
};

struct Summary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  // Checks that passed on a retry (counted in `passed` too).
  std::size_t flaky = 0;
  double seconds = 0;
  // In the order the checks ended; each outcome is held here once.
  std::vector<Result> results;
  // Checks that were planned but never started, because --fail-fast stopped
  // the run after a failure; in the order they were planned. Counted in no
  // other field.
  std::vector<const Descriptor*> not_run;
  // The signal that ended the run before its end (0: none): the checks it
  // kept from starting are `not_run`.
  int signal = 0;
};

// A check as --list shows it.
struct Listed {
  const Descriptor* check = nullptr;
  bool ignore = false;
};

}  // namespace qor::check::detail
