// The runner's command line: the options of the Rust standard test harness
// (libtest), read as it reads them, plus the runner's own isolation options.
// parse_options is a pure function, so tools and fuzz targets can call it.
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
enum class Isolation : std::uint8_t { Thread, Process };

// Which checks marked ignored run: none (the default), all of them beside
// the others (--include-ignored), or only they (--ignored).
enum class RunIgnored : std::uint8_t { No, Yes, Only };

// --partition count:M/N keeps every N-th selected check from the M-th on, in
// registry order; hash:M/N keeps the checks whose name hashes to bucket M
// (see partition_bucket in runner.hpp). `index` is M (1-based), `count` N.
struct Partition {
  enum class Kind : std::uint8_t { Count, Hash };
  Kind kind = Kind::Count;
  std::size_t index = 1;
  std::size_t count = 1;
  friend bool operator==(const Partition&, const Partition&) = default;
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
  // Worker count; empty means std::thread::hardware_concurrency().
  std::optional<std::size_t> test_threads;
  bool nocapture = false;
  bool show_output = false;
  // The report's format, as --format names it: "pretty", "terse", "json",
  // "junit" (every name parse_options returns is one the runner has).
  std::string format = "pretty";
  Color color = Color::Auto;
  bool report_time = false;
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
  // Start no check after the first failure.
  bool fail_fast = false;
  // How many more times a failed check is run.
  std::size_t retries = 0;
  // --force-run-in-process: the checks run in this very process, not in a
  // worker process of the run's, so that a debugger sees them; a crash then
  // ends the run.
  bool in_process = false;
};

// Reads `args` (the command line without the program name). On a malformed
// command line returns the reason, in the harness's words, without the
// "error: " prefix. Syntax errors (unknown option, missing value, repeated
// option, value given to a flag) come first, then --help is honoured, then
// the checks of the values.
[[nodiscard]] QOR_CHECK_EXPORT std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args);

// The usage text for --help, naming `program` as the executable.
[[nodiscard]] QOR_CHECK_EXPORT std::string usage(std::string_view program);

}  // namespace qor::check
