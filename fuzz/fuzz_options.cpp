// The runner's command line on argument vectors cut from the input at NUL
// bytes (a real argument cannot hold one). The parser must return options
// or a reason, and options it returns must be ones the runner can run: they
// keep the promises of Options, and the runner, handed the same arguments
// and a registry of one passing check, runs to completion with status 0.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input.hpp"
#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "qor/check/runner.hpp"

namespace fuzz_options {

QOR_CHECK(passes) { qor::check::out() << "ran\n"; }

}  // namespace fuzz_options

namespace {

using qor::check::Options;

constexpr std::size_t MAX_ARGS = 48;

constexpr std::array<qor::check::Descriptor, 1> REGISTRY{
    QOR_DESCRIBE(fuzz_options, passes),
};

// Seconds the runner adds to a steady_clock time point: they must not
// overflow its duration, even added to a clock that has run for years.
bool fits_clock(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()) / 2;
  return seconds <= static_cast<std::uint64_t>(limit.count());
}

void require_runnable(const Options& options) {
  if (options.help) return;
  fuzz::require(!options.test_threads || *options.test_threads > 0, "test_threads is positive");
  fuzz::require(options.warn_after > 0 && fits_clock(options.warn_after),
                "warn_after is positive and fits the clock");
  if (options.timeout) {
    fuzz::require(options.isolation == qor::check::Isolation::Process,
                  "a timeout only with process isolation");
    fuzz::require(*options.timeout > 0 && fits_clock(*options.timeout),
                  "the timeout is positive and fits the clock");
  }
  fuzz::require(!options.shuffle_seed || options.shuffle, "a shuffle seed shuffles");
  if (options.partition) {
    fuzz::require(
        options.partition->index >= 1 && options.partition->index <= options.partition->count,
        "a partition's index is between 1 and its count");
    fuzz::require(options.partition->kind <= qor::check::Partition::Kind::Time,
                  "a partition's kind is count, hash or time");
  }
  // No shard variables here, so timings only with a time partition, which
  // always has them.
  const bool by_time =
      options.partition && options.partition->kind == qor::check::Partition::Kind::Time;
  fuzz::require(
      by_time == options.timings.has_value() && (!options.timings || !options.timings->empty()),
      "timings, not empty, exactly with a time partition");
  fuzz::require(options.run_tests || options.run_benches, "something is asked to run");
  fuzz::require(options.format == "pretty" || options.format == "terse" ||
                    options.format == "json" || options.format == "junit",
                "the format is one the runner has");
  fuzz::require(options.color <= qor::check::Color::Never &&
                    options.isolation <= qor::check::Isolation::Process &&
                    options.run_ignored <= qor::check::RunIgnored::Only,
                "every enumeration holds one of its values");
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the fuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> storage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; !text.empty() && start <= text.size() && storage.size() < MAX_ARGS;) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    storage.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string_view> args(storage.begin(), storage.end());

  const auto parsed = qor::check::parse_options(args);
  if (!parsed) {
    fuzz::require(!parsed.error().empty(), "a refused command line has a reason");
    fuzz::require(!parsed.error().starts_with("error: "), "the reason comes without the prefix");
    fuzz::require(std::ranges::none_of(parsed.error(),
                                       [](char c) {
                                         const auto byte = static_cast<unsigned char>(c);
                                         return byte < 0x20 || byte == 0x7F;
                                       }),
                  "the reason is one line of text, free of control characters");
    return 0;
  }
  require_runnable(*parsed);
  // A log file would be written wherever the input names, timings read
  // from there: not runs to make.
  if (parsed->logfile || parsed->timings) return 0;
  // Process isolation would fork this fuzzer for the check: the runner is
  // then handed no check at all, which it must run as well. The default
  // mode runs the checks in this process, not a forked worker, so that a
  // run costs no fork.
  std::vector<const char*> argv{"fuzz_options"};
  // (Help is all a run then does, whatever else the line holds.)
  if (!parsed->help && !parsed->in_process && parsed->isolation == qor::check::Isolation::Thread)
    argv.push_back("--force-run-in-process");
  for (const std::string& arg : storage)
    argv.push_back(arg.c_str());
  const auto registry = parsed->isolation == qor::check::Isolation::Process
                            ? std::span<const qor::check::Descriptor>{}
                            : std::span<const qor::check::Descriptor>(REGISTRY);
  const int status = qor::check::run(registry, static_cast<int>(argv.size()), argv.data());
  fuzz::require(status == 0, "accepted options run one passing check to status 0");
  return 0;
}
