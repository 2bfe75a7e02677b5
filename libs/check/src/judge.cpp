// From how a check ended to its outcome.
#include "judge.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "capture.hpp"

namespace qor::check::detail {
namespace {

using clock = std::chrono::steady_clock;

std::string place(std::string_view file, std::uint_least32_t line, std::uint_least32_t column) {
  std::string text(file);
  text += ':';
  text += std::to_string(line);
  text += ':';
  text += std::to_string(column);
  return text;
}

// Where the check itself is declared, the place given for faults that bring none of their own.
std::string place(const Descriptor& check) {
  return place(check.source_file, check.start_line, check.start_col);
}

// Appends `text` on a line of its own.
void append_block(std::string& output, std::string_view text) {
  // Output "ab" becomes "ab\n" before the text is added; "ab\n" and empty output are left as they
  // are, so no blank line appears.
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += text;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  std::string text = std::to_string(count);
  text += ' ';
  text += count == 1 ? one : many;
  return text;
}

// Each text gets the whole limit for itself; the place is not cut.
void bound(Fault& fault, std::size_t limit) {
  bound_text(fault.message, limit);
  if (fault.compared) {
    bound_text(fault.compared->left, limit);
    bound_text(fault.compared->right, limit);
  }
}

}  // namespace

std::size_t failure_text_limit(std::size_t output_limit) {
  // Three texts of a failure and its place fit a verdict record together.
  constexpr std::size_t MOST = VerdictSlot::CAPACITY / 4;
  // An option of 0 lifts only the user's limit: MOST still holds, because the texts have to fit
  // the record.
  return output_limit == 0 ? MOST : std::min(output_limit, MOST);
}

[[gnu::hot]] BodyEnd run_body(const Descriptor& check, std::streambuf* sink, std::size_t text_limit,
                              clock::time_point (*now)()) {
  BodyEnd end;
  // The clock is read outside the inner block, so the time covers setting up and leaving the sink
  // scope and building the fault, but not cutting its texts below.
  const auto start = now();
  {
    const SinkScope scope(sink);
    // Handlers are tried in order: Failure stays first because it alone carries the place and the
    // compared values. Nothing thrown by the body passes the last handler.
    try {
      check.function();
    } catch (const Failure& f) {
      end.fault =
          Fault{FailureKind::Assert, f.what(),
                place(f.where().file_name(), f.where().line(), f.where().column()), f.compared()};
    } catch (const std::exception& e) {
      // A plain exception does not say where it was thrown, so the check's own place stands in.
      end.fault = Fault{FailureKind::Exception, e.what(), place(check), {}};
    } catch (...) {
      end.fault = Fault{
          FailureKind::Exception, "a non-standard exception escaped the check", place(check), {}};
    }
  }
  end.seconds = std::chrono::duration<double>(now() - start).count();
  if (end.fault) bound(*end.fault, text_limit);
  return end;
}

std::string failure_header(const Descriptor& check, std::string_view where) {
  std::string text = "check '";
  text += check.name;
  text += "' failed at ";
  text += where;
  text += ":\n";
  return text;
}

Outcome failed(const Descriptor& check, std::string output, Fault fault, double seconds) {
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.kind = fault.kind;
  outcome.seconds = seconds;
  outcome.place = fault.place.empty() ? place(check) : std::move(fault.place);
  // The message is copied into the output here, before it is moved into the outcome below; the
  // other order would print an empty text.
  append_block(output, failure_header(check, outcome.place) + fault.message + '\n');
  outcome.output = std::move(output);
  outcome.message = std::move(fault.message);
  outcome.compared = std::move(fault.compared);
  return outcome;
}

Outcome judge(const Descriptor& check, std::string output, BodyEnd body, bool text_on_stderr) {
  Outcome outcome;
  outcome.seconds = body.seconds;
  // Here the meaning turns round: any fault, an escaped exception included, leaves the status at
  // its default, and a normal return is the failure.
  if (check.expected_failure) {
    outcome.place = place(check);
    if (body.fault) {
      // The failure it was meant to have is part of what it printed.
      if (!text_on_stderr)
        append_block(output, failure_header(check, body.fault->place) + body.fault->message + '\n');
    } else {
      outcome.status = Status::Failed;
      outcome.message = "check did not fail as expected at " + outcome.place;
      outcome.note = true;
    }
    outcome.output = std::move(output);
    return outcome;
  }
  if (!body.fault) {
    outcome.output = std::move(output);
    return outcome;
  }
  // With the text already on standard error, the fields are filled as failed() does but nothing is
  // appended. The place is taken as it stands, which run_body() always sets.
  if (!text_on_stderr)
    return failed(check, std::move(output), std::move(*body.fault), body.seconds);
  outcome.status = Status::Failed;
  outcome.kind = body.fault->kind;
  outcome.place = std::move(body.fault->place);
  outcome.message = std::move(body.fault->message);
  outcome.compared = std::move(body.fault->compared);
  outcome.output = std::move(output);
  return outcome;
}

Outcome judge_exit(const Descriptor& check, std::string output, ProcessEnd end, double seconds,
                   std::optional<std::uint64_t> timeout) {
  // Moves `output` out of the enclosing call, so it may run only once: each use returns at once.
  // The place is left empty, so failed() puts in the check's own. Expected failures are not
  // consulted on this path, so a crash never satisfies one.
  const auto fail = [&](FailureKind kind, std::string message) {
    return failed(check, std::move(output), {kind, std::move(message), {}, {}}, seconds);
  };
  // The order of the cases matters: with a lost keeper or a process that never started, there is
  // no wait status of the check to read.
  if (end.keeper_end)
    return fail(end.timed_out ? FailureKind::Timeout : FailureKind::Exit, *end.keeper_end);
  if (end.start_error)
    return fail(FailureKind::Exit, "could not start the check's process: " + *end.start_error);
  // Comes before the status, because the keeper kills an overdue process with SIGKILL: judged by
  // status, it would read as killed by signal 9. A process found stopped is reported by the signal
  // that stopped it.
  if (end.timed_out) {
    return fail(FailureKind::Timeout,
                end.stopped_by ? "stopped by signal " + signal_text(*end.stopped_by)
                               : "timed out after " + std::to_string(timeout.value_or(0)) + " s");
  }
  const int status = end.status;
  if (WIFSIGNALED(status)) return fail(FailureKind::Signal, describe_status(status));
  // A verdict counts only with exit status 0. A check that recorded one and then exited with 3
  // fails with "exited with status 3"; a body that calls exit(0) fails with "exited with status 0
  // without a verdict".
  if (!end.verdict || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string message = describe_status(status);
    if (!end.verdict && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      message += " without a verdict";
    return fail(FailureKind::Exit, std::move(message));
  }
  Verdict& verdict = *end.verdict;
  // The body's own time replaces `seconds`, which serves only the failures above.
  BodyEnd body{.fault = std::nullopt, .seconds = verdict.seconds};
  if (verdict.failed) {
    body.fault = Fault{verdict.kind, std::move(verdict.message), std::move(verdict.place),
                       std::move(verdict.compared)};
  }
  // Leftovers are judged last, so a check that failed as expected still fails if it left processes
  // running.
  return judge_leftovers(check, judge(check, std::move(output), std::move(body)), end.leftovers);
}

Outcome judge_leftovers(const Descriptor& check, Outcome outcome, std::size_t leftovers) {
  // An outcome that has already failed keeps its first cause.
  if (leftovers == 0 || outcome.status != Status::Ok) return outcome;
  return failed(
      check, std::move(outcome.output),
      {FailureKind::Exit, "left " + plural(leftovers, "process", "processes") + " running", {}, {}},
      outcome.seconds);
}

void enforce_time_limit(Outcome& outcome, const Options& options) {
  if (!options.ensure_time || outcome.status != Status::Ok ||
      !options.time_limits.critical(outcome.seconds)) {
    return;
  }
  // Changed in place rather than through failed(), so the output gains no failure header.
  outcome.status = Status::Failed;
  outcome.kind = FailureKind::Timeout;
  outcome.time_limit_exceeded = true;
  outcome.message = "time limit exceeded";
}

std::string signal_text(int signal) {
  std::string text = std::to_string(signal);
  // The name is null for a number without an abbreviation; the number then stands alone.
  if (const char* name = ::sigabbrev_np(signal)) {
    text += " (SIG";
    text += name;
    text += ')';
  }
  return text;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + signal_text(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace qor::check::detail
