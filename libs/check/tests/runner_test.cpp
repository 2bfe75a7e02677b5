// The runner driven as a process through the fixture executable: what runs,
// what the report says, how the command line is refused, and how crashes,
// hangs and machine-readable reports behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "drive.hpp"
#include "fixture_checks.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::shell_quote;

// Starts the fixture executable as a child process and compares its exit status, standard output
// and standard error with the text the runner should print. Each test hands an argument list to
// drive, then reads the returned Ran, usually whole, split by lines or searched with a regular
// expression. Run times and source positions vary, so they are blanked out, matched by pattern or
// cut off before comparing. Expected names and counts come from the checks in the fixture; the
// filtered-out counts are computed from fixture::registry(), which must therefore describe the
// same checks as the executable. The report tests come in plain, JSON and JUnit forms, and the
// signal tests drive the runner through generated bash scripts.
const std::string FIXTURE = QOR_FIXTURE;

// How many of the fixture's checks a run that selects `selected` of them
// counts as filtered out.
std::string filtered_out(std::size_t selected) {
  // The subtraction is unsigned, so `selected` must not exceed the registry's size or the count
  // wraps to a huge number. With 30 registered checks, a run that selects 9 would give "21
  // filtered out".
  return std::to_string(fixture::registry().size() - selected) + " filtered out";
}

// The report with the run time, which varies, blanked out.
std::string without_time(const std::string& report) {
  // Requires exactly two decimals: "finished in 0.03s" becomes "finished in T", while a time
  // printed in another form stays as it is and makes a whole-report comparison fail.
  return std::regex_replace(report, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

TEST(Report, SerialRunShowsEveryOutcomeAndTheFailureTexts) {
  // One thread keeps the checks in listing order and each line whole, which is what lets the
  // complete report be compared as a single string.
  const Ran ran = drive(FIXTURE, {"basic::", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.err, "");
  const std::string file = "libs/check/tests/fixture_checks.cpp";
  // Positions become F:L:C, so editing the fixture does not disturb this text. The raw literal is
  // interrupted twice because escapes have no meaning inside it: once for a real bell character,
  // once for the three bytes of the replacement character that stands where the check wrote
  // invalid text. The nine checks split into 2 passed, 6 failed and 1 ignored. An expected failure
  // that does fail counts as passed; one that passes counts as failed and gets a note instead of
  // an assertion text.
  EXPECT_EQ(without_time(std::regex_replace(ran.out, std::regex(file + ":[0-9]+:[0-9]+"), "F:L:C")),
            R"(
running 9 tests
test basic::expected_failure_fails - should panic ... ok
test basic::expected_failure_passes - should panic ... FAILED
test basic::fails_condition ... FAILED
test basic::fails_equal ... FAILED
test basic::ignored ... ignored, needs a device
test basic::odd_output ... FAILED
test basic::passes ... ok
test basic::throws_non_standard ... FAILED
test basic::throws_standard ... FAILED

failures:

---- basic::expected_failure_passes stdout ----
note: check did not fail as expected at F:L:C
---- basic::fails_condition stdout ----
check 'basic::fails_condition' failed at F:L:C:
assertion failed: 1 + 1 == 3

---- basic::fails_equal stdout ----
before the comparison
check 'basic::fails_equal' failed at F:L:C:
assertion `left == right` failed
  left: 1
 right: 2

---- basic::odd_output stdout ----
quote " backslash \ bell )"
            "\a"
            R"( invalid )"
            "\xEF\xBF\xBD"
            R"( markup <a>&amp; ]]> end
check 'basic::odd_output' failed at F:L:C:
assertion `left == right` failed
  left: "tab\there"
 right: "x"

---- basic::throws_non_standard stdout ----
check 'basic::throws_non_standard' failed at F:L:C:
a non-standard exception escaped the check

---- basic::throws_standard stdout ----
check 'basic::throws_standard' failed at F:L:C:
index 7 outside the buffer


failures:
    basic::expected_failure_passes
    basic::fails_condition
    basic::fails_equal
    basic::odd_output
    basic::throws_non_standard
    basic::throws_standard

test result: FAILED. 2 passed; 6 failed; 1 ignored; 0 measured; )" +
                filtered_out(9) + R"(; finished in T

)");
}

// The place of an assertion failure is the assertion's own line and column
// in the file, relative to the project root.
TEST(Report, FailurePlaceIsTheAssertionInTheSource) {
  const Ran ran = drive(FIXTURE, {"basic::fails_condition"});
  // The match holds iterators into ran.out, not copies of the text, so `ran` has to outlive
  // `found`. Returning the match from the lambda is fine because the searched string lives outside
  // it.
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(ran.out, m, std::regex("failed at ([^:]+):([0-9]+):([0-9]+):"));
    return m;
  }();
  // A successful match has four entries: the whole match, then file, line and column. Without a
  // match the size is 0, and stopping here keeps the conversions below from being given empty
  // text.
  ASSERT_EQ(found.size(), 4U) << ran.out;
  // The reported path is relative to the project root, so the root is put in front to open the
  // file from whatever directory the test runs in.
  std::ifstream source(std::string(QOR_SOURCE_DIR) + "/" + found[1].str());
  ASSERT_TRUE(source) << found[1];
  std::string line;
  for (int i = 0; i < std::stoi(found[2].str()); ++i)
    std::getline(source, line);
#if defined(__clang__)
  // Clang's std::source_location gives a column within the macro's own text
  // for code expanded from it; only the line is the assertion's.
  EXPECT_NE(line.find("QOR_ASSERT(1 + 1 == 3); }"), std::string::npos) << line;
#else
  // Columns start at 1 and string positions at 0, hence the minus one: column 5 takes the text
  // from position 4. The comparison runs to the end of the line, so the fixture must keep the
  // closing brace on the assertion's line with nothing after it.
  EXPECT_EQ(line.substr(std::stoul(found[3].str()) - 1), "QOR_ASSERT(1 + 1 == 3); }");
#endif
}

TEST(Report, ConcurrentRunPrintsWholeLinesAndRunsChecksAtTheSameTime) {
  // The two parallel checks pass only when both run at once.
  const Ran ran = drive(FIXTURE, {"parallel::", "basic::passes", "--test-threads", "3"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  std::vector<std::string> results;
  for (const std::string& line : lines(ran.out)) {
    // Matching on the group names keeps out the "test result:" line, which also begins with "test
    // ".
    if (line.starts_with("test basic") || line.starts_with("test parallel"))
      results.push_back(line);
  }
  // Checks that run at the same time finish in no fixed order, so the lines are sorted before
  // comparing. What is tested is that each line is whole and appears once.
  std::ranges::sort(results);
  EXPECT_EQ(results,
            (std::vector<std::string>{"test basic::passes ... ok", "test parallel::meets_a ... ok",
                                      "test parallel::meets_b ... ok"}));
  EXPECT_NE(ran.out.find("test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; " +
                         filtered_out(3) + ";"),
            std::string::npos);
}

// Checks the two options that change how much is shown: -q shortens the result lines, and
// --show-output adds the output of checks that passed.
TEST(Report, TerseAndShowOutput) {
  const Ran terse = drive(FIXTURE, {"basic::passes", "basic::ignored", "basic::fails_condition",
                                    "-q", "--test-threads", "1"});
  EXPECT_EQ(terse.status, 101);
  // The checks run in the order of their names, not of the filters: fails_condition, ignored,
  // passes. The failure gets a line of its own, then "i" marks the ignored check and "." the
  // passed one, which gives "i." on the next line.
  EXPECT_TRUE(without_time(terse.out).starts_with(
      "\nrunning 3 tests\nbasic::fails_condition --- FAILED\ni.\n"
      "failures:\n\n---- basic::fails_condition stdout ----\n"))
      << terse.out;

  const Ran shown =
      drive(FIXTURE, {"basic::passes", "basic::expected_failure_fails", "--show-output"});
  EXPECT_EQ(shown.status, 0);
  // Cuts the report at the first "successes:" heading. If the heading is missing, find returns
  // npos and substr throws, which fails the test here.
  const std::string successes = shown.out.substr(shown.out.find("\nsuccesses:\n"));
  EXPECT_TRUE(successes.starts_with("\nsuccesses:\n\n---- "));
  EXPECT_NE(successes.find("---- basic::passes stdout ----\nhello from passes\n\n"),
            std::string::npos);
  // The heading appears twice: first over the output blocks, then over the indented list of names.
  // The blank lines in the pattern pin the second one, directly before the result line.
  EXPECT_NE(
      successes.find("\n\nsuccesses:\n    basic::expected_failure_fails\n    basic::passes\n\n"
                     "test result: ok. 2 passed;"),
      std::string::npos);
}

TEST(Report, ReportTimeFollowsOkAndFailed) {
  const Ran ran = drive(FIXTURE, {"basic::passes", "basic::fails_condition", "basic::ignored",
                                  "--report-time", "--test-threads", "1"});
  // Times have three decimals here, unlike the two of the closing "finished in" text, and vary
  // from run to run, so they are matched by pattern.
  EXPECT_TRUE(std::regex_search(
      ran.out, std::regex("\ntest basic::passes \\.\\.\\. ok <[0-9]+\\.[0-9]{3}s>\n")))
      << ran.out;
  EXPECT_TRUE(std::regex_search(
      ran.out,
      std::regex("\ntest basic::fails_condition \\.\\.\\. FAILED <[0-9]+\\.[0-9]{3}s>\n")));
  // A check that did not run has no time, so its line must end directly after the reason even with
  // --report-time.
  EXPECT_NE(ran.out.find("\ntest basic::ignored ... ignored, needs a device\n"), std::string::npos);
}

TEST(Report, ColorsOnlyTheResultWords) {
  const Ran always = drive(FIXTURE, {"basic::passes", "basic::ignored", "basic::fails_equal",
                                     "--color", "always", "--test-threads", "1"});
  // The colour sequence opens right before the word and the reset follows right after it: 32 is
  // green, 31 red and 33 yellow. For the ignored check the reset comes before the comma, so the
  // reason stays uncoloured.
  EXPECT_NE(always.out.find("test basic::passes ... \x1b[32mok\x1b(B\x1b[m\n"), std::string::npos);
  EXPECT_NE(always.out.find("test basic::fails_equal ... \x1b[31mFAILED\x1b(B\x1b[m\n"),
            std::string::npos);
  EXPECT_NE(
      always.out.find("test basic::ignored ... \x1b[33mignored\x1b(B\x1b[m, needs a device\n"),
      std::string::npos);
  // Not a terminal: auto means none.
  for (const char* mode : {"never", "auto"}) {
    const Ran plain = drive(FIXTURE, {"basic::passes", "--color", mode});
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << mode;
  }
}

// One row per malformed command line: the harness's reason on standard
// error, nothing on standard output, no check run, exit status 101.
TEST(CommandLine, MalformedIsRefusedWithOneReason) {
  // `reason` is the message without the "error: " in front and the newline behind, which are added
  // when comparing.
  struct Row {
    std::vector<std::string> args;
    std::string reason;
  };
  // Some rows pin less obvious parsing. In "-qx" the short options are taken one by one, so q is
  // accepted and x refused. "-q" and "--quiet" are one option, named by its long form. "-3" after
  // --test-threads is its value, not another option. The shuffle seed 18446744073709551616 is 2 to
  // the power 64, one more than 64 bits hold. An unknown option is reported ahead of a repeated
  // one standing before it, but "--exact=1" ahead of a later "--bogus".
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
  };
  for (const Row& row : rows) {
    // Collects the quoted arguments so that a failing row can be told from its neighbours, and an
    // empty argument or one with a space stays visible.
    std::string shown;
    for (const std::string& arg : row.args)
      shown += shell_quote(arg) + " ";
    const Ran ran = drive(FIXTURE, row.args);
    EXPECT_EQ(ran.status, 101) << shown;
    EXPECT_EQ(ran.out, "") << shown;
    // Comparing the whole of standard error, not searching it, is what proves that a command line
    // with several mistakes still gets a single reason.
    EXPECT_EQ(ran.err, "error: " + row.reason + "\n") << shown;
  }
}

TEST(CommandLine, HelpWinsOverBadValuesAndGoesToStandardOutput) {
  // Both the zero thread count and the conflicting pair are refused when given alone, as the table
  // above shows. Help is answered before such values are judged, so the status is 0; an unknown
  // option next to --help would still be an error.
  const Ran ran = drive(FIXTURE, {"--test-threads", "0", "-h", "--ignored", "--include-ignored"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  // The usage line repeats the program path as it was invoked, so it is built from FIXTURE and not
  // from a fixed name.
  EXPECT_TRUE(ran.out.starts_with("Usage: " + FIXTURE + " [OPTIONS] [FILTERS...]\n")) << ran.out;
}

// The names --list prints for a selection, one row per way of selecting.
TEST(Selection, FiltersExactSkipAndIgnored) {
  // `names` must be in the order the runner lists them, because the comparison is not sorted. An
  // empty list means the selection matches nothing.
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  // Filters are case-sensitive substrings, and a check is taken when one of them matches. With
  // --exact both filters and --skip need the whole name, so skipping "basic::pass" leaves
  // "basic::passes" in. After "--" an argument is a filter even if it looks like an option. In the
  // row that skips "o", the checks not expected to fail lose fails_condition, ignored, odd_output
  // and the two throws checks, which leaves fails_equal and passes.
  const std::vector<Row> rows{
      {{"fails"},
       {"basic::expected_failure_fails", "basic::fails_condition", "basic::fails_equal"}},
      {{"fails_equal", "throws_standard"}, {"basic::fails_equal", "basic::throws_standard"}},
      {{"Fails"}, {}},
      {{"--exact", "basic::passes"}, {"basic::passes"}},
      {{"--exact", "basic::pass"}, {}},
      {{"basic::", "--skip", "fail", "--skip=throws"},
       {"basic::ignored", "basic::odd_output", "basic::passes"}},
      {{"--exact", "basic::passes", "--skip", "basic::pass"}, {"basic::passes"}},
      {{"--exact", "basic::passes", "basic::ignored", "--skip", "basic::passes"},
       {"basic::ignored"}},
      {{"--ignored"}, {"basic::ignored"}},
      {{"basic::", "--exclude-should-panic", "--skip", "o"},
       {"basic::fails_equal", "basic::passes"}},
      {{"--", "--exact"}, {}},
      {{"-", "::passes"}, {"basic::passes"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    // The listing options go in front, not at the end: in the row that begins with "--", options
    // added after it would be read as filters.
    args.insert(args.begin(), {"--list", "--format", "terse"});
    const Ran ran = drive(FIXTURE, args);
    std::vector<std::string> expected;
    expected.reserve(row.names.size());
    for (const std::string& name : row.names)
      expected.push_back(name + ": test");
    EXPECT_EQ(ran.status, 0);
    // The row is named by its first argument, so each row needs at least one.
    EXPECT_EQ(lines(ran.out), expected) << row.args.front();
  }
}

// The closing count line follows a blank line when names were listed and stands alone when there
// were none. It says "1 test" but "0 tests", and -q drops it together with the blank line.
TEST(Selection, ListCountsAndFilteredOut) {
  EXPECT_EQ(drive(FIXTURE, {"--list", "basic::passes"}).out,
            "basic::passes: test\n\n1 test, 0 benchmarks\n");
  // "basic::" is part of many names but the whole name of none, so with --exact nothing is listed.
  EXPECT_EQ(drive(FIXTURE, {"--list", "--exact", "basic::"}).out, "0 tests, 0 benchmarks\n");
  EXPECT_EQ(drive(FIXTURE, {"--list", "-q", "basic::passes"}).out, "basic::passes: test\n");
  // The filter "ignored" selects basic::ignored by substring without running it. The check counts
  // as ignored and not as filtered out, so two checks are selected and the run still passes.
  const Ran ran = drive(FIXTURE, {"basic::passes", "ignored"});
  EXPECT_NE(ran.out.find("test result: ok. 1 passed; 0 failed; 1 ignored; 0 measured; " +
                         filtered_out(2) + ";"),
            std::string::npos)
      << ran.out;
  // With --include-ignored the check really runs, and it fails; that failure and the status 101
  // are the evidence that it was not passed over.
  const Ran included = drive(FIXTURE, {"basic::ignored", "--include-ignored"});
  EXPECT_EQ(included.status, 101);
  EXPECT_NE(included.out.find("test basic::ignored ... FAILED"), std::string::npos);
}

TEST(Selection, ExpectedFailuresTestAndBench) {
  // "basic::expected" matches the two checks expected to fail, and both are then excluded, which
  // leaves a valid run of nothing.
  const Ran excluded = drive(FIXTURE, {"basic::expected", "--exclude-should-panic"});
  EXPECT_NE(excluded.out.find("running 0 tests"), std::string::npos);
  // With no benchmarks registered, --bench reports every check ignored.
  const Ran bench = drive(FIXTURE, {"basic::pass", "basic::fails_equal", "--bench"});
  EXPECT_EQ(bench.status, 0);
  EXPECT_NE(bench.out.find("test result: ok. 0 passed; 0 failed; 2 ignored;"), std::string::npos)
      << bench.out;
  // Giving --test next to --bench brings the checks back: the same kind of selection now passes
  // instead of being ignored.
  const Ran both = drive(FIXTURE, {"basic::passes", "--bench", "--test"});
  EXPECT_NE(both.out.find("test result: ok. 1 passed; 0 failed; 0 ignored;"), std::string::npos)
      << both.out;
}

TEST(Schedule, ShuffleSeedGivesTheSameOrderEveryTime) {
  // Runs the fixture with the given seed and returns the names in the order they ran. The
  // selection is the nine basic checks plus crash::writes_to_fd1, ten in total, on one thread so
  // that the order of the lines is the order of the run.
  const auto order = [](const std::string& seed) {
    const Ran ran =
        drive(FIXTURE, {"basic::", "crash::writes", "--test-threads", "1", "--shuffle-seed", seed});
    std::vector<std::string> names;
    for (const std::string& line : lines(ran.out)) {
      // The " ... " between name and result sets a check's line apart from the closing "test
      // result:" line, which has the same start.
      if (line.starts_with("test ") && line.find(" ... ") != std::string::npos) {
        // Skips the five characters of "test " and takes the text up to the next space. In "test
        // basic::passes ... ok" that space is at position 18, so 13 characters are kept. A " -
        // should panic" after the name is dropped the same way.
        names.push_back(line.substr(5, line.find(' ', 5) - 5));
      }
    }
    // The lambda returns a value, so this has to be an EXPECT: the ASSERT macros return from the
    // enclosing function without one. The header must repeat the seed, so that an order can be
    // asked for again.
    EXPECT_NE(ran.out.find("\nrunning 10 tests (shuffle seed: " + seed + ")\n"), std::string::npos)
        << ran.out;
    return names;
  };
  const std::vector<std::string> first = order("7");
  // Makes sure that ten names were parsed before orders are compared; otherwise a change in the
  // line format could be mistaken for a change in scheduling.
  ASSERT_EQ(first.size(), 10U);
  EXPECT_EQ(order("7"), first);
  // An unshuffled run would be in name order, so a sorted result would mean that the seed had no
  // effect.
  EXPECT_FALSE(std::ranges::is_sorted(first));
  // Ten checks have 3,628,800 possible orders, so two seeds that really steer the shuffle are very
  // unlikely to agree. A changed shuffle or a changed set of basic checks gives new orders to
  // compare here.
  EXPECT_NE(order("8"), first);
}

TEST(Schedule, SlowCheckNoticeOnceAfterTheThreshold) {
  // The check sleeps for two seconds and the threshold is one, which leaves about a second for the
  // notice to come before the result.
  const Ran ran =
      drive(FIXTURE, {"slow::", "basic::passes", "--warn-after", "1", "--test-threads", "2"});
  EXPECT_EQ(ran.status, 0);
  const std::string notice = "test slow::sleeps_two_seconds has been running for over 1 second\n";
  const auto at = ran.out.find(notice);
  ASSERT_NE(at, std::string::npos) << ran.out;
  // Searching again from one character past the first hit finds a second notice, if there is one.
  EXPECT_EQ(ran.out.find(notice, at + 1), std::string::npos);
  EXPECT_LT(at, ran.out.find("test slow::sleeps_two_seconds ... ok"));
  // Without --warn-after the same two-second check must finish with no notice, so the default
  // threshold has to stay above its run time.
  EXPECT_EQ(drive(FIXTURE, {"slow::", "--test-threads", "2"}).out.find("running for over"),
            std::string::npos);
}

// The calling thread runs out of checks while the slow one still runs on
// another worker: its notice still comes, before its result.
TEST(Schedule, SlowCheckNoticeOnAnotherWorker) {
  // The two parallel checks wait for each other and the slow one takes a worker for two seconds,
  // so three threads let all of them start at once.
  const Ran ran =
      drive(FIXTURE, {"parallel::", "slow::", "--warn-after", "1", "--test-threads", "3"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  const auto at =
      ran.out.find("test slow::sleeps_two_seconds has been running for over 1 second\n");
  ASSERT_NE(at, std::string::npos) << ran.out;
  EXPECT_LT(at, ran.out.find("test slow::sleeps_two_seconds ... ok"));
}

// A run of one check whose report is written as it comes (nothing for the
// monitor to flush) still gets its slow notice, in both isolations.
TEST(Schedule, SlowNoticeForALoneCheckWhoseReportIsNotBuffered) {
  // With --isolation process the check runs in a process of its own, so the notice is tested both
  // where the runner itself executes the check and where it waits for another process.
  for (const char* isolation : {"thread", "process"}) {
    const Ran ran =
        drive(FIXTURE, {"slow::sleeps_two_seconds", "--exact", "--warn-after", "1",
                        "--test-threads", "2", "--nocapture", "--isolation", isolation});
    EXPECT_EQ(ran.status, 0) << ran.out;
    const auto at =
        ran.out.find("test slow::sleeps_two_seconds has been running for over 1 second\n");
    ASSERT_NE(at, std::string::npos) << isolation << ":\n" << ran.out;
    // A single check is selected, so the first "... ok" in the output can only be its result.
    EXPECT_LT(at, ran.out.find("... ok")) << isolation << ":\n" << ran.out;
  }
}

// A run of one check with several threads asked for (the default on a
// machine of several cores) is laid out as any concurrent run: its slow
// notice and what it prints with --nocapture come on lines of their own,
// then its line with its result, never inside that line.
TEST(Schedule, ALoneCheckOnSeveralThreadsKeepsItsLineWhole) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // lines in this order
  };
  const std::string notice = "test slow::sleeps_two_seconds has been running for over 1 second";
  const std::string slow_line = "test slow::sleeps_two_seconds ... ok";
  // With several threads the name and result are printed together once the check is done, so a
  // notice or a greeting comes before the line. With one thread the line is begun first and the
  // output lands after its dots, as NocapturePrintsStraightThrough expects.
  const std::vector<Row> rows{
      {{"slow::", "--warn-after", "1", "--test-threads", "4"}, {notice, slow_line}},
      {{"slow::", "--warn-after", "1", "--test-threads", "4", "--isolation", "process"},
       {notice, slow_line}},
      {{"slow::", "--warn-after", "1", "--test-threads", "2", "--nocapture"}, {notice, slow_line}},
      {{"basic::passes", "--exact", "--nocapture", "--test-threads", "4"},
       {"hello from passes", "test basic::passes ... ok"}},
      {{"basic::passes", "--exact", "--nocapture", "--test-threads", "4", "--isolation", "process"},
       {"hello from passes", "test basic::passes ... ok"}},
  };
  for (const Row& row : rows) {
    const Ran ran = drive(FIXTURE, row.args);
    std::string what;
    for (const std::string& arg : row.args)
      what += arg + " ";
    EXPECT_EQ(ran.status, 0) << what << ran.out << ran.err;
    const std::vector<std::string> shown = lines(ran.out);
    auto at = shown.begin();
    for (const std::string& line : row.expected) {
      // Each search starts where the previous one ended, which checks the order as well as the
      // presence. Once a line is missing, `at` stays at the end and the lines after it are
      // reported as missing too.
      at = std::find(at, shown.end(), line);
      EXPECT_NE(at, shown.end()) << what << ": no line " << line << " in order\n" << ran.out;
    }
    // No other line of a check: nothing doubled, nothing joined.
    const auto of_a_check = [](const std::string& l) {
      return l.starts_with("test ") && !l.starts_with("test result: ");
    };
    // The slow notice also begins with "test " and is counted on both sides: a slow row expects
    // two such lines, a basic::passes row one. A repeated result line would raise the first count
    // and fail here.
    EXPECT_EQ(std::ranges::count_if(shown, of_a_check),
              std::ranges::count_if(row.expected, of_a_check))
        << what << ran.out;
  }
}

TEST(Isolation, CrashesAndHangsFailOnlyTheirCheck) {
  // Selects 14 checks: ten in crash::, the two whose names begin with basic::expected, and two
  // ordinary ones. The time-out ends the hanging check after three seconds, and --show-output is
  // needed to see what the passing checks wrote.
  const Ran ran =
      drive(FIXTURE, {"crash::", "basic::passes", "basic::fails_equal", "basic::expected",
                      "--isolation", "process", "--timeout", "3", "--show-output"});
  EXPECT_EQ(ran.status, 101);
  for (const char* line :
       {"test basic::passes ... ok", "test crash::writes_to_fd1 ... ok",
        "test basic::expected_failure_fails - should panic ... ok",
        "test basic::expected_failure_passes - should panic ... FAILED",
        "test basic::fails_equal ... FAILED", "test crash::aborts ... FAILED",
        "test crash::exits ... FAILED", "test crash::hangs ... FAILED",
        "test crash::leaves_a_process ... FAILED", "test crash::segfaults ... FAILED",
        "test crash::closes_its_output ... ok", "test crash::prints_then_aborts ... FAILED",
        "test crash::terminates ... FAILED"}) {
    // The newline added to each text requires the result to end the line, so nothing that a check
    // wrote may be glued to it.
    EXPECT_NE(ran.out.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  // Returns one check's block from the failure or success section, from its heading up to the
  // first blank line, or an empty string when the heading is missing, so that the searches below
  // fail. Text behind a blank line inside a block is not seen.
  const auto block = [&](const std::string& name) {
    const auto at = ran.out.find("---- " + name + " stdout ----\n");
    return at == std::string::npos ? std::string()
                                   : ran.out.substr(at, ran.out.find("\n\n", at) - at);
  };
  // The runner's verdict must start a line of its own, hence the leading newline in these
  // patterns. The numbers are those of Linux: 6 for SIGABRT and 11 for SIGSEGV.
  EXPECT_NE(block("crash::aborts").find("\nkilled by signal 6 (SIGABRT)"), std::string::npos);
  EXPECT_NE(block("crash::prints_then_aborts").find("printed before the crash\n"),
            std::string::npos);
  // An uncaught failure that reaches std::terminate ends in abort by default, so this check is
  // reported with the same signal as the one that aborts directly.
  EXPECT_NE(block("crash::terminates").find("\nkilled by signal 6 (SIGABRT)"), std::string::npos);
  EXPECT_NE(block("crash::exits").find("\nexited with status 3"), std::string::npos);
  EXPECT_NE(block("crash::hangs").find("\ntimed out after 3 s"), std::string::npos);
  // Leaving a process behind is a failure in itself, and the message says how many there were.
  EXPECT_NE(block("crash::leaves_a_process").find("\nleft 1 process running"), std::string::npos);
  // What the check wrote before crashing stays with it.
  EXPECT_NE(block("crash::segfaults").find("about to crash\ncheck 'crash::segfaults' failed at "),
            std::string::npos);
  EXPECT_NE(block("crash::segfaults").find("\nkilled by signal 11 (SIGSEGV)"), std::string::npos);
  EXPECT_NE(
      block("basic::fails_equal").find("assertion `left == right` failed\n  left: 1\n right: 2"),
      std::string::npos);
  // Text written directly to descriptor 1, past the standard streams, is still collected from the
  // check's process and shown under its name.
  EXPECT_NE(block("crash::writes_to_fd1").find("straight to fd 1"), std::string::npos);
  // The four that pass are basic::passes, basic::expected_failure_fails, crash::writes_to_fd1 and
  // crash::closes_its_output. The other ten fail, which makes up the 14 selected.
  EXPECT_NE(ran.out.find("test result: FAILED. 4 passed; 10 failed; 0 ignored; 0 measured; " +
                         filtered_out(14) + ";"),
            std::string::npos);
}

// A runner ended by a signal ends its checks' processes first: the hanging
// check's process group is not left behind.
TEST(Isolation, EndingTheRunnerEndsTheChecksProcesses) {
  // TERM as from a supervisor; PIPE as when the reader of the report goes.
  for (const std::string signal : {"TERM", "PIPE"}) {
    // The script polls up to 50 times at 0.1 s, about five seconds, until a child of the runner
    // has a child of its own, then signals the runner and waits for it. The children's numbers are
    // collected beforehand, since after the runner's death they can no longer be found through
    // their parent. `running` counts a zombie, state Z in /proc, as gone: it has ended and is
    // merely not yet reaped. Leftovers are killed at the end, so a failing run does not leave them
    // behind.
    const std::string script = shell_quote(FIXTURE) +
                               R"( crash::hangs --isolation process >/dev/null 2>&1 &
parent=$!
# Once the check runs, every child of the runner (its keeper, and what
# starts keepers) is there.
for i in $(seq 50); do
  children=$(pgrep -P $parent)
  for child in $children; do pgrep -P $child >/dev/null && break 2; done
  sleep 0.1
done
[ -n "$children" ] || { echo "no child"; exit 1; }
kill -)" + signal + R"( $parent; wait $parent
running() { for child in $children; do
  [ -e /proc/$child ] && ! grep -q ') Z' /proc/$child/stat && return 0; done; return 1; }
for i in $(seq 50); do
  running || { echo gone; exit 0; }
  sleep 0.1
done
kill -KILL $children; echo left)";
    const Ran ran = drive("bash", {"-c", script});
    // The script prints "no child" when no child was found and "left" when one outlives the
    // runner, so an exact "gone" rules out both.
    EXPECT_EQ(ran.out, "gone\n") << signal << ": " << ran.err;
  }
}

// With --nocapture a check's text comes out as it is written, between the
// line's start and its result, and its failure text on standard error.
TEST(Report, NocapturePrintsStraightThrough) {
  // One thread matters here: the runner can then print the start of the line before the check
  // runs, so the check's text follows the dots and FAILED comes on the next line.
  const Ran ran =
      drive(FIXTURE, {"basic::fails_equal", "--exact", "--nocapture", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_TRUE(ran.out.starts_with(
      "\nrunning 1 test\ntest basic::fails_equal ... before the comparison\nFAILED\n"))
      << ran.out;
  EXPECT_NE(ran.err.find("check 'basic::fails_equal' failed at "), std::string::npos);
}

// Every JSON line parses on its own; the events and counts are the
// harness's, in its key order.
TEST(Json, LinesParseAndCarryTheEvents) {
  ASSERT_STRNE(QOR_JQ, "") << "jq is needed for this test";
  const std::string jq = shell_quote(QOR_JQ);
  // The last argument is a command that the report is passed through: ran.out holds what jq
  // printed, while the status is still the runner's 101. With -c, jq writes each object on one
  // line without spaces, so the patterns below have none, although the runner's own lines do.
  const Ran ran = drive(FIXTURE,
                        {"basic::", "crash::writes", "--format", "json", "--report-time",
                         "--isolation", "process", "-Z", "unstable-options"},
                        jq + " -c .");
  EXPECT_EQ(ran.status, 101);
  const std::vector<std::string> events = lines(ran.out);
  // Two suite events, one at each end, plus a start and a result for each of the ten selected
  // checks make 22. The ignored check is counted with both as well.
  ASSERT_EQ(events.size(), 22U) << ran.out;
  EXPECT_EQ(events.front(), R"({"type":"suite","event":"started","test_count":10})");
  // The run time is the last thing compared by no one, so the line is cut in front of it. The
  // three passes are basic::passes, basic::expected_failure_fails and crash::writes_to_fd1; with
  // six failures and one ignored they make ten.
  EXPECT_EQ(
      events.back().substr(0, events.back().find(",\"exec_time\":")),
      R"({"type":"suite","event":"failed","passed":3,"failed":6,"ignored":1,"measured":0,"filtered_out":)" +
          std::to_string(fixture::registry().size() - 10));
  // Compares just the beginning of each line, so a pattern can stop before a run time or captured
  // output.
  const auto has = [&](const std::string& prefix) {
    return std::ranges::any_of(events, [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_TRUE(has(R"({"type":"test","event":"started","name":"basic::passes"})"));
  EXPECT_TRUE(has(R"({"type":"test","name":"basic::passes","event":"ok","exec_time":)"));
  EXPECT_TRUE(has(
      R"({"type":"test","name":"basic::ignored","event":"ignored","message":"needs a device"})"));
  EXPECT_TRUE(has(R"({"type":"test","name":"basic::odd_output","event":"failed","exec_time":)"));
  EXPECT_TRUE(has(
      R"({"type":"test","name":"basic::expected_failure_passes","event":"failed","exec_time":)"));
  // The raw write to fd 1 went to the check's process, not into the stream.
  EXPECT_TRUE(has(R"({"type":"test","name":"crash::writes_to_fd1","event":"ok")"));

  // --show-output gives passing checks their output too.
  const Ran shown =
      drive(FIXTURE, {"basic::passes", "--format", "json", "--show-output"}, jq + " -c .");
  EXPECT_NE(
      shown.out.find(
          R"({"type":"test","name":"basic::passes","event":"ok","stdout":"hello from passes\n"})"),
      std::string::npos)
      << shown.out;

  // The filter keeps the events that carry output, and -r prints the decoded string. The
  // comparison is thus with the text after a round trip: quote, backslash and bell come back
  // unchanged, and the invalid part arrives as the replacement character.
  const Ran odd = drive(FIXTURE, {"basic::odd_output", "--format", "json"},
                        jq + " -r 'select(.stdout) | .stdout'");
  EXPECT_TRUE(odd.out.starts_with(
      "quote \" backslash \\ bell \a invalid \xEF\xBF\xBD markup <a>&amp; ]]> end\n"))
      << odd.out;
}

TEST(Json, ListingCarriesSourcePositions) {
  ASSERT_STRNE(QOR_JQ, "") << "jq is needed for this test";
  const Ran ran = drive(FIXTURE, {"--list", "--format", "json", "basic::ignored", "basic::passes"},
                        shell_quote(QOR_JQ) + " -c .");
  const std::vector<std::string> events = lines(ran.out);
  // Four lines: the discovery event, one for each of the two checks, and the completion event with
  // the totals.
  ASSERT_EQ(events.size(), 4U) << ran.out;
  EXPECT_EQ(events[0], R"({"type":"suite","event":"discovery"})");
  // The pattern ends at start_line because the number behind it moves whenever the fixture is
  // edited.
  EXPECT_TRUE(events[1].starts_with(
      R"({"type":"test","event":"discovered","name":"basic::ignored","ignore":true,"ignore_message":"needs a device","source_path":"libs/check/tests/fixture_checks.cpp","start_line":)"))
      << events[1];
  EXPECT_EQ(
      events[3],
      R"({"type":"suite","event":"completed","tests":2,"benchmarks":0,"total":2,"ignored":1})");
}

// Provides the step shared by the JUnit tests: run a program, check its report against the schema
// and return the text for closer inspection. The report goes through a temporary file because
// xmllint is given a path to read.
class Junit : public ::testing::Test {
 protected:
  // Runs `program` with `args` and --format junit, and validates the
  // document against the schema CI servers read.
  static std::string validated(const std::string& program, std::vector<std::string> args) {
    EXPECT_STRNE(QOR_XMLLINT, "") << "xmllint is needed for this test";
    // The format is added here, so callers must not pass --format themselves: a repeated option is
    // refused. They must not pass "--" either, which would turn the two added arguments into
    // filters.
    args.insert(args.end(), {"--format", "junit"});
    const Ran ran = drive(program, args);
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/qor-junit-XXXXXX";
    const int fd = ::mkstemp(path);
    // A short or failed write gives another count than the size, so a truncated file is reported
    // here and not just as a puzzling schema error.
    EXPECT_EQ(::write(fd, ran.out.data(), ran.out.size()), static_cast<ssize_t>(ran.out.size()));
    ::close(fd);
    const Ran lint = drive(QOR_XMLLINT, {"--noout", "--schema", QOR_JUNIT_SCHEMA, path});
    ::unlink(path);
    // The runner's own status is not looked at, because reports of failing runs are validated here
    // as well. The linter's messages and the document are both printed on a mismatch.
    EXPECT_EQ(lint.status, 0) << lint.err << "\n" << ran.out;
    return ran.out;
  }
};

TEST_F(Junit, FailuresCrashesAndIgnoredValidate) {
  // Nine basic and ten crash checks make 19. Six of the basic ones fail, and eight of the crash
  // ones, the exceptions being writes_to_fd1 and closes_its_output, which gives 14; the one
  // skipped is basic::ignored.
  const std::string doc =
      validated(FIXTURE, {"basic::", "crash::", "--isolation", "process", "--timeout", "2"});
  EXPECT_NE(doc.find(R"( tests="19" failures="14" errors="0" skipped="1" )"), std::string::npos)
      << doc;
  // UTF-8 behind a byte-order mark, whatever the checks wrote.
  EXPECT_TRUE(doc.starts_with("\xEF\xBB\xBF<?xml ")) << doc.substr(0, 40);
  const std::string place = "libs/check/tests/fixture_checks.cpp:[0-9]+:[0-9]+";
  const auto has = [&](const std::string& pattern) {
    return std::regex_search(doc, std::regex(pattern));
  };
  // The message is the one-line gist a summary table shows: the runner's
  // own, not the check's imitation of it, with the place and the values.
  EXPECT_TRUE(has(
      R"(<testcase classname="crash" name="imitates_its_failure_line" time="[0-9.]+">)"
      R"(<failure message="assertion failed: 1 \+ 1 == 3 at )" +
      place +
      R"(" type="assert">check 'crash::imitates_its_failure_line' failed at nowhere\nnot the message\n)"))
      << doc;
  // The plain report spreads this failure over three lines; the message attribute folds it into
  // one, with the two values in parentheses. The body still begins with what the check printed
  // beforehand.
  EXPECT_TRUE(has(
      "<failure message=\"assertion `left == right` failed \\(left: 1, right: 2\\) at " + place +
      "\" type=\"assert\">before the comparison\ncheck 'basic::fails_equal' failed at "));
  EXPECT_TRUE(has(R"(<failure message="index 7 outside the buffer at )" + place +
                  R"(" type="exception">)"));
  // A crash, a time-out and an exit at the check's own place.
  EXPECT_TRUE(has("<failure message=\"killed by signal 11 \\(SIGSEGV\\) at " + place +
                  "\" type=\"signal\">about to crash"))
      << doc;
  EXPECT_TRUE(has("<failure message=\"timed out after 2 s at " + place + "\" type=\"timeout\">"));
  EXPECT_TRUE(has("<failure message=\"exited with status 3 at " + place + "\" type=\"exit\">"));
  EXPECT_TRUE(has(
      R"(<testcase classname="basic" name="ignored" time="0\.0+"><skipped message="needs a device"/></testcase>)"));
  // Times to the microsecond.
  EXPECT_TRUE(has(R"(<testcase classname="basic" name="passes" time="[0-9]+\.[0-9]{6}"/>)")) << doc;
  // The check's text already contains "&amp;", so its ampersand is escaped once more to
  // "&amp;amp;". The "]]>" needs its last character escaped, since XML does not allow that
  // sequence in ordinary text.
  EXPECT_NE(doc.find(R"(markup &lt;a&gt;&amp;amp; ]]&gt; end)"), std::string::npos);
  // The output of passing checks is left out unless --show-output is given, as the second document
  // below confirms.
  EXPECT_EQ(doc.find("hello from passes"), std::string::npos);
  EXPECT_NE(doc.find("bell \\u{7} invalid \xEF\xBF\xBD"), std::string::npos);
  const std::string shown = validated(FIXTURE, {"basic::passes", "--show-output"});
  EXPECT_NE(shown.find("<system-out>hello from passes\n</system-out></testcase>"),
            std::string::npos)
      << shown;
}

// A script that starts `runner` (a command line) in the background, its
// JSON report to `json`, sends it SIG`signal` once the check crash::hangs has
// started, and says "status N", N the runner's exit status. With job
// control, as from a terminal, so that SIGINT and SIGQUIT are not ignored;
// and with no core file, which SIGQUIT would leave.
std::string signalled_once_hanging(const std::string& runner, const std::string& json,
                                   const std::string& signal) {
  // The old JSON file is removed first. Otherwise a report from an earlier round would satisfy the
  // grep at once, and the signal would be sent before this round's check had started.
  std::string script = "set -m\nulimit -c 0\nrm -f " + shell_quote(json) + "\n" + runner;
  // The options and the redirection are appended to `runner`, which may start with variable
  // assignments but must not contain a format or a redirection of its own.
  script += " --format json > " + shell_quote(json);
  // Looks at the report up to 1200 times, 0.05 s apart, so for about a minute, and sends the
  // signal even if the event never shows up. The pattern has spaces after the colons because this
  // is the runner's own output, not rewritten by jq.
  script += R"sh( 2>/dev/null &
runner=$!
for i in $(seq 1200); do
  grep -q '"event": "started", "name": "crash::hangs"' )sh";
  script += shell_quote(json);
  script += R"sh( && break
  sleep 0.05
done
kill -)sh";
  script += signal;
  // The shell's wait gives 128 plus the signal number for a process that died by a signal, so the
  // printed status tells such a death from an ordinary exit with 101.
  script += R"sh( $runner; wait $runner; echo "status $?")sh";
  return script;
}

// A run ended by SIGTERM (a build system's time-out, a cancelled CI job),
// SIGINT or SIGHUP still leaves its whole report, in every mode: the JUnit
// file valid, with the check that ended, the one the signal cut short as an
// error naming it, the one never started as skipped; the JSON report ends
// with its suite event; and the runner dies by the signal.
TEST(Interrupted, ARunEndedBySignalLeavesItsReport) {
  ASSERT_STRNE(QOR_XMLLINT, "") << "xmllint is needed for this test";
  // The process id in the name keeps test processes that run at the same time out of each other's
  // reports.
  const std::string dir = ::testing::TempDir() + "qor-stopped-" + std::to_string(::getpid());
  ASSERT_EQ(drive("mkdir", {"-p", dir}).status, 0);
  const std::string junit = dir + "/junit.xml";
  const std::string json = dir + "/report.json";
  // The name goes to kill and into the expected texts; the number goes into the expected status
  // and the message.
  const std::vector<std::pair<std::string, int>> signals{
      {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
  for (const std::string mode : {"", "--isolation process", "--force-run-in-process"}) {
    for (const auto& [name, number] : signals) {
      std::string what = name;
      what += ' ';
      what += mode;
      // Removes the previous round's file, so that a run which writes no report cannot pass on an
      // old one.
      drive("rm", {"-f", junit});
      // One run writes both reports: JUnit to the file named by XML_OUTPUT_FILE and JSON to
      // standard output. On a single thread the three checks run in order, so when the signal
      // arrives basic::passes is done, crash::hangs is running and slow::sleeps_two_seconds has
      // not begun.
      const Ran ran = drive(
          "bash", {"-c", signalled_once_hanging("XML_OUTPUT_FILE=" + shell_quote(junit) + " " +
                                                    shell_quote(FIXTURE) +
                                                    " --exact basic::passes crash::hangs "
                                                    "slow::sleeps_two_seconds --test-threads 1 " +
                                                    mode,
                                                json, name)});
      // SIGTERM is 15, so the expected status is 143; SIGINT gives 130 and SIGHUP 129.
      EXPECT_EQ(ran.out, "status " + std::to_string(128 + number) + "\n") << what << ran.err;

      const Ran lint = drive(QOR_XMLLINT, {"--noout", "--schema", QOR_JUNIT_SCHEMA, junit});
      EXPECT_EQ(lint.status, 0) << what << lint.err;
      const std::string doc = drive("cat", {junit}).out;
      // The parentheses are escaped because this text becomes part of regular expressions, in the
      // JUnit checks and in the JSON one.
      const std::string signal = "signal " + std::to_string(number) + " \\(SIG" + name + "\\)";
      const auto has = [&](const std::string& pattern) {
        return std::regex_search(doc, std::regex(pattern));
      };
      EXPECT_TRUE(has(R"( tests="3" failures="0" errors="1" skipped="1" )")) << what << doc;
      EXPECT_TRUE(has(R"(<testcase classname="basic" name="passes" time="[0-9.]+"/>)"))
          << what << doc;
      EXPECT_TRUE(has(R"(<testcase classname="crash" name="hangs" time="[0-9.]+">)"
                      R"(<error message="the run was ended by )" +
                      signal + R"( while this check ran at [^"]+" type="interrupted">)"))
          << what << doc;
      // Matching the closing tags up to the very end of the document shows that the report was
      // finished and not cut off in the middle.
      EXPECT_TRUE(has(R"(<testcase classname="slow" name="sleeps_two_seconds" time="0\.0+">)"
                      R"(<skipped message="not run: the run was ended by )" +
                      signal + R"("/></testcase></testsuite></testsuites>\n$)"))
          << what << doc;

      const std::vector<std::string> events = lines(drive("cat", {json}).out);
      ASSERT_FALSE(events.empty()) << what;
      // JSON has no separate count for errors, so the interrupted check is counted as failed. The
      // check that never started is in none of the counts: 1 passed and 1 failed out of three
      // selected.
      EXPECT_TRUE(events.back().starts_with(
          R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 0, )"))
          << what << events.back();
      EXPECT_TRUE(std::ranges::any_of(events, [&](const std::string& e) {
        return std::regex_search(e, std::regex(R"(^\{ "type": "test", "name": "crash::hangs", )"
                                               R"("event": "failed", .*the run was ended by )" +
                                               signal));
      })) << what;
      // Unlike the JUnit file, which lists the check that never started as skipped, the JSON
      // stream must not mention it.
      EXPECT_FALSE(std::ranges::any_of(events, [](const std::string& e) {
        return e.find("slow::sleeps_two_seconds") != std::string::npos;
      })) << what;
    }
  }
  drive("rm", {"-rf", dir});
}

// A signal that does not leave the report to complete (SIGQUIT, SIGPIPE)
// ends the run at once, in every mode, and the runner dies by that very
// signal, as a shell or a build system expects to see it.
TEST(Interrupted, ARunEndedByQuitOrPipeDiesByThatSignal) {
  const std::string dir = ::testing::TempDir() + "qor-quit-" + std::to_string(::getpid());
  ASSERT_EQ(drive("mkdir", {"-p", dir}).status, 0);
  const std::string json = dir + "/report.json";
  const std::vector<std::pair<std::string, int>> signals{{"QUIT", SIGQUIT}, {"PIPE", SIGPIPE}};
  for (const std::string mode : {"", "--isolation process", "--force-run-in-process"}) {
    for (const auto& [name, number] : signals) {
      // Just the status is compared, 131 for SIGQUIT and 141 for SIGPIPE. The JSON file serves to
      // tell when the check has started; its content is not examined.
      const Ran ran = drive(
          "bash", {"-c", signalled_once_hanging(
                             shell_quote(FIXTURE) + " --exact crash::hangs " + mode, json, name)});
      EXPECT_EQ(ran.out, "status " + std::to_string(128 + number) + "\n")
          << name << ' ' << mode << ran.err;
    }
  }
  drive("rm", {"-rf", dir});
}

// A filter that matches nothing runs nothing and passes, as the harness
// does, but says so on standard error, once per such filter; so does
// --exact without a filter, which selects everything.
TEST(Selection, AFilterThatMatchesNothingIsNoted) {
  // `err` is the complete expected standard error, empty when no note is due. `ran` is the number
  // of checks that should be selected and pass.
  struct Row {
    std::vector<std::string> args;
    std::string err;
    std::size_t ran;
  };
  // A note depends on the filter alone. A --skip that matches nothing gives none, and neither does
  // a filter whose matches are all skipped again, though zero checks run. --exact applies to the
  // filters on both sides of it: in the last row basic::passes is a whole name, while
  // basic::ignore is not and is noted.
  const std::vector<Row> rows{
      {{"nosuchcheck"}, "note: the filter 'nosuchcheck' matched no check\n", 0},
      {{"--exact", "passes"},
       "note: the filter 'passes' matched no check's whole name (--exact)\n",
       0},
      {{"basic::passes", "nosuch", "basic::passez"},
       "note: the filter 'nosuch' matched no check\nnote: the filter 'basic::passez' matched no "
       "check\n",
       1},
      {{"--exact", "basic::passes"}, "", 1},
      {{"basic::passes", "--skip", "nosuch"}, "", 1},
      {{"basic::pass", "--skip", "basic::pass"}, "", 0},
      {{"basic::passes", "--include-ignored", "--exact", "basic::ignore"},
       "note: the filter 'basic::ignore' matched no check's whole name (--exact)\n",
       1},
  };
  for (const Row& row : rows) {
    const Ran ran = drive(FIXTURE, row.args);
    std::string where;
    for (const std::string& arg : row.args)
      where += arg + " ";
    EXPECT_EQ(ran.status, 0) << where << ran.out;
    EXPECT_EQ(ran.err, row.err) << where;
    // The selected checks all pass, so the same number serves as the passed count and for working
    // out how many were filtered out.
    EXPECT_NE(ran.out.find("\ntest result: ok. " + std::to_string(row.ran) +
                           " passed; 0 failed; 0 ignored; 0 measured; " + filtered_out(row.ran) +
                           "; finished in "),
              std::string::npos)
        << where << ran.out;
  }
  // --exact without a filter takes every check: here, as listed.
  const Ran listed = drive(FIXTURE, {"--exact", "--list"});
  EXPECT_EQ(listed.status, 0);
  // The note goes to standard error, so a program that reads the listing from standard output does
  // not meet it among the names.
  EXPECT_EQ(listed.err, "note: --exact was given without a filter: every check is selected\n");
  EXPECT_NE(listed.out.find(std::to_string(fixture::registry().size()) + " tests, 0 benchmarks"),
            std::string::npos)
      << listed.out;
}

}  // namespace
