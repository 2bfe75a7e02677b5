// The command line read straight through parse_options: the spellings that
// mean the same, what each option turns into, and the one reason a
// malformed command line is refused with.
#include "qor/check/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qor::check::Color;
using qor::check::Isolation;
using qor::check::Options;
using qor::check::parse_options;
using qor::check::Partition;
using qor::check::StatusLine;
using qor::check::TimeLimits;
using qor::check::Variable;

// Hands back the raw result, so a test can look at the reason for a refusal as well as at the
// options. Tests that expect success and want just the fields use parsed() instead.
std::expected<Options, std::string> parse(const std::vector<std::string>& args) {
  // The views borrow the characters of args, so the caller's strings must outlive the call. The
  // vector of views itself is gone once parse returns.
  const std::vector<std::string_view> views(args.begin(), args.end());
  return parse_options(views);
}

// For command lines that must be accepted. A refusal is recorded as a failure with its reason, and
// default Options are returned so that the test's remaining checks still run. An ASSERT macro
// can't be used here, since it returns void from the enclosing function.
Options parsed(std::vector<std::string_view> args) {
  auto result = parse_options(args);
  // The streamed part is evaluated when the expectation fails, which is just when error() may be
  // called: with a value present there is no error to read.
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(Options{});
}

// Renders a command line or an environment for failure messages. The brackets make spaces and
// empty arguments visible: {"--test-threads", " 3"} becomes "[--test-threads] [ 3] ".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args)
    text += "[" + arg + "] ";
  return text;
}

// Environment variables as NAME=VALUE, for a table's rows.
std::vector<Variable> variables(const std::vector<std::string>& assignments) {
  // The names and values are cut from the caller's strings without copying their text here, so the
  // assignments have to stay alive while the list is in use.
  std::vector<Variable> list;
  for (const std::string& assignment : assignments) {
    const std::string_view text(assignment);
    // The first '=' divides name from value, and later ones belong to the value. "CI=" gives the
    // name CI with an empty value, which is not the same as leaving CI out. An assignment needs an
    // '=': without one, equals + 1 wraps to 0 and the whole text would serve as both name and
    // value.
    const std::size_t equals = text.find('=');
    list.push_back({text.substr(0, equals), text.substr(equals + 1)});
  }
  return list;
}

// The same raw result with environment variables supplied by the row, so what a row expects is
// stated beside the variables that cause it.
std::expected<Options, std::string> parse(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  // The list built by variables() is a temporary that lives until the call has finished. The text
  // it was cut from belongs to env, which the caller holds.
  return parse_options(views, variables(env));
}

TEST(Options, ValueSpellingsAgree) {
  // Four ways to write 3: as the next argument, after '=', with a plus sign and with leading
  // zeros. The number is read as decimal, so 003 is still 3.
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"--test-threads", "3"},
                                                                     {"--test-threads=3"},
                                                                     {"--test-threads", "+3"},
                                                                     {"--test-threads=003"}}) {
    EXPECT_EQ(parsed(args).test_threads, 3U) << args.front();
  }
  // parsed() already fails if either spelling is refused. Comparing the format on top shows that
  // the value joined to -Z is not taken for a run of short options that would change it.
  EXPECT_EQ(parsed({"-Zunstable-options"}).format, parsed({"-Z", "unstable-options"}).format);
}

TEST(Options, FormatFromQuietAndFormat) {
  // With no option the format is pretty, and -q or --quiet only replaces that default. This is why
  // an explicit --format can win without being reported as a conflict.
  EXPECT_EQ(parsed({}).format, "pretty");
  EXPECT_EQ(parsed({"-q"}).format, "terse");
  EXPECT_EQ(parsed({"--quiet"}).format, "terse");
  // An explicit format wins over -q, as in the harness.
  EXPECT_EQ(parsed({"-q", "--format", "json"}).format, "json");
  EXPECT_EQ(parsed({"--format=junit"}).format, "junit");
}

// Each name of each choice list, to the value it stands for.
TEST(Options, EveryChoiceParsesToItsValue) {
  // The name is also the failure message, so a broken row identifies itself. A new choice needs a
  // row here and a change to the refusal text that MalformedIsRefusedWithOneReason expects.
  const std::vector<std::pair<std::string_view, Color>> colors{
      {"auto", Color::Auto}, {"always", Color::Always}, {"never", Color::Never}};
  for (const auto& [name, color] : colors)
    EXPECT_EQ(parsed({"--color", name}).color, color) << name;
  const std::vector<std::pair<std::string_view, std::string_view>> formats{
      {"pretty", "pretty"}, {"terse", "terse"}, {"json", "json"}, {"junit", "junit"}};
  for (const auto& [name, format] : formats)
    EXPECT_EQ(parsed({"--format", name}).format, format) << name;
  // Giving no option and giving auto must end in the same value, because
  // CiTurnsAnAutomaticStatusLineOff treats the two alike.
  EXPECT_EQ(parsed({}).status_line, StatusLine::Auto);
  EXPECT_EQ(parsed({"--status-line", "auto"}).status_line, StatusLine::Auto);
  EXPECT_EQ(parsed({"--status-line=never"}).status_line, StatusLine::Never);
  EXPECT_EQ(parsed({"--status-line", "always"}).status_line, StatusLine::Always);
  EXPECT_EQ(parsed({"--isolation", "thread"}).isolation, Isolation::Thread);
  EXPECT_EQ(parsed({"--isolation", "process"}).isolation, Isolation::Process);
}

TEST(Options, FreeArgumentsAreFilters) {
  // Scanned from the left: "a" and a lone "-" are filters, "--skip" takes "s", and "--" is dropped
  // and ends the options. What follows it is filter text even when it looks like an option, so
  // --list and -q become the third and fourth filters.
  const Options options = parsed({"a", "-", "--skip", "s", "--", "--list", "-q"});
  EXPECT_EQ(options.filters, (std::vector<std::string>{"a", "-", "--list", "-q"}));
  EXPECT_EQ(options.skip, (std::vector<std::string>{"s"}));
  // Neither --list nor -q took effect after "--", which the filter list alone would not prove: an
  // option could be both kept as text and acted on.
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.format, "pretty");
  // A value-taking option takes the next argument whatever it looks like.
  EXPECT_EQ(parsed({"--skip", "--list"}).skip, (std::vector<std::string>{"--list"}));
  // --skip may be repeated, unlike most value-taking options in the refusal tables. The values add
  // up in the order given, whichever spelling each one uses.
  EXPECT_EQ(parsed({"--skip", "a", "--skip=b"}).skip, (std::vector<std::string>{"a", "b"}));
}

TEST(Options, BenchTestShuffleAndIsolation) {
  // --bench alone switches the tests off. Adding --test switches them on again, and the two lines
  // below check both orders, so the result must not depend on which option comes last.
  const Options bench = parsed({"--bench"});
  EXPECT_FALSE(bench.run_tests);
  EXPECT_TRUE(bench.run_benches);
  EXPECT_TRUE(parsed({"--bench", "--test"}).run_tests);
  EXPECT_TRUE(parsed({"--test", "--bench"}).run_tests);
  // Giving a seed turns the shuffle on without --shuffle. The seed used is 2^64 - 1, the largest
  // value a 64-bit unsigned integer holds.
  const Options seeded = parsed({"--shuffle-seed", "18446744073709551615"});
  EXPECT_TRUE(seeded.shuffle);
  EXPECT_EQ(seeded.shuffle_seed, 18446744073709551615ULL);
  // One more than the largest seed must be refused and not wrap round to 0. This calls
  // parse_options directly because parsed() would count the refusal as a failure.
  EXPECT_FALSE(
      parse_options(std::vector<std::string_view>{"--shuffle-seed", "18446744073709551616"}));
  // --timeout stands before the --isolation process it depends on, so the dependency has to be
  // checked after the whole command line has been read.
  const Options isolated = parsed({"--timeout", "4", "--isolation", "process"});
  EXPECT_EQ(isolated.isolation, qor::check::Isolation::Process);
  EXPECT_EQ(isolated.timeout, 4U);
  EXPECT_TRUE(parsed({"--nocapture"}).nocapture);
  EXPECT_TRUE(parsed({"--no-capture"}).nocapture);
  // The two spellings may be given together, unlike -q with --quiet, which is refused as the same
  // option given twice.
  EXPECT_TRUE(parsed({"--nocapture", "--no-capture"}).nocapture);
}

TEST(Options, HelpWinsOverBadValues) {
  // Each row is well formed as syntax but holds at least one value, or combination of values, that
  // would be refused without the help option. The last row is refused otherwise because a time
  // partition has no timings. Unknown options are left out on purpose: they are refused even
  // beside --help.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--test-threads", "0", "-h", "--ignored", "--include-ignored"},
           {"-Z", "bogus", "--help"},
           {"--partition", "count:0/0", "--retries", "x", "-h"},
           {"--timings", "x", "--partition", "time:1/2", "-h"},
           {"--partition", "time:1/2", "-h"}}) {
    const Options options = parsed(args);
    EXPECT_TRUE(options.help) << args.front();
  }
}

// The reasons a malformed command line is refused with, one per command
// line; the runner prints the same ones after "error: ".
TEST(Options, MalformedIsRefusedWithOneReason) {
  // A command line and the complete text of its refusal. The text is compared whole, so changing a
  // word or a comma in a message means changing its row.
  struct Row {
    std::vector<std::string> args;
    std::string reason;
  };
  // Several rows pin the order of checks. For "--exact --exact --bogus" the unknown option is
  // reported although the repetition comes earlier, so repeats are judged after the scan. For
  // "--exact=1 --bogus" the unwanted argument is reported, so that fault and unknown names are
  // found in the order they stand. In "-qx" the q is accepted and the x is named alone.
  const std::vector<Row> rows{
      {{"--bogus"}, "Unrecognized option: 'bogus'"},
      {{"-x"}, "Unrecognized option: 'x'"},
      {{"-qx"}, "Unrecognized option: 'x'"},
      {{"--test-threads"}, "Argument to option 'test-threads' missing"},
      {{"--skip"}, "Argument to option 'skip' missing"},
      {{"--exact", "--exact"}, "Option 'exact' given more than once"},
      {{"-q", "--quiet"}, "Option 'quiet' given more than once"},
      {{"--exact=1"}, "Option 'exact' does not take an argument"},
      {{"--help=x"}, "Option 'help' does not take an argument"},
      {{"--test-threads", "0"}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "x"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "-3"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", " 3"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty "
       "string)"},
      {{"--test-threads", "99999999999999999999999"},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in target "
       "type)"},
      {{"--ignored", "--include-ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--color", "bogus"}, "argument for --color must be auto, always, or never (was bogus)"},
      {{"--format", "bogus"},
       "argument for --format must be pretty, terse, json or junit (was bogus)"},
      {{"-Z", "bogus"}, "Unrecognized option to `Z`"},
      {{"--shuffle-seed", "x"},
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"--isolation", "fork"}, "argument for --isolation must be thread or process (was fork)"},
      {{"--status-line", "sometimes"},
       "argument for --status-line must be auto, always or never (was sometimes)"},
      {{"--status-line", "never", "--status-line", "auto"},
       "Option 'status-line' given more than once"},
      {{"--timeout", "5"}, "the option --timeout requires --isolation process"},
      {{"--isolation", "process", "--timeout", "0"}, "argument for --timeout must not be 0"},
      // Empty, repeated, overlong and non-UTF-8 arguments.
      {{"--color="}, "argument for --color must be auto, always, or never (was )"},
      {{"--format="}, "argument for --format must be pretty, terse, json or junit (was )"},
      {{"--list="}, "Option 'list' does not take an argument"},
      {{"--nocapture=yes"}, "Option 'nocapture' does not take an argument"},
      {{"-Z"}, "Argument to option 'Z' missing"},
      {{"--timeout"}, "Argument to option 'timeout' missing"},
      {{"--test-threads", "1", "--test-threads", "2"},
       "Option 'test-threads' given more than once"},
      {{"--test-threads", "+"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "\xd9\xa3"},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--shuffle-seed", "18446744073709551616"},
       "argument for --shuffle-seed must be a number (error: number too large to fit in target "
       "type)"},
      {{"--" + std::string(100000, 'a')},
       "Unrecognized option: '" + std::string(100000, 'a') + "'"},
      {{"--\xff\xfe"}, "Unrecognized option: '\xff\xfe'"},
      // The user's text is echoed on one line, without its control characters.
      {{"--color", "a\nb"}, "argument for --color must be auto, always, or never (was a\\u{a}b)"},
      {{"--\x1b[31mred"}, "Unrecognized option: '\\u{1b}[31mred'"},
      // Syntax first, whatever the order; then --help; then the values in
      // a fixed order.
      {{"--exact", "--exact", "--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--exact=1", "--bogus"}, "Option 'exact' does not take an argument"},
      {{"--help", "--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--format", "bogus", "--color", "bogus", "--test-threads", "0", "--ignored",
        "--include-ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--format", "bogus", "--color", "bogus", "--test-threads", "0"},
       "argument for --test-threads must not be 0"},
      {{"--format", "bogus", "--color", "bogus"},
       "argument for --color must be auto, always, or never (was bogus)"},
      // -Z is settled before any other value.
      {{"--test-threads", "0", "-Z", "bogus"}, "Unrecognized option to `Z`"},
      {{"--Z", "unstable-options"}, "Unrecognized option: 'Z'"},
      {{"--ensure-time=1"}, "Option 'ensure-time' does not take an argument"},
      {{"--ensure-time", "--ensure-time"}, "Option 'ensure-time' given more than once"},
      {{"--logfile"}, "Argument to option 'logfile' missing"},
      {{"--logfile", "a", "--logfile=b"}, "Option 'logfile' given more than once"},
      // The shuffle's values come before the others, as the harness reads them.
      {{"--shuffle-seed", "x", "--test-threads", "0", "--ignored", "--include-ignored"},
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
  };
  // An accepted row stops the whole test, because error() may not be called on a result that has a
  // value. A wrong reason is only recorded, and the remaining rows still run.
  for (const Row& row : rows) {
    const auto result = parse(row.args);
    ASSERT_FALSE(result.has_value()) << joined(row.args);
    EXPECT_EQ(result.error(), row.reason) << joined(row.args);
  }
}

// What the runner's own options read, in each spelling at their bounds.
struct Extra {
  // Taken from Options itself, so rows about other options need not repeat the default. The first
  // row of RunnerOptionsParse states the number, which keeps a change of the default from going
  // unnoticed.
  std::size_t output_limit = Options{}.output_limit;
  // Empty means that no partition was asked for, which differs from count:1/1, a partition with a
  // single part.
  std::optional<Partition> partition;
  bool fail_fast = false;
  std::size_t retries = 0;
  bool in_process = false;
  std::vector<std::string> filters;
  std::optional<std::string> timings;
  // Compares all the members, so each row also checks that the options it does not mention kept
  // their defaults.
  friend bool operator==(const Extra&, const Extra&) = default;
};

Extra extra(const Options& options) {
  // The values are matched to Extra's members by position, so a member added or moved there must
  // be added or moved here too.
  return {options.output_limit, options.partition, options.fail_fast, options.retries,
          options.in_process,   options.filters,   options.timings};
}

// GoogleTest finds this operator and uses it to print both sides when a comparison fails. It must
// stay in the same namespace as Extra to be found.
std::ostream& operator<<(std::ostream& os, const Extra& e) {
  os << "output_limit " << e.output_limit << ", partition ";
  if (e.partition) {
    // Indexed by the numeric value of the kind, so the names must follow the order of the
    // enumerators. A kind without a name makes at() throw instead of reading past the end of the
    // array.
    constexpr std::array KINDS{"count:", "hash:", "time:"};
    os << KINDS.at(static_cast<std::size_t>(e.partition->kind)) << e.partition->index << '/'
       << e.partition->count;
  } else {
    os << "none";
  }
  os << ", fail_fast " << e.fail_fast << ", retries " << e.retries << ", in_process "
     << e.in_process;
  os << ", " << e.filters.size() << " filters, timings " << e.timings.value_or("none");
  return os;
}

// The rows write this limit out as 18446744073709551615, which equals the maximum only where
// std::size_t has 64 bits.
constexpr std::size_t SIZE_MAX_VALUE = std::numeric_limits<std::size_t>::max();

// Names the two numbers once, so that the rows can read like the option: part(Hash, 2, 5) stands
// for hash:2/5. Designated initializers must keep the order in which Partition declares its
// members.
Partition part(Partition::Kind kind, std::size_t index, std::size_t count) {
  return {.kind = kind, .index = index, .count = count};
}

TEST(Options, RunnerOptionsParse) {
  using enum Partition::Kind;
  struct Row {
    std::vector<std::string> args;
    Extra expected;
  };
  // Starts from a default Extra and applies one row's changes, so a row lists just what its
  // command line alters.
  const auto with = [](auto set) {
    Extra e;
    set(e);
    return e;
  };
  // The rows sit on the edges of what is accepted: zero, the largest 64-bit number, a plus sign,
  // and leading zeros as in hash:007/10. Partition indexes count from 1, so 3/3 is the last part.
  // The default output limit is 4 << 20, or 4194304. In "--timings=a=b" the first '=' ends the
  // option's name and the second belongs to the path.
  const std::vector<Row> rows{
      {{}, with([](Extra& e) { e.output_limit = std::size_t{4} << 20; })},
      {{"--output-limit", "0"}, with([](Extra& e) { e.output_limit = 0; })},
      {{"--output-limit=+17"}, with([](Extra& e) { e.output_limit = 17; })},
      {{"--output-limit", "18446744073709551615"},
       with([](Extra& e) { e.output_limit = SIZE_MAX_VALUE; })},
      {{"--partition", "count:1/1"}, with([](Extra& e) { e.partition = part(Count, 1, 1); })},
      {{"--partition=count:3/3"}, with([](Extra& e) { e.partition = part(Count, 3, 3); })},
      {{"--partition", "hash:2/5"}, with([](Extra& e) { e.partition = part(Hash, 2, 5); })},
      {{"--partition", "hash:007/10"}, with([](Extra& e) { e.partition = part(Hash, 7, 10); })},
      {{"--partition", "time:2/3", "--timings", "t.json"}, with([](Extra& e) {
         e.partition = part(Time, 2, 3);
         e.timings = "t.json";
       })},
      {{"--timings=a=b", "--partition=time:1/1"}, with([](Extra& e) {
         e.partition = part(Time, 1, 1);
         e.timings = "a=b";
       })},
      {{"--partition", "count:18446744073709551615/18446744073709551615"},
       with([](Extra& e) { e.partition = part(Count, SIZE_MAX_VALUE, SIZE_MAX_VALUE); })},
      {{"--fail-fast"}, with([](Extra& e) { e.fail_fast = true; })},
      {{"--retries", "0"}, with([](Extra& e) { e.retries = 0; })},
      {{"--retries=3"}, with([](Extra& e) { e.retries = 3; })},
      {{"--retries", "18446744073709551615"}, with([](Extra& e) { e.retries = SIZE_MAX_VALUE; })},
      {{"--force-run-in-process", "--", "--list"}, with([](Extra& e) {
         e.in_process = true;
         // The word after "--" is kept as a filter even though an option of that name exists.
         e.filters = {"--list"};
       })},
  };
  for (const Row& row : rows) {
    const auto result = parse(row.args);
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << joined(row.args) << result.error();
    EXPECT_EQ(extra(*result), row.expected) << joined(row.args);
  }
}

TEST(Options, RunnerOptionsRefused) {
  struct Row {
    std::vector<std::string> args;
    std::string reason;
  };
  // The endings shared by --output-limit and --retries. Their wording differs from that of
  // --test-threads, which asks for "a number > 0", because 0 is allowed for both of them.
  const std::string number_digit = "must be a number (error: invalid digit found in string)";
  const std::string number_large =
      "must be a number (error: number too large to fit in target type)";
  const std::string number_empty =
      "must be a number (error: cannot parse integer from empty string)";
  const auto partition = [](std::string_view text) {
    return "argument for --partition must be count:M/N, hash:M/N or time:M/N with 1 <= M <= N "
           "(was " +
           std::string(text) + ")";
  };
  // A partition's numbers are stricter than the other counts: "+1" is refused here, though
  // --output-limit takes "+17". Faults of form and of range share one message, so 0/3, 4/3 and
  // 1/2/3 read alike. The last four rows drop one fault at a time to show the order of checks: the
  // timeout's need for process isolation, then the output limit, the partition and the retries.
  const std::vector<Row> rows{
      {{"--output-limit", "x"}, "argument for --output-limit " + number_digit},
      {{"--output-limit", "-1"}, "argument for --output-limit " + number_digit},
      {{"--output-limit", " 1"}, "argument for --output-limit " + number_digit},
      {{"--output-limit="}, "argument for --output-limit " + number_empty},
      {{"--output-limit", "18446744073709551616"}, "argument for --output-limit " + number_large},
      {{"--output-limit"}, "Argument to option 'output-limit' missing"},
      {{"--retries", "x"}, "argument for --retries " + number_digit},
      {{"--retries", "-1"}, "argument for --retries " + number_digit},
      {{"--retries", "+"}, "argument for --retries " + number_digit},
      {{"--retries", "99999999999999999999"}, "argument for --retries " + number_large},
      {{"--partition", "count:0/3"}, partition("count:0/3")},
      {{"--partition", "count:1/0"}, partition("count:1/0")},
      {{"--partition", "count:0/0"}, partition("count:0/0")},
      {{"--partition", "count:4/3"}, partition("count:4/3")},
      {{"--partition", "hash:18446744073709551615/18446744073709551614"},
       partition("hash:18446744073709551615/18446744073709551614")},
      {{"--partition", "count:18446744073709551616/18446744073709551617"},
       partition("count:18446744073709551616/18446744073709551617")},
      {{"--partition", "hash:1/18446744073709551616"}, partition("hash:1/18446744073709551616")},
      {{"--partition", "bogus:1/2"}, partition("bogus:1/2")},
      {{"--partition", "Count:1/2"}, partition("Count:1/2")},
      {{"--partition", "count"}, partition("count")},
      {{"--partition", "count:"}, partition("count:")},
      {{"--partition", "count:1"}, partition("count:1")},
      {{"--partition", "count:1/"}, partition("count:1/")},
      {{"--partition", "count:/2"}, partition("count:/2")},
      {{"--partition", ":1/2"}, partition(":1/2")},
      {{"--partition", "1/2"}, partition("1/2")},
      {{"--partition", "count/1:2"}, partition("count/1:2")},
      {{"--partition", "count:1/2/3"}, partition("count:1/2/3")},
      {{"--partition", "count:+1/2"}, partition("count:+1/2")},
      {{"--partition", "count:1/+2"}, partition("count:1/+2")},
      {{"--partition", "count:-1/2"}, partition("count:-1/2")},
      {{"--partition", "count: 1/2"}, partition("count: 1/2")},
      {{"--partition", "count:1/2 "}, partition("count:1/2 ")},
      {{"--partition="}, partition("")},
      {{"--partition", "count:1/2\n"}, partition("count:1/2\\u{a}")},
      // The runner's processes are forked, never started with a command line:
      // no option reaches their protocol.
      {{"--verdict-fd", "3:5", "--", "x"}, "Unrecognized option: 'verdict-fd'"},
      {{"--fail-fast=1"}, "Option 'fail-fast' does not take an argument"},
      {{"--fail-fast", "--fail-fast"}, "Option 'fail-fast' given more than once"},
      {{"--output-limit", "1", "--output-limit", "2"},
       "Option 'output-limit' given more than once"},
      {{"--partition", "hash:1/2", "--partition=hash:2/2"},
       "Option 'partition' given more than once"},
      {{"--retries", "1", "--retries", "1"}, "Option 'retries' given more than once"},
      {{"--force-run-in-process", "--force-run-in-process"},
       "Option 'force-run-in-process' given more than once"},
      {{"--force-run-in-process=1"}, "Option 'force-run-in-process' does not take an argument"},
      {{"-Z", "unstable-options", "--force-run-in-process=1"},
       "Option 'force-run-in-process' does not take an argument"},
      // After every value check the harness has, in a fixed order.
      {{"--retries", "x", "--partition", "x", "--output-limit", "x", "--timeout", "5"},
       "the option --timeout requires --isolation process"},
      {{"--retries", "x", "--partition", "x", "--output-limit", "x"},
       "argument for --output-limit " + number_digit},
      {{"--retries", "x", "--partition", "x"}, partition("x")},
      {{"--retries", "x"}, "argument for --retries " + number_digit},
  };
  for (const Row& row : rows) {
    // Parsed without an environment, so the reason can come from nothing but the row's own
    // arguments.
    const auto result = parse(row.args);
    ASSERT_FALSE(result.has_value()) << joined(row.args);
    EXPECT_EQ(result.error(), row.reason) << joined(row.args);
  }
}

// The usage text has a line for each option but the runner's own protocol,
// and states the defaults Options has.
TEST(Options, UsageShowsTheRunnerOptionsAndTheirDefaults) {
  const std::string text = qor::check::usage("prog");
  // The leading newline and the indentation tie each piece to the start of a line, so a mention of
  // the option in running text does not count. Pieces that also end in a newline fix the whole
  // line, while the others leave the rest of the description free to change.
  for (const std::string_view line :
       {"\n        --output-limit BYTES\n", "\n        --partition count:M/N|hash:M/N|time:M/N\n",
        "\n        --timings FILE  With --partition time:M/N",
        "\n        --fail-fast     Start no check", "\n        --retries N     Run a failed check",
        "\n    -Z unstable-options Accepted", "\n        --nocapture, --no-capture\n",
        "\n        --logfile PATH  Write logs to the specified file (deprecated)\n",
        "\n        --ensure-time   Fail a check", "\n        --color auto|always|never\n",
        "\n        --status-line auto|always|never\n",
        "\n                        auto = where it can be erased, and CI is unset (default);\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The usage text must not name it, in step with RunnerOptionsRefused, where --verdict-fd is an
  // unknown option.
  EXPECT_EQ(text.find("verdict-fd"), std::string::npos);
  // The number is built from a default Options, so changing the default without changing the usage
  // text fails here.
  EXPECT_NE(text.find("(default " + std::to_string(Options{}.output_limit) + ";"),
            std::string::npos);
  // The usage text breaks the line before this number, so the newline and the indentation are part
  // of what is searched for. Rewrapping that paragraph means updating this string.
  EXPECT_NE(
      text.find("(default\n                        " + std::to_string(Options{}.warn_after) + ")"),
      std::string::npos);
  // The pair is searched for as it would be written in a variable, the warning limit first: limits
  // of 50 and 100 look for "(default 50,100)".
  const TimeLimits limits;
  EXPECT_NE(text.find("(default " + std::to_string(limits.warn_ms) + "," +
                      std::to_string(limits.critical_ms) + ")"),
            std::string::npos);
}

// The usage text's list of environment variables: every variable the
// runner reads, each once, on one line of its own that says what it does;
// then the exit statuses. Beside them, the lines that say what the default
// thread count, --format json and --isolation thread are.
TEST(Options, UsageListsEveryVariableOnceAndTheExitStatus) {
  const std::string text = qor::check::usage("prog");
  // The leading newline makes the heading match only at the start of a line, and the trailing one
  // leaves the position after it on the first variable.
  constexpr std::string_view HEADING = "\nEnvironment:\n";
  const std::size_t list = text.find(HEADING);
  // Fatal, because the walk below starts from this position.
  ASSERT_NE(list, std::string::npos) << text;
  // "    NAME  what it does", up to the first empty line.
  std::vector<std::string> names;
  std::size_t at = list + HEADING.size();
  // Takes one line per round, from at up to the newline at end. An empty line puts end equal to at
  // and stops the walk, and so does running out of newlines. Both positions move together, at
  // first, since the next search starts from it.
  for (std::size_t end = text.find('\n', at); end != std::string::npos && end > at;
       at = end + 1, end = text.find('\n', at)) {
    const std::string_view line = std::string_view(text).substr(at, end - at);
    ASSERT_TRUE(line.starts_with("    ")) << line;
    // The name runs from column 4 to the first double space. In "    CI  text" the gap is at 6, so
    // the name is the 2 characters from 4. A name with nothing after it, or with a single space,
    // has no gap and fails the test.
    const std::size_t gap = line.find("  ", 4);
    ASSERT_NE(gap, std::string_view::npos) << line;
    names.emplace_back(line.substr(4, gap - 4));
    // Something other than blanks must follow the gap, so a variable can't be listed without
    // saying what it does.
    EXPECT_NE(line.find_first_not_of(' ', gap), std::string_view::npos) << line;
  }
  // The order in the usage text is free, so the names are sorted before the comparison. Repeats
  // are kept on purpose: a variable listed twice makes the lists differ in length.
  std::ranges::sort(names);
  // Must itself be in sorted order, by character code, since it is compared element by element. A
  // variable added to the usage text needs its entry in the right place here.
  const std::vector<std::string> read{
      "CI",
      "NO_COLOR",
      "QOR_CHECK_TIMINGS",
      "RUST_TEST_NOCAPTURE",
      "RUST_TEST_SHUFFLE",
      "RUST_TEST_SHUFFLE_SEED",
      "RUST_TEST_THREADS",
      "RUST_TEST_TIME_DOCTEST",
      "RUST_TEST_TIME_INTEGRATION",
      "RUST_TEST_TIME_UNIT",
      "TERM",
      "TEST_PREMATURE_EXIT_FILE",
      "TEST_SHARD_INDEX",
      "TEST_SHARD_STATUS_FILE",
      "TEST_TOTAL_SHARDS",
      "XML_OUTPUT_FILE",
  };
  EXPECT_EQ(names, read);

  // After the list: 0 for a run whose checks passed and whose report was
  // written, 101 for everything else.
  const std::size_t status = text.find("\nExit status: 0 when every selected check passed");
  ASSERT_NE(status, std::string::npos) << text;
  // Searched from the start of the exit status text, so the same words earlier in the usage would
  // not satisfy it.
  EXPECT_NE(text.find("101 otherwise", status), std::string::npos) << text;
  EXPECT_GT(status, list);

  EXPECT_NE(text.find("\n                        json = Output JSON lines"), std::string::npos);
  EXPECT_EQ(text.find("json document"), std::string::npos);
  EXPECT_NE(text.find("(default: the available parallelism"), std::string::npos);
  EXPECT_NE(
      text.find("threads of one worker process forked\n                        by the runner"),
      std::string::npos);
}

// What the harness's variables turn into, beside the options that win over
// them: each row a command line, an environment, and the fields it reads.
struct FromEnvironment {
  // These starting values are what a row written as {} expects, so they have to agree with what
  // parse_options gives when nothing is set.
  bool nocapture = false;
  bool shuffle = false;
  // Empty when no seed was given, which is distinct from a seed of 0. A shuffle can be on without
  // a seed, as the rows with RUST_TEST_SHUFFLE alone show.
  std::optional<std::uint64_t> seed;
  bool report_time = false;
  bool ensure_time = false;
  TimeLimits limits{};
  std::optional<std::size_t> threads;
  friend bool operator==(const FromEnvironment&, const FromEnvironment&) = default;
};

FromEnvironment from_environment(const Options& o) {
  // Matched by position. Neighbouring members are both bool in two places, so swapping shuffle
  // with nocapture, or ensure_time with report_time, would still compile and compare the wrong
  // things.
  return {o.nocapture,   o.shuffle,     o.shuffle_seed, o.report_time,
          o.ensure_time, o.time_limits, o.test_threads};
}

std::ostream& operator<<(std::ostream& os, const FromEnvironment& e) {
  os << "nocapture " << e.nocapture << ", shuffle " << e.shuffle << ", seed ";
  // An unset seed is printed as a word, so a failure message tells it apart from a seed of 0. The
  // thread count below is treated the same way.
  if (e.seed) {
    os << *e.seed;
  } else {
    os << "none";
  }
  os << ", report_time " << e.report_time << ", ensure_time " << e.ensure_time << ", limits "
     << e.limits.warn_ms << ',' << e.limits.critical_ms << ", threads ";
  if (e.threads) {
    os << *e.threads;
  } else {
    os << "none";
  }
  return os;
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(Options, HarnessVariablesRead) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    FromEnvironment expected;
  };
  const auto with = [](auto set) {
    FromEnvironment e;
    set(e);
    return e;
  };
  const auto nocapture = with([](FromEnvironment& e) { e.nocapture = true; });
  // A seed turns the shuffle on as well, whether it comes from the option or from the variable, so
  // both fields are set together.
  const auto seeded = [&](std::uint64_t seed) {
    return with([seed](FromEnvironment& e) {
      e.shuffle = true;
      e.seed = seed;
    });
  };
  // Either time option sets report_time, so --ensure-time alone expects it too. The limits are in
  // milliseconds, the warning first.
  const auto timed = [&](bool ensure, std::uint64_t warn, std::uint64_t critical) {
    return with([=](FromEnvironment& e) {
      e.report_time = true;
      e.ensure_time = ensure;
      e.limits = {.warn_ms = warn, .critical_ms = critical};
    });
  };
  const std::vector<std::string> unstable{"-Z", "unstable-options"};
  // Puts the -Z pair before the row's own arguments. The list is taken by value, so it can be
  // changed and returned without touching the caller's.
  const auto and_unstable = [&](std::vector<std::string> args) {
    args.insert(args.begin(), unstable.begin(), unstable.end());
    return args;
  };
  // The byte 0xff never occurs in UTF-8. The rows that use it show that such a value is treated as
  // if the variable were unset, not refused.
  const std::string not_utf8 = "\xff";
  // Names are matched whole, so RUST_TEST_NOCAPTURES has no effect. A seed from the variable
  // shuffles even beside RUST_TEST_SHUFFLE=0. With --shuffle-seed 5 the variable's "abc" causes no
  // refusal, because the option settles the seed first. Limits of 100,100 pass, since the warning
  // time may equal the critical time.
  const std::vector<Row> rows{
      {{}, {}, {}},
      // Any value but "0" turns capture off; the option cannot be undone.
      {{}, {"RUST_TEST_NOCAPTURE=1"}, nocapture},
      {{}, {"RUST_TEST_NOCAPTURE="}, nocapture},
      {{}, {"RUST_TEST_NOCAPTURE=no"}, nocapture},
      {{}, {"RUST_TEST_NOCAPTURE= 0"}, nocapture},
      {{}, {"RUST_TEST_NOCAPTURE=0"}, {}},
      {{"--nocapture"}, {"RUST_TEST_NOCAPTURE=0"}, nocapture},
      {{"--no-capture"}, {"RUST_TEST_NOCAPTURE=0"}, nocapture},
      {{}, {"RUST_TEST_NOCAPTURE=" + not_utf8}, {}},
      {{}, {"RUST_TEST_NOCAPTURES=1", "RUST_TEST_NOCAPTUR=1"}, {}},
      // The shuffle's variables need -Z unstable-options, even a bad seed.
      {{}, {"RUST_TEST_SHUFFLE=1", "RUST_TEST_SHUFFLE_SEED=abc"}, {}},
      {unstable, {"RUST_TEST_SHUFFLE=1"}, with([](FromEnvironment& e) { e.shuffle = true; })},
      {{"-Zunstable-options"}, {"RUST_TEST_SHUFFLE="}, with([](FromEnvironment& e) {
         e.shuffle = true;
       })},
      {unstable, {"RUST_TEST_SHUFFLE=0"}, {}},
      {unstable, {"RUST_TEST_SHUFFLE=" + not_utf8}, {}},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=5"}, seeded(5)},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=5", "RUST_TEST_SHUFFLE=0"}, seeded(5)},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=+7"}, seeded(7)},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=18446744073709551615"}, seeded(U64_MAX)},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=" + not_utf8}, {}},
      {and_unstable({"--shuffle-seed", "5"}), {"RUST_TEST_SHUFFLE_SEED=6"}, seeded(5)},
      {and_unstable({"--shuffle-seed", "5"}), {"RUST_TEST_SHUFFLE_SEED=abc"}, seeded(5)},
      {and_unstable({"--shuffle"}), {"RUST_TEST_SHUFFLE_SEED=6"}, seeded(6)},
      // The time limits are read with --report-time or --ensure-time only.
      {{}, {"RUST_TEST_TIME_UNIT=abc", "RUST_TEST_TIME_DOCTEST=abc"}, {}},
      {{"--report-time"}, {}, timed(false, 50, 100)},
      {{"--ensure-time"}, {}, timed(true, 50, 100)},
      {{"--report-time", "--ensure-time"}, {"RUST_TEST_TIME_UNIT=100,200"}, timed(true, 100, 200)},
      {{"--report-time"}, {"RUST_TEST_TIME_UNIT=+100,+200"}, timed(false, 100, 200)},
      {{"--ensure-time"}, {"RUST_TEST_TIME_UNIT=100,100"}, timed(true, 100, 100)},
      {{"--ensure-time"}, {"RUST_TEST_TIME_UNIT=0,0"}, timed(true, 0, 0)},
      {{"--ensure-time"},
       {"RUST_TEST_TIME_UNIT=18446744073709551615,18446744073709551615"},
       timed(true, U64_MAX, U64_MAX)},
      {{"--ensure-time"}, {"RUST_TEST_TIME_UNIT=" + not_utf8}, timed(true, 50, 100)},
      // The other kinds' limits are checked, but they are not the unit checks'.
      {{"--ensure-time"},
       {"RUST_TEST_TIME_INTEGRATION=10000,20000", "RUST_TEST_TIME_DOCTEST=1,2"},
       timed(true, 50, 100)},
      // The worker count is read when the run starts, not here.
      {{}, {"RUST_TEST_THREADS=abc"}, {}},
  };
  for (const Row& row : rows) {
    const auto result = parse(row.args, row.env);
    ASSERT_TRUE(result.has_value()) << joined(row.args) << joined(row.env) << result.error();
    // Compares the whole struct, so a variable that changes a field it should leave alone fails
    // its row as well.
    EXPECT_EQ(from_environment(*result), row.expected) << joined(row.args) << joined(row.env);
  }
}

// CI set, to any value that is text (empty, "0" and "false" too), makes
// auto never, as on a CI server whose log keeps every drawing of the line;
// always and never stay as given.
TEST(Options, CiTurnsAnAutomaticStatusLineOff) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    StatusLine expected;
  };
  // An explicit auto behaves like no option at all: CI turns both into never. The name must match
  // exactly, so CIRCLECI, C and NOT_CI change nothing, and a value that is not UTF-8 counts as
  // unset.
  const std::vector<Row> rows{
      {{}, {}, StatusLine::Auto},
      {{}, {"CI=true"}, StatusLine::Never},
      {{}, {"CI="}, StatusLine::Never},
      {{}, {"CI=0"}, StatusLine::Never},
      {{}, {"CI=false"}, StatusLine::Never},
      {{}, {"CI=\xff"}, StatusLine::Auto},
      {{}, {"CIRCLECI=true", "C=1", "NOT_CI=1"}, StatusLine::Auto},
      {{"--status-line", "auto"}, {"CI=1"}, StatusLine::Never},
      {{"--status-line", "always"}, {"CI=1"}, StatusLine::Always},
      {{"--status-line", "never"}, {"CI=1"}, StatusLine::Never},
      {{"--status-line", "always"}, {}, StatusLine::Always},
  };
  for (const Row& row : rows) {
    const auto result = parse(row.args, row.env);
    ASSERT_TRUE(result.has_value()) << joined(row.args) << joined(row.env) << result.error();
    EXPECT_EQ(result->status_line, row.expected) << joined(row.args) << joined(row.env);
  }
}

// A bad variable is refused with the harness's words, in the harness's turn:
// after the syntax, --help and -Z, before the other values.
TEST(Options, BadHarnessVariablesAreRefused) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string reason;
  };
  const std::vector<std::string> unstable{"-Z", "unstable-options"};
  const auto seed = [](std::string_view shown) {
    return "RUST_TEST_SHUFFLE_SEED is `" + std::string(shown) + "`, should be a number.";
  };
  // Expected when the value has no comma to split at, which includes an empty value. The whole
  // value is then shown.
  const auto commas = [](std::string_view name, std::string_view got) {
    return "Duration variable " + std::string(name) +
           " expected to have 2 numbers separated by comma, but got " + std::string(got);
  };
  // Expected when there is a comma but one of the halves is not a number, and only that half is
  // shown. The split is at the first comma, so "100,200,300" complains about "200,300", and ","
  // complains about an empty first half.
  const auto number = [](std::string_view name, std::string_view got) {
    return "Duration value in variable " + std::string(name) +
           " is expected to be a number, but got " + std::string(got);
  };
  const std::string unit = "RUST_TEST_TIME_UNIT";
  // Used for the unit variable with the value 200,100, where both halves are numbers but the
  // warning time is above the critical time.
  const std::string order =
      "Test execution warn time should be less or equal to the critical time (" + unit +
      " is `200,100`)";
  // --list does not excuse a bad seed or bad limits, unlike RUST_TEST_THREADS, which a listing
  // leaves unread. The order within the limits is fixed by kind and not by the environment: with
  // the doctest variable first and the unit variable second, the unit one is named.
  const std::vector<Row> rows{
      {unstable, {"RUST_TEST_SHUFFLE_SEED=abc"}, seed("abc")},
      {unstable, {"RUST_TEST_SHUFFLE_SEED="}, seed("")},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=-1"}, seed("-1")},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=18446744073709551616"}, seed("18446744073709551616")},
      {unstable, {"RUST_TEST_SHUFFLE_SEED=1\n\x1b[2J"}, seed("1\\u{a}\\u{1b}[2J")},
      {{"-Z", "unstable-options", "--list"}, {"RUST_TEST_SHUFFLE_SEED=abc"}, seed("abc")},
      {{"--report-time"}, {unit + "=abc"}, commas(unit, "abc")},
      {{"--report-time"}, {unit + "=100"}, commas(unit, "100")},
      {{"--report-time"}, {unit + "="}, commas(unit, "")},
      {{"--report-time"}, {unit + "=\t"}, commas(unit, "\\u{9}")},
      {{"--ensure-time"}, {unit + "=100,abc"}, number(unit, "abc")},
      {{"--ensure-time"}, {unit + "=100,200,300"}, number(unit, "200,300")},
      {{"--ensure-time"}, {unit + "= 100,200"}, number(unit, " 100")},
      {{"--ensure-time"}, {unit + "=1.5,2"}, number(unit, "1.5")},
      {{"--ensure-time"}, {unit + "=,"}, number(unit, "")},
      {{"--ensure-time"}, {unit + "=-1,2"}, number(unit, "-1")},
      {{"--ensure-time"}, {unit + "=1,18446744073709551616"}, number(unit, "18446744073709551616")},
      {{"--ensure-time"}, {unit + "=200,100"}, order},
      {{"--ensure-time", "--list"}, {unit + "=abc"}, commas(unit, "abc")},
      {{"--ensure-time"},
       {"RUST_TEST_TIME_INTEGRATION=abc"},
       commas("RUST_TEST_TIME_INTEGRATION", "abc")},
      {{"--report-time"}, {"RUST_TEST_TIME_DOCTEST=1,x"}, number("RUST_TEST_TIME_DOCTEST", "x")},
      {{"--report-time"},
       {"RUST_TEST_TIME_DOCTEST=2,1"},
       "Test execution warn time should be less or equal to the critical time "
       "(RUST_TEST_TIME_DOCTEST is `2,1`)"},
      // Unit, integration, doctest: the first bad one is named.
      {{"--report-time"}, {"RUST_TEST_TIME_DOCTEST=x", unit + "=abc"}, commas(unit, "abc")},
      {{"--report-time"},
       {"RUST_TEST_TIME_DOCTEST=q", "RUST_TEST_TIME_INTEGRATION=z"},
       commas("RUST_TEST_TIME_INTEGRATION", "z")},
      // The time limits first, then the shuffle, then the other values.
      {{"--report-time", "--shuffle-seed", "x"}, {unit + "=x"}, commas(unit, "x")},
      {{"-Z", "unstable-options", "--report-time"},
       {unit + "=x", "RUST_TEST_SHUFFLE_SEED=x"},
       commas(unit, "x")},
      {{"--report-time", "--test-threads", "0", "--color", "x"}, {unit + "=x"}, commas(unit, "x")},
      {{"-Z", "unstable-options", "--ignored", "--include-ignored"},
       {"RUST_TEST_SHUFFLE_SEED=x"},
       seed("x")},
      // The syntax and -Z come before any variable.
      {{"--report-time", "--bogus"}, {unit + "=x"}, "Unrecognized option: 'bogus'"},
      {{"--report-time", "-Z", "bogus"}, {unit + "=x"}, "Unrecognized option to `Z`"},
  };
  for (const Row& row : rows) {
    // Some rows spoil both an argument and a variable, and the expected reason then shows which of
    // the two is checked first.
    const auto result = parse(row.args, row.env);
    ASSERT_FALSE(result.has_value()) << joined(row.args) << joined(row.env);
    EXPECT_EQ(result.error(), row.reason) << joined(row.args) << joined(row.env);
  }
  // --help wins over every bad variable.
  const auto help = parse({"--report-time", "-Z", "unstable-options", "-h"},
                          {unit + "=x", "RUST_TEST_SHUFFLE_SEED=x", "RUST_TEST_THREADS=0"});
  ASSERT_TRUE(help.has_value()) << help.error();
  EXPECT_TRUE(help->help);
}

// A variable's value is the bytes its view holds and no more: a value that
// is a view into a larger buffer is read up to its own end, not to the
// first byte that is not UTF-8 past it.
TEST(Options, VariableEndsWhereItsValueEnds) {
  // Name and value are kept apart here, not as one assignment, because the test lays them out in
  // memory itself.
  struct Row {
    std::vector<std::string> args;
    std::string name;
    std::string value;
    FromEnvironment expected;
  };
  FromEnvironment nocapture;
  nocapture.nocapture = true;
  FromEnvironment seeded;
  // The seed variable turns the shuffle on too, so a correctly read "5" must set both fields.
  seeded.shuffle = true;
  seeded.seed = 5;
  const std::vector<Row> rows{
      {{}, "RUST_TEST_NOCAPTURE", "1", nocapture},
      {{"-Z", "unstable-options"}, "RUST_TEST_SHUFFLE_SEED", "5", seeded},
  };
  for (const Row& row : rows) {
    // The value, then in the same buffer a byte that is not UTF-8.
    const std::string memory = row.name + row.value + "\xff";
    // Holds the name, the value and the stray byte with nothing between them. For the seed row the
    // name takes offsets 0 to 21, the "5" is at 22 and the 0xff at 23. A reader running past the
    // value would see text that is not UTF-8, take the variable as unset, and miss the expected
    // seed.
    const std::string_view all(memory);
    // Both views point into memory, which therefore has to live until the comparison is done.
    // Neither is followed by a terminating zero at its end.
    const std::vector<Variable> environment{
        {all.substr(0, row.name.size()), all.substr(row.name.size(), row.value.size())}};
    const std::vector<std::string_view> args(row.args.begin(), row.args.end());
    // Called directly, because parse() cuts its variables from whole assignments, where the value
    // always ends with its string.
    const auto result = parse_options(args, environment);
    ASSERT_TRUE(result.has_value()) << row.name << result.error();
    EXPECT_EQ(from_environment(*result), row.expected) << row.name;
  }
}

// RUST_TEST_THREADS, read once a run is about to start: the count, or the
// harness's reason; --test-threads wins without the variable being read,
// and --list does not read it.
TEST(Options, ThreadsVariableWhenTheRunStarts) {
  struct Row {
    std::vector<std::string> args;
    std::string value;  // of RUST_TEST_THREADS
    // Three outcomes in one type: a count, no count because the variable was unread or counted as
    // unset, or the reason for a refusal.
    std::expected<std::optional<std::size_t>, std::string> expected;
  };
  const auto refused = [](std::string_view shown) {
    return std::unexpected("RUST_TEST_THREADS is `" + std::string(shown) +
                           "`, should be a positive integer.");
  };
  // The rows with --test-threads 2 pair it with "abc" and "0", both refused elsewhere in the
  // table, which proves that the option keeps the variable from being read. The same goes for
  // --list with "abc". Blanks on either side of the number are refused, not trimmed.
  const std::vector<Row> rows{
      {{}, "1", 1U},
      {{}, "+2", 2U},
      {{}, "007", 7U},
      {{}, "18446744073709551615", SIZE_MAX_VALUE},
      {{"--test-threads", "3"}, "1", 3U},
      {{"--test-threads", "2"}, "abc", 2U},
      {{"--test-threads", "2"}, "0", 2U},
      {{"--list"}, "abc", std::nullopt},
      {{}, "\xff", std::nullopt},
      {{}, "0", refused("0")},
      {{}, "abc", refused("abc")},
      {{}, "", refused("")},
      {{}, "-1", refused("-1")},
      {{}, " 2", refused(" 2")},
      {{}, "2 ", refused("2 ")},
      {{}, "18446744073709551616", refused("18446744073709551616")},
      {{}, "a\nb", refused("a\\u{a}b")},
  };
  for (const Row& row : rows) {
    // Not const, because read_run_variables writes the count into these options. The environment
    // is left empty in this first step, so the count can come only from --test-threads or from the
    // second step.
    auto options = parse(row.args, {});
    ASSERT_TRUE(options.has_value()) << joined(row.args) << options.error();
    const std::string assignment = "RUST_TEST_THREADS=" + row.value;
    // The vector made from assignment is a temporary that lasts until this statement ends, so the
    // text behind the variables is valid for the whole call.
    const auto read = qor::check::read_run_variables(*options, variables({assignment}));
    // Once both sides agree on success or refusal, the branches below may read the value or the
    // error of either one. The check is fatal for that reason.
    ASSERT_EQ(read.has_value(), row.expected.has_value()) << joined(row.args) << assignment;
    if (read) {
      EXPECT_EQ(options->test_threads, *row.expected) << joined(row.args) << assignment;
    } else {
      EXPECT_EQ(read.error(), row.expected.error()) << joined(row.args) << assignment;
    }
  }
  // Unset, it leaves the default of one worker per core.
  Options options;
  // The result only tells success from refusal here. The count itself is written into options, and
  // the next line checks that it was left unset.
  ASSERT_TRUE(qor::check::read_run_variables(options, {}));
  EXPECT_EQ(options.test_threads, std::nullopt);
}

// A time partition's timings: --timings, else QOR_CHECK_TIMINGS, read only
// for a time partition, which the build system's shards become without a
// --partition; either without the other is refused, after the partition's
// own value and before the rows that follow it.
TEST(Options, TimingsComeWithATimePartition) {
  using enum Partition::Kind;
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The outer level separates acceptance from refusal, and the inner one separates a path from
    // no timings at all.
    std::expected<std::optional<std::string>, std::string> timings;
  };
  const std::string none_given =
      "the option --partition time:M/N requires --timings FILE or QOR_CHECK_TIMINGS";
  const std::string no_time =
      "the option --timings requires --partition time:M/N, or shards from TEST_TOTAL_SHARDS "
      "without a --partition";
  const std::vector<std::string> time{"--partition", "time:1/2"};
  // Puts the time partition before the row's own arguments, so those rows need only name what they
  // add.
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), time.begin(), time.end());
    return more;
  };
  // An empty QOR_CHECK_TIMINGS counts as unset, while an empty --timings= is refused. An empty
  // TEST_TOTAL_SHARDS likewise counts as no shards. Shards with no timings are accepted, whereas
  // an explicit time partition without them is not. A count or hash partition on the command line
  // outranks the shards, so --timings beside it is refused even with TEST_TOTAL_SHARDS=2.
  const std::vector<Row> rows{
      {with({"--timings", "a"}), {}, "a"},
      {time, {"QOR_CHECK_TIMINGS=v"}, "v"},
      {with({"--timings", "a"}), {"QOR_CHECK_TIMINGS=v"}, "a"},
      {with({"--timings", "a"}), {"QOR_CHECK_TIMINGS="}, "a"},
      // Without a time partition the variable is not read.
      {{}, {"QOR_CHECK_TIMINGS=v"}, std::nullopt},
      {{"--partition", "count:1/2"}, {"QOR_CHECK_TIMINGS=v"}, std::nullopt},
      {{"--partition", "hash:1/2"}, {"QOR_CHECK_TIMINGS=v", "TEST_TOTAL_SHARDS=2"}, std::nullopt},
      {{}, {"QOR_CHECK_TIMINGS=v", "TEST_TOTAL_SHARDS="}, std::nullopt},
      // Shards without a --partition become a time partition with either.
      {{}, {"TEST_TOTAL_SHARDS=2", "QOR_CHECK_TIMINGS=v"}, "v"},
      {{"--timings", "a"}, {"TEST_TOTAL_SHARDS=2"}, "a"},
      {{"--timings", "a"}, {"TEST_TOTAL_SHARDS=2", "QOR_CHECK_TIMINGS=v"}, "a"},
      {{}, {"TEST_TOTAL_SHARDS=2"}, std::nullopt},
      // Refusals.
      {time, {}, std::unexpected(none_given)},
      {time, {"QOR_CHECK_TIMINGS="}, std::unexpected(none_given)},
      {time, {"QOR_CHECK_TIMINGS=\xff"}, std::unexpected(none_given)},
      {time, {"TEST_TOTAL_SHARDS=2"}, std::unexpected(none_given)},
      {{"--timings", "a"}, {}, std::unexpected(no_time)},
      {{"--timings", "a"}, {"TEST_TOTAL_SHARDS="}, std::unexpected(no_time)},
      {{"--timings", "a", "--partition", "count:1/2"}, {}, std::unexpected(no_time)},
      {{"--timings", "a", "--partition", "hash:1/2"},
       {"TEST_TOTAL_SHARDS=2"},
       std::unexpected(no_time)},
      {with({"--timings="}),
       {"QOR_CHECK_TIMINGS=v"},
       std::unexpected("argument for --timings must not be empty")},
      {{"--timings"}, {}, std::unexpected("Argument to option 'timings' missing")},
      {with({"--timings", "a", "--timings=b"}),
       {},
       std::unexpected("Option 'timings' given more than once")},
      // In the table's order: the partition's value, then the timings,
      // then the rows after them.
      {{"--partition", "time:0/2", "--timings", "a"},
       {},
       std::unexpected(
           "argument for --partition must be count:M/N, hash:M/N or time:M/N with 1 <= M <= N "
           "(was time:0/2)")},
      {with({"--retries", "x"}), {}, std::unexpected(none_given)},
      {{"--retries", "x", "--timings", "a"}, {}, std::unexpected(no_time)},
      {{"--output-limit", "x", "--timings", "a"},
       {},
       std::unexpected(
           "argument for --output-limit must be a number (error: invalid digit found in string)")},
  };
  for (const Row& row : rows) {
    const auto result = parse(row.args, row.env);
    // The two sides can disagree either way round, so the message asks for the reason only when
    // there is one: calling error() on an accepted result is not allowed.
    ASSERT_EQ(result.has_value(), row.timings.has_value())
        << joined(row.args) << joined(row.env) << (result ? "" : result.error());
    if (!result) {
      EXPECT_EQ(result.error(), row.timings.error()) << joined(row.args) << joined(row.env);
      // A refused row has no options to look at, so it ends here.
      continue;
    }
    EXPECT_EQ(result->timings, *row.timings) << joined(row.args) << joined(row.env);
    // Rows that name the partition themselves must also keep it as given. Those that rely on
    // shards have no such argument, and only their timings are checked.
    if (std::ranges::find(row.args, "time:1/2") != row.args.end()) {
      EXPECT_EQ(result->partition, part(Time, 1, 2)) << joined(row.args);
    }
  }
}

TEST(Options, LogfileKeepsItsPath) {
  // No option leaves the path unset, which is different from the empty path that --logfile= gives
  // at the end of this test.
  EXPECT_EQ(parsed({}).logfile, std::nullopt);
  EXPECT_EQ(parsed({"--logfile", "out.log"}).logfile, "out.log");
  EXPECT_EQ(parsed({"--logfile=--list"}).logfile, "--list");
  // The next argument is taken as the path even though it spells an option, and the line after
  // checks that it did not also switch the listing on.
  EXPECT_EQ(parsed({"--logfile", "--list"}).logfile, "--list");
  EXPECT_FALSE(parsed({"--logfile", "--list"}).list);
  // An empty path is accepted and kept, unlike the empty value of --timings.
  EXPECT_EQ(parsed({"--logfile="}).logfile, "");
}

}  // namespace
