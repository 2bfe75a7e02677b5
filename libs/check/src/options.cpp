// Command-line parsing in two passes, as the harness does: a syntax pass
// over the arguments (option names, values, repeats), then the checks of
// the values in a fixed order, so that only one error is ever reported and
// always the same one for the same arguments.
#include "qor/check/options.hpp"
#include "qor/diagnostic/diagnostic.hpp"

#include <array>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace qor::check {
namespace {

struct Spec {
  std::string_view name;  // long name, or the short one when there is none
  char short_name;        // '\0' when there is none
  bool takes_value;
  bool repeatable;
};

// In the order the duplicate check visits them.
enum Id : std::size_t {
  IncludeIgnored,
  Ignored,
  ExcludeShouldPanic,
  Test,
  Bench,
  List,
  Help,
  Nocapture,
  NoCapture,
  TestThreads,
  Skip,
  Quiet,
  Exact,
  ColorOpt,
  FormatOpt,
  ShowOutput,
  Unstable,
  ReportTime,
  Shuffle,
  ShuffleSeed,
  WarnAfter,
  IsolationOpt,
  Timeout,
  Count
};

constexpr std::array<Spec, Count> specs{{
    {"include-ignored", '\0', false, false},
    {"ignored", '\0', false, false},
    {"exclude-should-panic", '\0', false, false},
    {"test", '\0', false, false},
    {"bench", '\0', false, false},
    {"list", '\0', false, false},
    {"help", 'h', false, false},
    {"nocapture", '\0', false, false},
    {"no-capture", '\0', false, false},
    {"test-threads", '\0', true, false},
    {"skip", '\0', true, true},
    {"quiet", 'q', false, false},
    {"exact", '\0', false, false},
    {"color", '\0', true, false},
    {"format", '\0', true, false},
    {"show-output", '\0', false, false},
    {"Z", 'Z', true, false},
    {"report-time", '\0', false, false},
    {"shuffle", '\0', false, false},
    {"shuffle-seed", '\0', true, false},
    {"warn-after", '\0', true, false},
    {"isolation", '\0', true, false},
    {"timeout", '\0', true, false},
}};

struct Matches {
  std::array<std::vector<std::string>, Count> values;  // one entry per occurrence
  std::vector<std::string> free;

  [[nodiscard]] bool has(Id id) const { return !values[id].empty(); }
  [[nodiscard]] const std::string* value(Id id) const {
    return values[id].empty() ? nullptr : &values[id].front();
  }
};

// The user's text as a reason shows it: control characters become \u{XX},
// so that a reason stays one line and cannot drive the terminal.
std::string shown(std::string_view text) {
  std::ostringstream out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      diagnostic::write_brace_escape(out, "\\u", byte);
    } else {
      out << c;
    }
  }
  return std::move(out).str();
}

std::string quoted_name(std::string_view text) { return '\'' + shown(text) + '\''; }

std::optional<Id> find_long(std::string_view name) {
  for (std::size_t i = 0; i < Count; ++i) {
    if (specs[i].short_name != 'Z' && specs[i].name == name) return static_cast<Id>(i);
  }
  return std::nullopt;
}

std::optional<Id> find_short(char name) {
  for (std::size_t i = 0; i < Count; ++i) {
    if (specs[i].short_name == name) return static_cast<Id>(i);
  }
  return std::nullopt;
}

std::expected<Matches, std::string> match(std::span<const std::string_view> args) {
  Matches matches;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      for (std::size_t k = i + 1; k < args.size(); ++k)
        matches.free.emplace_back(args[k]);
      break;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::optional<std::string_view> inline_value;
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const auto id = find_long(name);
      if (!id) return std::unexpected("Unrecognized option: " + quoted_name(name));
      const Spec& spec = specs[*id];
      if (!spec.takes_value) {
        if (inline_value)
          return std::unexpected("Option " + quoted_name(spec.name) + " does not take an argument");
        matches.values[*id].emplace_back();
      } else if (inline_value) {
        matches.values[*id].emplace_back(*inline_value);
      } else if (i + 1 < args.size()) {
        matches.values[*id].emplace_back(args[++i]);
      } else {
        return std::unexpected("Argument to option " + quoted_name(spec.name) + " missing");
      }
      continue;
    }
    if (arg.size() > 1 && arg.front() == '-') {
      // A cluster of short options; one that takes a value takes the rest
      // of the cluster, or the next argument.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const auto id = find_short(arg[j]);
        if (!id) return std::unexpected("Unrecognized option: " + quoted_name(arg.substr(j, 1)));
        if (!specs[*id].takes_value) {
          matches.values[*id].emplace_back();
          continue;
        }
        if (j + 1 < arg.size()) {
          matches.values[*id].emplace_back(arg.substr(j + 1));
        } else if (i + 1 < args.size()) {
          matches.values[*id].emplace_back(args[++i]);
        } else {
          return std::unexpected("Argument to option " + quoted_name(arg.substr(j, 1)) +
                                 " missing");
        }
        break;
      }
      continue;
    }
    matches.free.emplace_back(arg);
  }
  for (std::size_t i = 0; i < Count; ++i) {
    if (!specs[i].repeatable && matches.values[i].size() > 1) {
      return std::unexpected("Option " + quoted_name(specs[i].name) + " given more than once");
    }
  }
  return matches;
}

// An unsigned decimal as the harness reads one: an optional '+', then
// digits only. The error is the reason the harness gives.
std::expected<std::uint64_t, std::string_view> parse_number(std::string_view text,
                                                            std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

// A count or a number of seconds that must not be 0.
std::expected<std::uint64_t, std::string> parse_positive(std::string_view option,
                                                         std::string_view text, std::uint64_t max) {
  const auto number = parse_number(text, max);
  if (!number) {
    return std::unexpected("argument for --" + std::string(option) +
                           " must be a number > 0 (error: " + std::string(number.error()) + ")");
  }
  if (*number == 0)
    return std::unexpected("argument for --" + std::string(option) + " must not be 0");
  return *number;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  auto matched = match(args);
  if (!matched) return std::unexpected(std::move(matched.error()));
  const Matches& m = *matched;

  Options options;
  if (m.has(Help)) {
    options.help = true;
    return options;
  }
  if (const auto* unstable = m.value(Unstable); unstable && *unstable != "unstable-options") {
    return std::unexpected("Unrecognized option to `Z`");
  }
  if (m.has(IncludeIgnored) && m.has(Ignored)) {
    return std::unexpected("the options --include-ignored and --ignored are mutually exclusive");
  }
  options.run_ignored = m.has(Ignored)          ? RunIgnored::Only
                        : m.has(IncludeIgnored) ? RunIgnored::Yes
                                                : RunIgnored::No;
  if (const auto* threads = m.value(TestThreads)) {
    const auto count =
        parse_positive("test-threads", *threads, std::numeric_limits<std::size_t>::max());
    if (!count) return std::unexpected(count.error());
    options.test_threads = static_cast<std::size_t>(*count);
  }
  if (const auto* color = m.value(ColorOpt)) {
    if (*color == "auto")
      options.color = Color::Auto;
    else if (*color == "always")
      options.color = Color::Always;
    else if (*color == "never")
      options.color = Color::Never;
    else
      return std::unexpected("argument for --color must be auto, always, or never (was " +
                             shown(*color) + ")");
  }
  if (const auto* format = m.value(FormatOpt)) {
    if (*format == "pretty")
      options.format = Format::Pretty;
    else if (*format == "terse")
      options.format = Format::Terse;
    else if (*format == "json")
      options.format = Format::Json;
    else if (*format == "junit")
      options.format = Format::Junit;
    else
      return std::unexpected("argument for --format must be pretty, terse, json or junit (was " +
                             shown(*format) + ")");
  } else if (m.has(Quiet)) {
    options.format = Format::Terse;
  }
  if (const auto* seed = m.value(ShuffleSeed)) {
    const auto number = parse_number(*seed, std::numeric_limits<std::uint64_t>::max());
    if (!number) {
      return std::unexpected("argument for --shuffle-seed must be a number (error: " +
                             std::string(number.error()) + ")");
    }
    options.shuffle_seed = *number;
  }
  if (const auto* seconds = m.value(WarnAfter)) {
    const auto number =
        parse_positive("warn-after", *seconds, std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::unexpected(number.error());
    options.warn_after = *number;
  }
  if (const auto* isolation = m.value(IsolationOpt)) {
    if (*isolation == "thread")
      options.isolation = Isolation::Thread;
    else if (*isolation == "process")
      options.isolation = Isolation::Process;
    else
      return std::unexpected("argument for --isolation must be thread or process (was " +
                             shown(*isolation) + ")");
  }
  if (const auto* seconds = m.value(Timeout)) {
    const auto number =
        parse_positive("timeout", *seconds, std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::unexpected(number.error());
    if (options.isolation != Isolation::Process) {
      return std::unexpected("the option --timeout requires --isolation process");
    }
    options.timeout = *number;
  }

  options.list = m.has(List);
  options.filters = m.free;
  options.skip = m.values[Skip];
  options.exact = m.has(Exact);
  options.exclude_expected_failures = m.has(ExcludeShouldPanic);
  options.run_benches = m.has(Bench);
  options.run_tests = !m.has(Bench) || m.has(Test);
  options.nocapture = m.has(Nocapture) || m.has(NoCapture);
  options.show_output = m.has(ShowOutput);
  options.report_time = m.has(ReportTime);
  options.shuffle = m.has(Shuffle) || options.shuffle_seed.has_value();
  return options;
}

std::string usage(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
  text += R"(Options:
        --include-ignored
                        Run ignored and not ignored checks
        --ignored       Run only ignored checks
        --exclude-should-panic
                        Excludes checks marked as expected failures
        --test          Run checks and not benchmarks
        --bench         Run benchmarks instead of checks
        --list          List all checks and benchmarks
    -h, --help          Display this message
        --nocapture, --no-capture
                        don't capture the output of each check, allow
                        printing directly
        --test-threads n_threads
                        Number of threads used for running checks in parallel
        --skip FILTER   Skip checks whose names contain FILTER (this flag can
                        be used multiple times)
    -q, --quiet         Display one character per check instead of one line.
                        Alias to --format=terse
        --exact         Exactly match filters rather than by substring
        --color auto|always|never
                        Configure coloring of output:
                        auto = colorize if stdout is a tty (default);
                        always = always colorize output;
                        never = never colorize output;
        --format pretty|terse|json|junit
                        Configure formatting of output:
                        pretty = Print verbose output;
                        terse = Display one character per check;
                        json = Output a json document;
                        junit = Output a JUnit document
        --show-output   Show captured output of successful checks
    -Z unstable-options Accepted for compatibility; changes nothing
        --report-time   Show execution time of each check.
        --shuffle       Run checks in random order
        --shuffle-seed SEED
                        Run checks in random order; seed the random number
                        generator with SEED
        --warn-after SECONDS
                        Report a check still running after SECONDS (default
                        60)
        --isolation thread|process
                        Run each check on a worker thread (default) or in a
                        child process of its own, so that a crash fails only
                        that check
        --timeout SECONDS
                        With --isolation process, end a check's process after
                        SECONDS and fail the check

The FILTER string is tested against the name of all checks, and only those
checks whose names contain the filter are run. Multiple filter strings may
be passed, which will run all checks matching any of the filters.

By default, all checks are run in parallel. This can be altered with the
--test-threads flag when running checks (set it to 1).

By default, the checks are run in alphabetical order. Use --shuffle to run
the checks in random order. Pass the printed "shuffle seed" to
--shuffle-seed to run the checks in the same order again.

The output of every check is captured by default. This can be overridden
with the --nocapture flag.
)";
  return text;
}

}  // namespace qor::check
