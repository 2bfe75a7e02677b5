// The rows of the command line: every option the runner takes, the values
// of its choice options, and the environment variables each brings with it,
// with what each does to Options. options.cpp reads the command line and
// writes --help from them; nothing else here knows the syntax.
#include "option_table.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "option_values.hpp"
#include "report.hpp"

namespace qor::check::detail {
namespace {

// choice() stores each enumerator as its underlying number, and choose<Color> in the --color row
// gives it back. The number is list-initialized into a std::uint8_t, so an enum with a wider
// underlying type does not compile in such a table.
constexpr std::array COLOR_CHOICES{
    choice("auto", Color::Auto, "colorize if stdout is a tty (default);"),
    choice("always", Color::Always, "always colorize output;"),
    choice("never", Color::Never, "never colorize output;"),
};
// The names join as "auto, always, or never" in a refusal; the lists without serial_comma leave
// out the last comma.
constexpr ChoiceList COLORS{.choices = COLOR_CHOICES, .serial_comma = true};

constexpr std::array STATUS_LINE_CHOICES{
    choice("auto", StatusLine::Auto, "where it can be erased, and CI is unset (default);"),
    choice("always", StatusLine::Always, "on any terminal, whatever TERM and CI say;"),
    choice("never", StatusLine::Never, "never;"),
};
// The list holds a span of the array above and not a copy, which works because a constexpr array
// at namespace scope lives as long as the program.
constexpr ChoiceList STATUS_LINES{.choices = STATUS_LINE_CHOICES};

// The report formats' choices come from their registry: the position of a
// format there is its value.
std::span<const Choice> format_choices() {
  // Built once, at the first call, and kept: the spans handed out point into this vector, so a
  // local one would leave them dangling. The choices hold views of the names and help lines, so
  // the registry's text has to outlive the list as well.
  static const std::vector<Choice> CHOICES = [] {
    std::vector<Choice> list;
    // The size before the push is the entry's position: the first format gets 0, the second 1. The
    // --format row uses that number as an index into reporters(), so no entry may be skipped or
    // reordered here. A std::uint8_t holds positions up to 255.
    for (const detail::ReporterEntry& entry : detail::reporters())
      list.push_back({entry.name, static_cast<std::uint8_t>(list.size()), entry.help});
    return list;
  }();
  return CHOICES;
}
// Gives the function instead of a span, as the registry is read at run time and this list is a
// constant. ChoiceList::all() takes `list` over `choices` when it is set.
constexpr ChoiceList FORMATS{.list = format_choices};

// These have no help lines of their own; the help of the --isolation row describes both.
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
// With the suffix after each name the usage reads count:M/N|hash:M/N|time:M/N. A value therefore
// carries more than a name, and the --partition row reads it with partition() where the other
// choice rows use choose.
constexpr ChoiceList PARTITIONS{.choices = PARTITION_CHOICES, .suffix = ":M/N"};

// The one value -Z accepts.
constexpr std::string_view UNSTABLE_OPTIONS = "unstable-options";

// The Apply of a flag that sets one field.
template <bool Options::*Field>
Accepted set(const Given& /*given*/, Options& options) {
  // The field is a template argument, so each instance is a plain function whose address fits the
  // Apply pointer. The occurrences are not looked at: a flag has no value, and being applied is
  // all it says.
  options.*Field = true;
  // An empty Accepted is success; a refusal is an std::unexpected that holds the reason.
  return {};
}

// ---- The variables, each with what it does to Options ----

// Any value but "0" of a switch variable turns its switch on; an option
// can only turn it on, never off.
bool switched_on(const std::optional<std::string_view>& value) { return value && *value != "0"; }

// These belong to --ensure-time, the later of the two time rows, so they are read once
// --report-time and --ensure-time have both set their fields. They are read even when neither
// option was given.
constexpr std::array TIME_VARIABLES{
    VariableInfo{.name = "RUST_TEST_TIME_UNIT",
                 .help = "WARN,CRITICAL: the checks' times (--report-time)",
                 .read = read_unit_time},
    VariableInfo{.name = "RUST_TEST_TIME_INTEGRATION",
                 .help = "Like RUST_TEST_TIME_UNIT; checked, for no check",
                 .read = check_other_time},
    VariableInfo{.name = "RUST_TEST_TIME_DOCTEST",
                 .help = "Like RUST_TEST_TIME_UNIT; checked, for no check",
                 .read = check_other_time},
};

// With the default turn, Parse, this is read after the --timings row has applied, so read_timings
// can tell from Options whether the option already named a file.
constexpr std::array TIMINGS_VARIABLES{
    VariableInfo{.name = "QOR_CHECK_TIMINGS",
                 .help = "The --timings FILE when the option is not given",
                 .read = read_timings},
};

// Turn::Run puts the reading off until checks are about to run, so a bad value here does not stop
// --list.
constexpr std::array THREADS_VARIABLES{
    VariableInfo{.name = "RUST_TEST_THREADS",
                 .help = "The --test-threads when the option is not given",
                 .turn = Turn::Run,
                 .read = read_threads},
};

constexpr std::array NOCAPTURE_VARIABLES{
    VariableInfo{.name = "RUST_TEST_NOCAPTURE",
                 .help = "Any value but \"0\" is --nocapture",
                 .read = [](const Given&, std::string_view, std::optional<std::string_view> value,
                            Options& o) -> Accepted {
                   // Looks at the field first, because a plain assignment would let an unset
                   // variable or "0" clear what --nocapture turned on. An empty value is not "0"
                   // and so switches it on. The --no-capture row applies after this and sets the
                   // field whatever was read here.
                   if (!o.nocapture) o.nocapture = switched_on(value);
                   return {};
                 }},
};

constexpr std::array SHUFFLE_VARIABLES{
    VariableInfo{.name = "RUST_TEST_SHUFFLE",
                 .help = "With -Z: any value but \"0\" is --shuffle",
                 .read = [](const Given& given, std::string_view,
                            std::optional<std::string_view> value, Options& o) -> Accepted {
                   // Without -Z the variable is ignored and not refused: RUST_TEST_SHUFFLE=1 alone
                   // leaves the order as it is, and with -Z unstable-options it shuffles. The -Z
                   // row is of an earlier pass, so its value has been checked by now.
                   if (!o.shuffle && given.unstable()) o.shuffle = switched_on(value);
                   return {};
                 }},
};

// Belongs to --shuffle-seed, which stands below --shuffle in the same pass, so read_seed runs when
// the option and RUST_TEST_SHUFFLE have both settled whether to shuffle.
constexpr std::array SEED_VARIABLES{
    VariableInfo{.name = "RUST_TEST_SHUFFLE_SEED",
                 .help = "With -Z: the --shuffle-seed when it is not given",
                 .read = read_seed},
};

// Read when the run starts, by the terminal's checks of environment.cpp.
constexpr std::array COLOR_VARIABLES{
    VariableInfo{
        .name = "NO_COLOR", .help = "Set: no color with --color auto", .turn = Turn::Start},
    VariableInfo{.name = "TERM",
                 .help = "Unset or \"dumb\": no color, no status line (auto)",
                 .turn = Turn::Start},
};

// A CI server's log keeps every drawing of the line: set to anything, even
// empty, CI turns auto off.
constexpr std::array STATUS_LINE_VARIABLES{
    VariableInfo{.name = "CI",
                 .help = "Set, even empty: no status line with auto",
                 .read = [](const Given&, std::string_view, std::optional<std::string_view> value,
                            Options& o) -> Accepted {
                   // Runs after the row's option, so it sees an auto from the command line and one
                   // left as the default alike, while --status-line always stays. Unlike the
                   // switch variables, CI=0 counts as set and turns the line off.
                   if (o.status_line == StatusLine::Auto && value)
                     o.status_line = StatusLine::Never;
                   return {};
                 }},
};

// The build system's protocol, read by environment.cpp when the run starts.
constexpr std::array PROTOCOL{
    VariableInfo{.name = TOTAL_SHARDS,
                 .help = "Run one of this many shards (a --partition wins)",
                 .turn = Turn::Start},
    VariableInfo{.name = "TEST_SHARD_INDEX",
                 .help = "The shard to run, from 0 (with TEST_TOTAL_SHARDS)",
                 .turn = Turn::Start},
    VariableInfo{.name = "TEST_SHARD_STATUS_FILE",
                 .help = "A file touched when the run is sharded",
                 .turn = Turn::Start},
    VariableInfo{.name = "XML_OUTPUT_FILE",
                 .help = "Also write the JUnit report to this file",
                 .turn = Turn::Start},
    VariableInfo{.name = "TEST_PREMATURE_EXIT_FILE",
                 .help = "Made when the run starts, removed when it ends",
                 .turn = Turn::Start},
};

// Every option, in the order the harness declares them: the syntax pass
// reports a repeated option in this order, and the rows apply in it (after
// the rows of an earlier pass), so a row may read what the rows above it
// set: --format overrides --quiet, --ignored sees --include-ignored,
// --timeout sees --isolation, the time limits see --report-time and
// --ensure-time. The filters are set before any row applies.
constexpr std::array OPTIONS{
    OptionInfo{.long_name = "include-ignored",
               .help = "Run ignored and not ignored checks",
               .apply = [](const Given&, Options& o) -> Accepted {
                 // Has to stay above the --ignored row, which finds the clash of the two options
                 // by this value.
                 o.run_ignored = RunIgnored::Yes;
                 return {};
               }},
    OptionInfo{.long_name = "ignored",
               .help = "Run only ignored checks",
               .apply = [](const Given&, Options& o) -> Accepted {
                 // Rows apply in table order and not in that of the command line, so the pair is
                 // refused whichever of the two was written first.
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
               .apply = [](const Given& given, Options& o) -> Accepted {
                 o.run_benches = true;
                 // Assigned and not left alone, since otherwise run_tests would keep the value it
                 // had before this row. --bench by itself leaves the checks out; --test --bench
                 // runs both, in either order.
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
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // value() is the first entry of the occurrences, so it needs at least one. A row
                 // that is applied has one, and Arity::Value allows no second.
                 o.logfile = given.value();
                 return {};
               }},
    OptionInfo{.long_name = "nocapture",
               .help = "don't capture the output of each check, allow\n"
                       "printing directly",
               .apply = set<&Options::nocapture>,
               .variables = NOCAPTURE_VARIABLES},
    OptionInfo{.long_name = "no-capture", .alias = true, .apply = set<&Options::nocapture>},
    OptionInfo{.long_name = "test-threads",
               .arity = Arity::Value,
               .value_name = "n_threads",
               .help = "Number of threads used for running checks in parallel\n"
                       "(default: the available parallelism, the CPUs of the\n"
                       "affinity mask within the cgroup's CPU quota)",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // The helper gives a number or a refusal; into stores the number in the field or
                 // passes the refusal on, and so yields the Accepted that the row returns. The
                 // other rows with a number or a choice work the same way.
                 return into(positive(given, SIZE_MAX_VALUE), o.test_threads);
               },
               .variables = THREADS_VARIABLES},
    OptionInfo{.long_name = "skip",
               .arity = Arity::Repeated,
               .value_name = "FILTER",
               .help = "Skip checks whose names contain FILTER (this flag can\n"
                       "be used multiple times)",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // Takes every occurrence, in the order given: --skip a --skip b leaves a and b.
                 // The strings are copied, so Options does not depend on the parsed command line.
                 o.skip.assign(given.values().begin(), given.values().end());
                 return {};
               }},
    OptionInfo{.long_name = "quiet",
               .short_name = 'q',
               .help = "Display one character per check instead of one line.\n"
                       "Alias to --format=terse",
               .apply = [](const Given&, Options& o) -> Accepted {
                 // Writes the same field as --format, whose row is further down: --format json
                 // --quiet ends as json, just as --quiet --format json does.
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
               .apply = [](const Given& given, Options& o) -> Accepted {
                 return into(choose<Color>(given, given.value()), o.color);
               },
               .variables = COLOR_VARIABLES},
    OptionInfo{.long_name = "status-line",
               .arity = Arity::Value,
               .choices = &STATUS_LINES,
               .help = "Keep a line of progress (done, failed, running,\n"
                       "elapsed) under a pretty or terse report on a terminal\n"
                       "(none with --nocapture or --force-run-in-process):",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // What is stored here may still change: the row's variable is read next and can
                 // turn auto into never.
                 return into(choose<StatusLine>(given, given.value()), o.status_line);
               },
               .variables = STATUS_LINE_VARIABLES},
    OptionInfo{.long_name = "format",
               .arity = Arity::Value,
               .choices = &FORMATS,
               .help = "Configure formatting of output:",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // The format's value is its position in the registry and no enumerator, so it is
                 // read as a bare std::uint8_t.
                 const auto format = choose<std::uint8_t>(given, given.value());
                 // The refusal has to leave here, before the result is dereferenced as an index.
                 if (!format) return std::unexpected(format.error());
                 // Options keeps the format's name, as --quiet does, and not its position. The
                 // index is in range because format_choices() numbered the entries of this same
                 // registry.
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
               .apply = [](const Given& given, Options&) -> Accepted {
                 // The right value changes no field: what it allows is asked later through
                 // given.unstable(). As the row is of the Early pass, a wrong value is refused
                 // before the values of the later passes are looked at.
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
                     // Takes the limits from a default TimeLimits, so the help follows the struct
                     // when its defaults change. The format is that of the variable: limits of 300
                     // and 900 would read 300,900.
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
               .apply = [](const Given&, Options& o) -> Accepted {
                 o.ensure_time = true;
                 // Checking the times also shows them, so --ensure-time needs no --report-time
                 // beside it. Both fields are set before the row's variables are read.
                 o.report_time = true;
                 return {};
               },
               .variables = TIME_VARIABLES},
    OptionInfo{.long_name = "shuffle",
               .help = "Run checks in random order",
               .pass = Pass::First,
               .apply = set<&Options::shuffle>,
               .variables = SHUFFLE_VARIABLES},
    OptionInfo{.long_name = "shuffle-seed",
               .arity = Arity::Value,
               .value_name = "SEED",
               .help = "Run checks in random order; seed the random number\n"
                       "generator with SEED",
               .pass = Pass::First,
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // A seed asks for a shuffle by itself: --shuffle-seed 42 needs neither --shuffle
                 // nor -Z. The field is set before the number is read, so it stays set even when
                 // the seed is refused.
                 o.shuffle = true;
                 return into(number(given, std::numeric_limits<std::uint64_t>::max()),
                             o.shuffle_seed);
               },
               .variables = SEED_VARIABLES},
    OptionInfo{.long_name = "warn-after",
               .arity = Arity::Value,
               .value_name = "SECONDS",
               .help = "Report a check still running after SECONDS (default\n"
                       "{default})",
               .default_text = [] { return std::to_string(Options{}.warn_after); },
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // The {default} in the help comes from a fresh Options, so the text and the value
                 // used without the option cannot drift apart.
                 return into(positive(given, SECONDS_MAX), o.warn_after);
               }},
    OptionInfo{.long_name = "isolation",
               .arity = Arity::Value,
               .choices = &ISOLATIONS,
               .help = "Run the checks on threads of one worker process forked\n"
                       "by the runner (default), or each in a child process of\n"
                       "its own",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // Has to stay above --timeout, which reads this field to decide whether it is
                 // allowed.
                 return into(choose<Isolation>(given, given.value()), o.isolation);
               }},
    OptionInfo{.long_name = "timeout",
               .arity = Arity::Value,
               .value_name = "SECONDS",
               .help = "With --isolation process, end a check's process after\n"
                       "SECONDS and fail the check",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // The number is read before the isolation is looked at, so a bad number is
                 // refused as such even when --isolation process is missing too.
                 auto seconds = positive(given, SECONDS_MAX);
                 // A good number alone is not enough: --timeout 5 without --isolation process is
                 // refused here. The order on the command line does not matter, since the
                 // --isolation row has already applied.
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
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // Read with number and not with positive, because 0 has a meaning here: it keeps
                 // the whole output.
                 return into(number(given, SIZE_MAX_VALUE), o.output_limit);
               }},
    OptionInfo{.long_name = "partition",
               .arity = Arity::Value,
               .choices = &PARTITIONS,
               .help = "Run only the M-th of N partitions of the selected\n"
                       "checks: every N-th from the M-th, those whose name\n"
                       "hashes to bucket M, or the M-th of N parts of about\n"
                       "equal time by the --timings of an earlier run",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // The kind and both numbers come from one value. With count:2/3 and seven checks
                 // selected, the run takes the second and the fifth.
                 return into(partition(given), o.partition);
               }},
    OptionInfo{.long_name = "timings",
               .arity = Arity::Value,
               .value_name = "FILE",
               .help = "With --partition time:M/N, or shards of\n"
                       "TEST_TOTAL_SHARDS: the times of an earlier run, its\n"
                       "report with --format json --report-time (default:\n"
                       "QOR_CHECK_TIMINGS=FILE)",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // Keeps the path alone; the file is not opened here, so a missing one is no
                 // refusal of this row.
                 o.timings = given.value();
                 return {};
               },
               .variables = TIMINGS_VARIABLES},
    OptionInfo{.long_name = "fail-fast",
               .help = "Start no check after the first failure",
               .apply = set<&Options::fail_fast>},
    OptionInfo{.long_name = "retries",
               .arity = Arity::Value,
               .value_name = "N",
               .help = "Run a failed check up to N more times; one that\n"
                       "passes is reported flaky",
               .apply = [](const Given& given, Options& o) -> Accepted {
                 // Counts the tries after the first, so 2 allows three runs of a check and 0
                 // leaves it at one.
                 return into(number(given, SIZE_MAX_VALUE), o.retries);
               }},
    OptionInfo{.long_name = "force-run-in-process",
               .help = "Run the checks in this process rather than in a worker\n"
                       "process (for a debugger); a crash then ends the run",
               .apply = set<&Options::in_process>},
};

}  // namespace

// The span points at a constant that lives as long as the program, so callers may keep it, and
// pointers to its rows, without copying.
std::span<const OptionInfo> option_rows() { return OPTIONS; }

// These entries leave `read` null, as the variables of --color do, so a caller must go by `turn`
// before it calls `read`.
std::span<const VariableInfo> protocol_variables() { return PROTOCOL; }

}  // namespace qor::check::detail
