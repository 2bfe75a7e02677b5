// What a run produces and the reporters that print it: pretty, terse, JSON
// lines and JUnit XML, each in the shape the harness's users expect, all
// written through one Output that no stream state can reach.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/options.hpp"

namespace qor::check::detail {

enum class Status : std::uint8_t { Ok, Failed, Ignored };

// Why a check failed, as JUnit's failure `type` says it: an assertion, an
// exception that escaped, a signal, a time-out, or a process that ended
// (exit status, a missing verdict, processes left running, the process
// ended by another check).
enum class FailureKind : std::uint8_t { Assert, Exception, Signal, Timeout, Exit };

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
  // Set when `message` is a note rather than part of `output`.
  bool note = false;
  double seconds = 0;
  // The failed tries before this one, oldest first (--retries). With status
  // Ok the check is flaky.
  std::vector<Outcome> failed_tries;
};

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
};

// A check as --list shows it.
struct Listed {
  const Descriptor* check = nullptr;
  bool ignore = false;
};

// Where a report goes: text collected in a buffer and written to a file
// descriptor in blocks. Numbers are formatted here, so nothing depends on
// a stream's flags, fill, width, precision or locale. Not thread-safe: the
// runner serialises every use.
class Output {
 public:
  using clock = std::chrono::steady_clock;

  // `immediate`: every event is written as it ends (a terminal, or output
  // that interleaves with a check's own, as with --nocapture).
  Output(int fd, bool immediate);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Output& operator<<(std::string_view text);
  Output& operator<<(char c);
  // In decimal; std::size_t and the narrower unsigned types convert.
  Output& operator<<(std::uint64_t number);

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool immediate() const { return immediate_; }
  // From now on every event is written as it ends (when nothing can flush
  // on a timer).
  void set_immediate() { immediate_ = true; }

  // One event is complete: written now when immediate, else once enough
  // has gathered; the runner flushes what waits longer than 100 ms.
  void event_done();
  // When the oldest unwritten text was added; empty when nothing waits.
  [[nodiscard]] std::optional<clock::time_point> pending_since() const;
  // Writes everything that waits. After a failed write nothing more is
  // written and error() says why.
  void flush();
  // "No space left on device", once a write failed.
  [[nodiscard]] const std::optional<std::string>& error() const;

 private:
  int fd_;
  bool immediate_;
  std::string buffer_;
  std::optional<clock::time_point> since_;
  std::optional<std::string> error_;
};

// Receives the events of a run, in order, one at a time.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // --list: the selected checks, and nothing else is reported.
  virtual void list(std::span<const Listed> checks) = 0;
  virtual void run_start(std::size_t count, std::optional<std::uint64_t> seed) = 0;
  // A check is handed to a worker (or about to be reported as ignored).
  virtual void check_start(const Descriptor& check) = 0;
  virtual void check_slow(const Descriptor& check, std::uint64_t seconds) = 0;
  virtual void check_end(const Descriptor& check, const Outcome& outcome) = 0;
  virtual void run_end(const Summary& summary) = 0;
};

struct ReportSettings {
  bool color = false;
  bool show_output = false;
  bool report_time = false;
  // One worker: pretty writes `test NAME ... ` before the check runs.
  bool serial = false;
  // Tries a check gets in all: 1 + --retries.
  std::size_t tries = 1;
  // The suite's name in JUnit.
  std::string suite;
};

[[nodiscard]] std::unique_ptr<Reporter> make_reporter(Format format, const ReportSettings& settings,
                                                      Output& out);

// The name as reports show it: with " - should panic" for expected failures.
[[nodiscard]] std::string display_name(const Descriptor& check);

}  // namespace qor::check::detail
