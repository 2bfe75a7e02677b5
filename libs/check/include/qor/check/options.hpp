// The runner's command line: the options of the Rust standard test harness
// (libtest) and the environment variables it reads with them, read as it
// reads them, plus the runner's own isolation options. parse_options and
// read_run_variables are pure functions, so tools and fuzz targets can call
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/check/export.hpp"

namespace qor::check {

enum class Color : std::uint8_t { Auto, Always, Never };
// Whether a line of progress is kept under the report on a terminal.
enum class StatusLine : std::uint8_t { Auto, Always, Never };
enum class Isolation : std::uint8_t { Thread, Process };

// Which checks marked ignored run: none (the default), all of them beside
// the others (--include-ignored), or only they (--ignored).
enum class RunIgnored : std::uint8_t { No, Yes, Only };

// --partition count:M/N keeps every N-th selected check from the M-th on, in
// registry order; hash:M/N keeps the checks whose name hashes to bucket M
// (see partition_bucket in runner.hpp); time:M/N splits the selection into N
// parts of about equal time by the durations an earlier run recorded
// (Options::timings) and keeps the M-th. `index` is M (1-based), `count` N.
struct Partition {
  enum class Kind : std::uint8_t { Count, Hash, Time };
  Kind kind = Kind::Count;
  std::size_t index = 1;
  std::size_t count = 1;
  friend bool operator==(const Partition&, const Partition&) = default;
};

// A kind of check's time limits in milliseconds, as RUST_TEST_TIME_UNIT
// gives them ("WARN,CRITICAL"): --report-time shows a time from the warn
// time on in yellow and from the critical time on in red, and --ensure-time
// fails a check that passed but ran for its critical time or longer.
struct TimeLimits {
  std::uint64_t warn_ms = 50;
  std::uint64_t critical_ms = 100;

  [[nodiscard]] constexpr bool warned(double seconds) const { return reached(seconds, warn_ms); }
  [[nodiscard]] constexpr bool critical(double seconds) const {
    return reached(seconds, critical_ms);
  }
  friend bool operator==(const TimeLimits&, const TimeLimits&) = default;

 private:
  static constexpr bool reached(double seconds, std::uint64_t ms) {
    return seconds * 1000.0 >= static_cast<double>(ms);
  }
};

// An environment variable as the readers below see it.
struct Variable {
  std::string_view name;
  std::string_view value;
};

// A parsed command line. Every combination parse_options returns is one the
// runner can run.
struct Options {
  // Usage was asked for (-h, --help): the runner prints it and nothing else.
  bool help = false;
  bool list = false;
  // A check is selected when its name contains any filter (or equals one,
  // with `exact`) and matches no skip pattern.
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool exact = false;
  RunIgnored run_ignored = RunIgnored::No;
  bool exclude_expected_failures = false;
  // --bench without --test: unit checks are reported as ignored.
  bool run_tests = true;
  bool run_benches = false;
  // Worker count; empty means the available parallelism (the CPUs of the
  // affinity mask, at most the cgroup's CPU quota).
  std::optional<std::size_t> test_threads;
  bool nocapture = false;
  bool show_output = false;
  // The report's format, as --format names it: "pretty", "terse", "json",
  // "junit" (every name parse_options returns is one the runner has).
  std::string format = "pretty";
  Color color = Color::Auto;
  // --status-line: auto keeps a line of progress (done, failed, running,
  // elapsed) under a pretty or terse report on a terminal whose TERM is set
  // and not "dumb", unless the checks write there (--nocapture), run in the
  // report's process (--force-run-in-process) or a debugger is attached;
  // where CI is set (to any value), auto reads as never. always keeps it on
  // any terminal, whatever TERM and CI say, with the same exceptions;
  // never keeps none.
  StatusLine status_line = StatusLine::Auto;
  // --report-time; --ensure-time sets it too.
  bool report_time = false;
  // --ensure-time: a check that passes but runs for its critical time or
  // longer fails ("time limit exceeded").
  bool ensure_time = false;
  // The limits of the runner's checks, which are all unit checks:
  // RUST_TEST_TIME_UNIT, read with --report-time or --ensure-time.
  TimeLimits time_limits{};
  // Set by --shuffle-seed; --shuffle alone leaves it empty and `shuffle` set.
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  // Seconds after which a running check gets the slow-check notice.
  std::uint64_t warn_after = 60;
  Isolation isolation = Isolation::Thread;
  // Seconds after which a check's process is ended (process isolation only).
  std::optional<std::uint64_t> timeout;
  // Bytes of a check's output kept (the first and the last half); 0: all.
  std::size_t output_limit = std::size_t{4} << 20;
  std::optional<Partition> partition;
  // The report of an earlier run in JSON lines with times (--format json
  // --report-time) that a time partition is weighed by: --timings, else
  // QOR_CHECK_TIMINGS. Set only with a time partition or TEST_TOTAL_SHARDS
  // (whose shards it makes one); the runner reads the file when it starts.
  std::optional<std::string> timings;
  // Start no check after the first failure.
  bool fail_fast = false;
  // How many more times a failed check is run.
  std::size_t retries = 0;
  // --force-run-in-process: the checks run in this very process, not in a
  // worker process of the run's, so that a debugger sees them; a crash then
  // ends the run.
  bool in_process = false;
  // --logfile PATH (deprecated): a line per finished or listed check is
  // written there.
  std::optional<std::string> logfile;
};

// Reads `args` (the command line without the program name) and the
// variables of `environment` the harness reads with it: RUST_TEST_NOCAPTURE
// (any value but "0" is --nocapture), with -Z unstable-options
// RUST_TEST_SHUFFLE (likewise --shuffle) and RUST_TEST_SHUFFLE_SEED, and
// with --report-time or --ensure-time RUST_TEST_TIME_UNIT,
// RUST_TEST_TIME_INTEGRATION and RUST_TEST_TIME_DOCTEST, and the runner's own
// QOR_CHECK_TIMINGS with a time partition or TEST_TOTAL_SHARDS (which it
// reads only for whether it is set and not empty). An option wins over
// its variable, which is then not read; a variable that is not UTF-8 counts
// as unset. On a malformed command line or a bad variable returns the
// reason, in the harness's words, without the "error: " prefix. Syntax
// errors (unknown option, missing value, repeated option, value given to a
// flag) come first, then --help is honoured, then -Z, the time limits and
// the shuffle, then the other values.
[[nodiscard]] QOR_CHECK_EXPORT std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args, std::span<const Variable> environment = {});

// What the harness reads only once checks are about to run (not for --list):
// RUST_TEST_THREADS, a positive number, the worker count unless
// --test-threads gave one. The error is the refusal of a bad value.
[[nodiscard]] QOR_CHECK_EXPORT std::expected<void, std::string> read_run_variables(
    Options& options, std::span<const Variable> environment);

// The usage text for --help, naming `program` as the executable.
[[nodiscard]] QOR_CHECK_EXPORT std::string usage(std::string_view program);

}  // namespace qor::check
