// Command-line parsing in two passes, as the harness does: a syntax pass
// over the arguments (option names, values, repeats), then the checks of
// the values in a fixed order, so that only one error is ever reported and
// always the same one for the same arguments. Every option is one row of
// OPTIONS: its names, whether it takes a value, its usage line, what it
// does to Options and which environment variables it brings with it.
#include "qor/check/options.hpp"
#include "printable.hpp"
#include "qor/diagnostic/diagnostic.hpp"
#include "report.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qor::check {
namespace {

using Result = std::expected<void, std::string>;

// One value a choice option takes.
struct Choice {
  std::string_view name{};
  std::uint8_t value = 0;   // the enumerator it stands for
  std::string_view help{};  // its line in the usage text, if it has one
};

template <typename Enum>
constexpr Choice choice(std::string_view name, Enum value, std::string_view help = {}) {
  return {name, std::to_underlying(value), help};
}

// The values a choice option takes: the parse, the usage text ("a|b|c")
// and the refusal ("a, b, or c") are all read from the list.
struct ChoiceList {
  std::span<const Choice> choices{};
  // Or, for a list known only at run time, the function that gives it.
  std::span<const Choice> (*list)() = nullptr;
  [[nodiscard]] std::span<const Choice> all() const { return list != nullptr ? list() : choices; }
  bool serial_comma = false;  // "a, b, or c" rather than "a, b or c"
  std::string_view suffix{};  // written after each name: ":M/N" for --partition
};

constexpr std::array COLOR_CHOICES{
    choice("auto", Color::Auto, "colorize if stdout is a tty (default);"),
    choice("always", Color::Always, "always colorize output;"),
    choice("never", Color::Never, "never colorize output;"),
};
constexpr ChoiceList COLORS{.choices = COLOR_CHOICES, .serial_comma = true};

constexpr std::array STATUS_LINE_CHOICES{
    choice("auto", StatusLine::Auto, "where it can be erased, and CI is unset (default);"),
    choice("always", StatusLine::Always, "on any terminal, whatever TERM and CI say;"),
    choice("never", StatusLine::Never, "never;"),
};
constexpr ChoiceList STATUS_LINES{.choices = STATUS_LINE_CHOICES};

// The report formats' choices come from their registry: the position of a
// format there is its value.
std::span<const Choice> format_choices() {
  static const std::vector<Choice> choices = [] {
    std::vector<Choice> list;
    for (const detail::ReporterEntry& entry : detail::reporters())
      list.push_back({entry.name, static_cast<std::uint8_t>(list.size()), entry.help});
    return list;
  }();
  return choices;
}
constexpr ChoiceList FORMATS{.list = format_choices};

constexpr std::array ISOLATION_CHOICES{
    choice("thread", Isolation::Thread),
    choice("process", Isolation::Process),
};
constexpr ChoiceList ISOLATIONS{.choices = ISOLATION_CHOICES};

constexpr std::array PARTITION_CHOICES{
    choice("count", Partition::Kind::Count),
    choice("hash", Partition::Kind::Hash),
    choice("time", Partition::Kind::Time),
};
constexpr ChoiceList PARTITIONS{.choices = PARTITION_CHOICES, .suffix = ":M/N"};

// The one value -Z accepts.
constexpr std::string_view UNSTABLE_OPTIONS = "unstable-options";

// Which pass of the value checks reads a row.
enum class Pass : std::uint8_t {
  // Before every other row: --help ends the reading there, and the harness
  // settles -Z before it looks at any other value.
  Early,
  // Next, with the variables they bring: the harness reads the time limits
  // and the shuffle before its other options.
  First,
  Rest,
};

enum class Arity : std::uint8_t {
  Flag,      // takes no value
  Value,     // takes one value, and may be given once
  Repeated,  // takes one value per occurrence, and may be given again
};

class Given;

// What an option does once the syntax pass has accepted the command line:
// sets its fields of Options, or returns the reason its value is refused.
using Apply = Result (*)(const Given& given, Options& options);

struct OptionInfo {
  std::string_view long_name{};  // empty when there is only the short one
  char short_name = '\0';        // '\0' when there is none
  Arity arity = Arity::Flag;
  // The value in the usage text; a choice option's is its list.
  std::string_view value_name{};
  const ChoiceList* choices = nullptr;
  // The usage text's description, lines separated by '\n'; "{default}"
  // stands for what `default_text` renders of the default value.
  std::string_view help{};
  std::string (*default_text)() = nullptr;
  // Another spelling of the row above, on that row's usage line.
  bool alias = false;
  Pass pass = Pass::Rest;
  Apply apply = nullptr;
  // Reads the environment variables of the row, in the row's turn, whether
  // the option was given or not (after its `apply` when it was).
  Apply environment = nullptr;

  // The name reasons quote: the long one, or the short one alone.
  [[nodiscard]] constexpr std::string_view name() const {
    return long_name.empty() ? std::string_view(&short_name, 1) : long_name;
  }
};

struct Matches;

// One row's occurrences on the command line, as its Apply sees them.
class Given {
 public:
  Given(const OptionInfo& row, std::span<const std::string> values, const Matches& matches,
        std::span<const Variable> environment)
      : row_(row), values_(values), matches_(matches), environment_(environment) {}

  [[nodiscard]] const OptionInfo& row() const { return row_; }
  // One entry per occurrence; empty strings for a flag.
  [[nodiscard]] std::span<const std::string> values() const { return values_; }
  [[nodiscard]] const std::string& value() const { return values_.front(); }
  // Whether the option with long name `name` was given too.
  [[nodiscard]] bool also(std::string_view name) const;
  // Whether -Z unstable-options was given (its value is checked by then).
  [[nodiscard]] bool unstable() const;
  // The variable `name` as the harness reads it; see variable().
  [[nodiscard]] std::optional<std::string_view> variable(std::string_view name) const;
  // "argument for --NAME " followed by `what`.
  [[nodiscard]] std::string refusal(std::string_view what) const {
    return "argument for --" + std::string(row_.name()) + " " + std::string(what);
  }

 private:
  const OptionInfo& row_;
  std::span<const std::string> values_;
  const Matches& matches_;
  std::span<const Variable> environment_;
};

using detail::printable;

// The value of `name` in `environment` as the harness reads it: none when
// the variable is unset or its value is not UTF-8 (Rust's env::var refuses
// such a value, and the harness then takes the variable for unset).
std::optional<std::string_view> variable(std::span<const Variable> environment,
                                         std::string_view name) {
  for (const Variable& v : environment) {
    if (v.name != name) continue;
    for (std::size_t i = 0; i < v.value.size();) {
      const std::size_t length = diagnostic::utf8_sequence_length(v.value, i);
      if (length == 0) return std::nullopt;
      i += length;
    }
    return v.value;
  }
  return std::nullopt;
}

// The value between backticks, as the harness quotes a bad variable.
std::string ticked(std::string_view value) { return '`' + printable(value) + '`'; }

std::string quoted_name(std::string_view text) { return '\'' + printable(text) + '\''; }

// The names of a list joined by `separator`: "auto|always|never".
std::string joined(const ChoiceList& list, std::string_view separator) {
  std::string text;
  for (const Choice& c : list.all()) {
    if (!text.empty()) text += separator;
    text += std::string(c.name) + std::string(list.suffix);
  }
  return text;
}

// The names of a list as a refusal spells them: "auto, always, or never".
std::string alternatives(const ChoiceList& list) {
  std::string text;
  const std::span<const Choice> choices = list.all();
  const std::size_t last = choices.size() - 1;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i == last && i > 0) {
      text += (list.serial_comma && i > 1) ? ", or " : " or ";
    } else if (i > 0) {
      text += ", ";
    }
    text += std::string(choices[i].name) + std::string(list.suffix);
  }
  return text;
}

template <typename Field, typename Value>
Result into(std::expected<Value, std::string> parsed, Field& field) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  field = std::move(*parsed);
  return {};
}

// Digits only, at most `max`. The error is the reason the harness gives.
std::expected<std::uint64_t, std::string_view> parse_digits(std::string_view text,
                                                            std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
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

// An unsigned decimal as the harness reads one: an optional '+', then
// digits only.
std::expected<std::uint64_t, std::string_view> parse_number(std::string_view text,
                                                            std::uint64_t max) {
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, max);
}

// A number of the option's value: a count, a seed, a number of bytes.
std::expected<std::uint64_t, std::string> number(const Given& given, std::uint64_t max) {
  const auto parsed = parse_number(given.value(), max);
  if (!parsed) {
    return std::unexpected(
        given.refusal("must be a number (error: " + std::string(parsed.error()) + ")"));
  }
  return *parsed;
}

// A count or a number of seconds that must not be 0.
std::expected<std::uint64_t, std::string> positive(const Given& given, std::uint64_t max) {
  const auto parsed = parse_number(given.value(), max);
  if (!parsed) {
    return std::unexpected(
        given.refusal("must be a number > 0 (error: " + std::string(parsed.error()) + ")"));
  }
  if (*parsed == 0) return std::unexpected(given.refusal("must not be 0"));
  return *parsed;
}

// The choice of the row's list the value names, or the reason it names none.
template <typename Enum>
std::expected<Enum, std::string> choose(const Given& given, std::string_view value) {
  const ChoiceList& list = *given.row().choices;
  for (const Choice& c : list.all()) {
    if (c.name == value) return static_cast<Enum>(c.value);
  }
  return std::unexpected(
      given.refusal("must be " + alternatives(list) + " (was " + printable(given.value()) + ")"));
}

// The Apply of a flag that sets one field.
template <bool Options::*Field>
Result set(const Given& /*given*/, Options& options) {
  options.*Field = true;
  return {};
}

constexpr std::uint64_t SIZE_MAX_VALUE = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t SECONDS_MAX = std::numeric_limits<std::uint32_t>::max();

// KIND:M/N, with 1 <= M <= N.
std::expected<Partition, std::string> partition(const Given& given) {
  const std::string_view text = given.value();
  const auto colon = text.find(':');
  const auto slash = text.find('/');
  auto kind = choose<Partition::Kind>(given, text.substr(0, colon));
  if (kind && colon != std::string_view::npos && slash != std::string_view::npos && slash > colon) {
    const auto index = parse_digits(text.substr(colon + 1, slash - colon - 1), SIZE_MAX_VALUE);
    const auto count = parse_digits(text.substr(slash + 1), SIZE_MAX_VALUE);
    if (index && count && *index >= 1 && *index <= *count) {
      return Partition{.kind = *kind, .index = *index, .count = *count};
    }
  }
  return std::unexpected(given.refusal("must be " + alternatives(*given.row().choices) +
                                       " with 1 <= M <= N (was " + printable(text) + ")"));
}

// A variable of time limits, "WARN,CRITICAL" in milliseconds; the error is
// the harness's reason.
std::expected<TimeLimits, std::string> time_limits(std::string_view name, std::string_view value) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected("Duration variable " + std::string(name) +
                           " expected to have 2 numbers separated by comma, but got " +
                           printable(value));
  }
  const auto milliseconds =
      [&](std::string_view text) -> std::expected<std::uint64_t, std::string> {
    if (const auto parsed = parse_number(text, std::numeric_limits<std::uint64_t>::max())) {
      return *parsed;
    }
    return std::unexpected("Duration value in variable " + std::string(name) +
                           " is expected to be a number, but got " + printable(text));
  };
  const auto warn = milliseconds(value.substr(0, comma));
  if (!warn) return std::unexpected(warn.error());
  const auto critical = milliseconds(value.substr(comma + 1));
  if (!critical) return std::unexpected(critical.error());
  if (*warn > *critical) {
    // The harness names neither the variable nor its value here.
    return std::unexpected(
        "Test execution warn time should be less or equal to the critical time (" +
        std::string(name) + " is " + ticked(value) + ")");
  }
  return TimeLimits{.warn_ms = *warn, .critical_ms = *critical};
}

// The kinds of checks the harness has limits for; the runner's checks are
// all unit checks, but a bad value of any of them is refused, as there.
constexpr std::string_view UNIT_TIME = "RUST_TEST_TIME_UNIT";
constexpr std::array OTHER_TIMES{std::string_view("RUST_TEST_TIME_INTEGRATION"),
                                 std::string_view("RUST_TEST_TIME_DOCTEST")};

// With --report-time or --ensure-time, the limits of every kind of check.
Result read_time_limits(const Given& given, Options& o) {
  if (!o.report_time && !o.ensure_time) return {};
  if (const auto value = given.variable(UNIT_TIME)) {
    if (auto read = into(time_limits(UNIT_TIME, *value), o.time_limits); !read) return read;
  }
  for (const std::string_view name : OTHER_TIMES) {
    if (const auto value = given.variable(name)) {
      if (const auto limits = time_limits(name, *value); !limits) {
        return std::unexpected(limits.error());
      }
    }
  }
  return {};
}

// The timings file a build system can name for every run that partitions
// by time; a run without a time partition leaves it unread.
constexpr std::string_view TIMINGS_VARIABLE = "QOR_CHECK_TIMINGS";

// A time partition takes its timings from --timings or, without it, from
// the variable; they come with a time partition only, which shards of the
// build system's variables become when no --partition is given.
Result read_timings_rule(const Given& given, Options& o) {
  const auto total = given.variable("TEST_TOTAL_SHARDS");
  const bool by_time =
      o.partition ? o.partition->kind == Partition::Kind::Time : total && !total->empty();
  if (!given.values().empty()) {
    if (!by_time) {
      return std::unexpected(
          "the option --timings requires --partition time:M/N, or shards from "
          "TEST_TOTAL_SHARDS without a --partition");
    }
    if (o.timings->empty()) return std::unexpected(given.refusal("must not be empty"));
  } else if (by_time) {
    if (const auto file = given.variable(TIMINGS_VARIABLE); file && !file->empty())
      o.timings = std::string(*file);
  }
  if (o.partition && o.partition->kind == Partition::Kind::Time && !o.timings) {
    return std::unexpected("the option --partition time:M/N requires --timings FILE or " +
                           std::string(TIMINGS_VARIABLE));
  }
  return {};
}

// Any value but "0" of a switch variable turns its switch on; an option
// can only turn it on, never off.
bool switched_on(const std::optional<std::string_view>& value) { return value && *value != "0"; }

// Every option, in the order the harness declares them: the syntax pass
// reports a repeated option in this order, and the rows apply in it (after
// the rows of an earlier pass), so a row may read what the rows above it
// set: --format overrides --quiet, --ignored sees --include-ignored,
// --timeout sees --isolation, the time limits see --report-time and
// --ensure-time. The filters are set before any row applies.
constexpr std::array OPTIONS{
    OptionInfo{.long_name = "include-ignored",
               .help = "Run ignored and not ignored checks",
               .apply = [](const Given&, Options& o) -> Result {
                 o.run_ignored = RunIgnored::Yes;
                 return {};
               }},
    OptionInfo{.long_name = "ignored",
               .help = "Run only ignored checks",
               .apply = [](const Given&, Options& o) -> Result {
                 if (o.run_ignored == RunIgnored::Yes) {
                   return std::unexpected(
                       "the options --include-ignored and --ignored are mutually exclusive");
                 }
                 o.run_ignored = RunIgnored::Only;
                 return {};
               }},
    OptionInfo{.long_name = "exclude-should-panic",
               .help = "Excludes checks marked as expected failures",
               .apply = set<&Options::exclude_expected_failures>},
    OptionInfo{.long_name = "test",
               .help = "Run checks and not benchmarks",
               .apply = set<&Options::run_tests>},
    OptionInfo{.long_name = "bench",
               .help = "Run benchmarks instead of checks",
               .apply = [](const Given& given, Options& o) -> Result {
                 o.run_benches = true;
                 o.run_tests = given.also("test");
                 return {};
               }},
    OptionInfo{.long_name = "list",
               .help = "List all checks and benchmarks",
               .apply = set<&Options::list>},
    OptionInfo{.long_name = "help",
               .short_name = 'h',
               .help = "Display this message",
               .pass = Pass::Early,
               .apply = set<&Options::help>},
    OptionInfo{.long_name = "logfile",
               .arity = Arity::Value,
               .value_name = "PATH",
               .help = "Write logs to the specified file (deprecated)",
               .apply = [](const Given& given, Options& o) -> Result {
                 o.logfile = given.value();
                 return {};
               }},
    OptionInfo{.long_name = "nocapture",
               .help = "don't capture the output of each check, allow\n"
                       "printing directly",
               .apply = set<&Options::nocapture>},
    OptionInfo{.long_name = "no-capture", .alias = true, .apply = set<&Options::nocapture>},
    OptionInfo{.long_name = "test-threads",
               .arity = Arity::Value,
               .value_name = "n_threads",
               .help = "Number of threads used for running checks in parallel",
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(positive(given, SIZE_MAX_VALUE), o.test_threads);
               }},
    OptionInfo{.long_name = "skip",
               .arity = Arity::Repeated,
               .value_name = "FILTER",
               .help = "Skip checks whose names contain FILTER (this flag can\n"
                       "be used multiple times)",
               .apply = [](const Given& given, Options& o) -> Result {
                 o.skip.assign(given.values().begin(), given.values().end());
                 return {};
               }},
    OptionInfo{.long_name = "quiet",
               .short_name = 'q',
               .help = "Display one character per check instead of one line.\n"
                       "Alias to --format=terse",
               .apply = [](const Given&, Options& o) -> Result {
                 o.format = "terse";
                 return {};
               }},
    OptionInfo{.long_name = "exact",
               .help = "Exactly match filters rather than by substring",
               .apply = set<&Options::exact>},
    OptionInfo{.long_name = "color",
               .arity = Arity::Value,
               .choices = &COLORS,
               .help = "Configure coloring of output:",
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(choose<Color>(given, given.value()), o.color);
               }},
    OptionInfo{.long_name = "status-line",
               .arity = Arity::Value,
               .choices = &STATUS_LINES,
               .help = "Keep a line of progress (done, failed, running,\n"
                       "elapsed) under a pretty or terse report on a terminal\n"
                       "(none with --nocapture or --force-run-in-process):",
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(choose<StatusLine>(given, given.value()), o.status_line);
               },
               // A CI server's log keeps every drawing of the line: set to
               // anything, even empty, CI turns auto off.
               .environment = [](const Given& given, Options& o) -> Result {
                 if (o.status_line == StatusLine::Auto && given.variable("CI"))
                   o.status_line = StatusLine::Never;
                 return {};
               }},
    OptionInfo{.long_name = "format",
               .arity = Arity::Value,
               .choices = &FORMATS,
               .help = "Configure formatting of output:",
               .apply = [](const Given& given, Options& o) -> Result {
                 const auto format = choose<std::uint8_t>(given, given.value());
                 if (!format) return std::unexpected(format.error());
                 o.format = std::string(detail::reporters()[*format].name);
                 return {};
               }},
    OptionInfo{.long_name = "show-output",
               .help = "Show captured output of successful checks",
               .apply = set<&Options::show_output>},
    OptionInfo{.short_name = 'Z',
               .arity = Arity::Value,
               .value_name = UNSTABLE_OPTIONS,
               .help = "Accepted for compatibility; lets RUST_TEST_SHUFFLE and\n"
                       "RUST_TEST_SHUFFLE_SEED shuffle the checks",
               .pass = Pass::Early,
               .apply = [](const Given& given, Options&) -> Result {
                 if (given.value() != UNSTABLE_OPTIONS) {
                   return std::unexpected("Unrecognized option to `Z`");
                 }
                 return {};
               }},
    OptionInfo{.long_name = "report-time",
               .help = "Show execution time of each check. A time from the\n"
                       "warn time on is yellow, from the critical time on red:\n"
                       "RUST_TEST_TIME_UNIT=WARN,CRITICAL in milliseconds\n"
                       "(default {default})",
               .default_text =
                   [] {
                     const TimeLimits limits;
                     return std::to_string(limits.warn_ms) + "," +
                            std::to_string(limits.critical_ms);
                   },
               .pass = Pass::First,
               .apply = set<&Options::report_time>},
    OptionInfo{.long_name = "ensure-time",
               .help = "Fail a check that passes but runs for its critical\n"
                       "time (see --report-time) or longer",
               .pass = Pass::First,
               .apply = [](const Given&, Options& o) -> Result {
                 o.ensure_time = true;
                 o.report_time = true;
                 return {};
               },
               .environment = read_time_limits},
    OptionInfo{.long_name = "shuffle",
               .help = "Run checks in random order",
               .pass = Pass::First,
               .apply = set<&Options::shuffle>,
               .environment = [](const Given& given, Options& o) -> Result {
                 if (!o.shuffle && given.unstable())
                   o.shuffle = switched_on(given.variable("RUST_TEST_SHUFFLE"));
                 return {};
               }},
    OptionInfo{.long_name = "shuffle-seed",
               .arity = Arity::Value,
               .value_name = "SEED",
               .help = "Run checks in random order; seed the random number\n"
                       "generator with SEED",
               .pass = Pass::First,
               .apply = [](const Given& given, Options& o) -> Result {
                 o.shuffle = true;
                 return into(number(given, std::numeric_limits<std::uint64_t>::max()),
                             o.shuffle_seed);
               },
               .environment = [](const Given& given, Options& o) -> Result {
                 constexpr std::string_view name = "RUST_TEST_SHUFFLE_SEED";
                 const auto value = given.variable(name);
                 if (o.shuffle_seed || !given.unstable() || !value) return {};
                 const auto seed = parse_number(*value, std::numeric_limits<std::uint64_t>::max());
                 if (!seed) {
                   return std::unexpected(std::string(name) + " is " + ticked(*value) +
                                          ", should be a number.");
                 }
                 o.shuffle = true;
                 o.shuffle_seed = *seed;
                 return {};
               }},
    OptionInfo{.long_name = "warn-after",
               .arity = Arity::Value,
               .value_name = "SECONDS",
               .help = "Report a check still running after SECONDS (default\n"
                       "{default})",
               .default_text = [] { return std::to_string(Options{}.warn_after); },
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(positive(given, SECONDS_MAX), o.warn_after);
               }},
    OptionInfo{.long_name = "isolation",
               .arity = Arity::Value,
               .choices = &ISOLATIONS,
               .help = "Run each check on a worker thread (default) or in a\n"
                       "child process of its own, so that a crash fails only\n"
                       "that check",
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(choose<Isolation>(given, given.value()), o.isolation);
               }},
    OptionInfo{.long_name = "timeout",
               .arity = Arity::Value,
               .value_name = "SECONDS",
               .help = "With --isolation process, end a check's process after\n"
                       "SECONDS and fail the check",
               .apply = [](const Given& given, Options& o) -> Result {
                 auto seconds = positive(given, SECONDS_MAX);
                 if (seconds && o.isolation != Isolation::Process) {
                   return std::unexpected("the option --timeout requires --isolation process");
                 }
                 return into(std::move(seconds), o.timeout);
               }},
    OptionInfo{.long_name = "output-limit",
               .arity = Arity::Value,
               .value_name = "BYTES",
               .help = "Keep at most BYTES of a check's output, its first and\n"
                       "last half (default {default}; 0 keeps all)",
               .default_text = [] { return std::to_string(Options{}.output_limit); },
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(number(given, SIZE_MAX_VALUE), o.output_limit);
               }},
    OptionInfo{.long_name = "partition",
               .arity = Arity::Value,
               .choices = &PARTITIONS,
               .help = "Run only the M-th of N partitions of the selected\n"
                       "checks: every N-th from the M-th, those whose name\n"
                       "hashes to bucket M, or the M-th of N parts of about\n"
                       "equal time by the --timings of an earlier run",
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(partition(given), o.partition);
               }},
    OptionInfo{.long_name = "timings",
               .arity = Arity::Value,
               .value_name = "FILE",
               .help = "With --partition time:M/N, or shards of\n"
                       "TEST_TOTAL_SHARDS: the times of an earlier run, its\n"
                       "report with --format json --report-time (default:\n"
                       "QOR_CHECK_TIMINGS=FILE)",
               .apply = [](const Given& given, Options& o) -> Result {
                 o.timings = given.value();
                 return {};
               },
               .environment = read_timings_rule},
    OptionInfo{.long_name = "fail-fast",
               .help = "Start no check after the first failure",
               .apply = set<&Options::fail_fast>},
    OptionInfo{.long_name = "retries",
               .arity = Arity::Value,
               .value_name = "N",
               .help = "Run a failed check up to N more times; one that\n"
                       "passes is reported flaky",
               .apply = [](const Given& given, Options& o) -> Result {
                 return into(number(given, SIZE_MAX_VALUE), o.retries);
               }},
    OptionInfo{.long_name = "force-run-in-process",
               .help = "Run the checks in this process rather than in a worker\n"
                       "process (for a debugger); a crash then ends the run",
               .apply = set<&Options::in_process>},
};

struct Matches {
  std::array<std::vector<std::string>, OPTIONS.size()> values;  // one entry per occurrence
  std::vector<std::string> free;
};

bool Given::also(std::string_view name) const {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].long_name == name) return !matches_.values[i].empty();
  }
  return false;
}

bool Given::unstable() const {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].short_name == 'Z') return !matches_.values[i].empty();
  }
  return false;
}

std::optional<std::string_view> Given::variable(std::string_view name) const {
  return qor::check::variable(environment_, name);
}

std::optional<std::size_t> find_long(std::string_view name) {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (!OPTIONS[i].long_name.empty() && OPTIONS[i].long_name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_short(char name) {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].short_name == name) return i;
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
      const OptionInfo& row = OPTIONS[*id];
      if (row.arity == Arity::Flag) {
        if (inline_value)
          return std::unexpected("Option " + quoted_name(row.name()) +
                                 " does not take an argument");
        matches.values[*id].emplace_back();
      } else if (inline_value) {
        matches.values[*id].emplace_back(*inline_value);
      } else if (i + 1 < args.size()) {
        matches.values[*id].emplace_back(args[++i]);
      } else {
        return std::unexpected("Argument to option " + quoted_name(row.name()) + " missing");
      }
      continue;
    }
    if (arg.size() > 1 && arg.front() == '-') {
      // A cluster of short options; one that takes a value takes the rest
      // of the cluster, or the next argument.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const auto id = find_short(arg[j]);
        if (!id) return std::unexpected("Unrecognized option: " + quoted_name(arg.substr(j, 1)));
        if (OPTIONS[*id].arity == Arity::Flag) {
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
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].arity != Arity::Repeated && matches.values[i].size() > 1) {
      return std::unexpected("Option " + quoted_name(OPTIONS[i].name()) + " given more than once");
    }
  }
  return matches;
}

// Applies the rows of `pass`: each one given, then each one's variables.
Result apply(const Matches& matches, std::span<const Variable> environment, Pass pass,
             Options& options) {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    const OptionInfo& row = OPTIONS[i];
    if (row.pass != pass) continue;
    const Given given(row, matches.values[i], matches, environment);
    if (!matches.values[i].empty()) {
      if (auto applied = row.apply(given, options); !applied) return applied;
      if (options.help) return {};
    }
    if (row.environment != nullptr) {
      if (auto read = row.environment(given, options); !read) return read;
    }
  }
  return {};
}

// The column a usage line's description starts in.
constexpr std::size_t HELP_COLUMN = 24;

void append_help_line(std::string& text, std::string_view line) {
  text += '\n';
  text.append(HELP_COLUMN, ' ');
  text += line;
}

void append_usage(std::string& text, std::size_t index) {
  const OptionInfo& row = OPTIONS[index];
  const std::size_t start = text.size();
  text += "    ";
  if (row.short_name != '\0') text += std::string{'-', row.short_name};
  if (!row.long_name.empty()) {
    text += row.short_name != '\0' ? ", --" : "    --";
    text += row.long_name;
  }
  if (row.choices != nullptr) {
    text += ' ' + joined(*row.choices, "|");
  } else if (!row.value_name.empty()) {
    text += ' ';
    text += row.value_name;
  }
  for (std::size_t k = index + 1; k < OPTIONS.size() && OPTIONS[k].alias; ++k)
    text += ", --" + std::string(OPTIONS[k].long_name);

  // The first line of the description follows on the same line when the
  // names leave room for it, else on a line of its own.
  std::string described(row.help);
  if (row.default_text != nullptr) {
    constexpr std::string_view mark = "{default}";
    described.replace(described.find(mark), mark.size(), row.default_text());
  }
  std::string_view help = described;
  const std::size_t eol = help.find('\n');
  const std::string_view first = help.substr(0, eol);
  if (text.size() - start < HELP_COLUMN) {
    text.append(HELP_COLUMN - (text.size() - start), ' ');
    text += first;
  } else {
    append_help_line(text, first);
  }
  help = eol == std::string_view::npos ? std::string_view{} : help.substr(eol + 1);
  while (!help.empty()) {
    const std::size_t next = help.find('\n');
    append_help_line(text, help.substr(0, next));
    help = next == std::string_view::npos ? std::string_view{} : help.substr(next + 1);
  }
  if (row.choices != nullptr) {
    for (const Choice& c : row.choices->all()) {
      if (!c.help.empty())
        append_help_line(text, std::string(c.name) + " = " + std::string(c.help));
    }
  }
  text += '\n';
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::span<const Variable> environment) {
  auto matched = match(args);
  if (!matched) return std::unexpected(std::move(matched.error()));

  Options options;
  if (auto early = apply(*matched, environment, Pass::Early, options); !early)
    return std::unexpected(early.error());
  if (options.help) {
    Options help;
    help.help = true;
    return help;
  }
  options.filters = matched->free;
  for (const Pass pass : {Pass::First, Pass::Rest}) {
    if (auto read = apply(*matched, environment, pass, options); !read)
      return std::unexpected(read.error());
  }
  if (!options.nocapture)
    options.nocapture = switched_on(variable(environment, "RUST_TEST_NOCAPTURE"));
  return options;
}

std::expected<void, std::string> read_run_variables(Options& options,
                                                    std::span<const Variable> environment) {
  constexpr std::string_view name = "RUST_TEST_THREADS";
  const auto value = variable(environment, name);
  if (options.list || options.test_threads || !value) return {};
  const auto threads = parse_number(*value, SIZE_MAX_VALUE);
  if (!threads || *threads == 0) {
    return std::unexpected(std::string(name) + " is " + ticked(*value) +
                           ", should be a positive integer.");
  }
  options.test_threads = *threads;
  return {};
}

std::string usage(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
  text += "Options:\n";
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (!OPTIONS[i].alias) append_usage(text, i);
  }
  text += R"(
The FILTER string is tested against the name of all checks, and only those
checks whose names contain the filter are run. Multiple filter strings may
be passed, which will run all checks matching any of the filters.

By default, all checks are run in parallel. This can be altered with the
--test-threads flag or the RUST_TEST_THREADS environment variable when
running checks (set it to 1).

By default, the checks are run in alphabetical order. Use --shuffle to run
the checks in random order. Pass the printed "shuffle seed" to
--shuffle-seed to run the checks in the same order again.

The output of every check is captured by default. This can be overridden
with the --nocapture flag or by setting RUST_TEST_NOCAPTURE to a value
other than "0".
)";
  return text;
}

}  // namespace qor::check
