// The harness's environment variables and the options that go with them,
// through the fixture as a tool written for the harness runs it: the worker
// count, capture and the shuffle from the environment, --ensure-time and the
// time limits in every format and mode, and the --logfile.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drive.hpp"
#include "files.hpp"
#include "fixture_checks.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::read_file;
using qor::check::testing::temporary_path;

const std::string FIXTURE = QOR_FIXTURE;

// Unset in every run here, so that the caller's environment changes nothing.
const std::vector<std::string> UNSET{
    "RUST_TEST_THREADS",      "RUST_TEST_NOCAPTURE",      "RUST_TEST_SHUFFLE",
    "RUST_TEST_SHUFFLE_SEED", "RUST_TEST_TIME_UNIT",      "RUST_TEST_TIME_INTEGRATION",
    "RUST_TEST_TIME_DOCTEST", "XML_OUTPUT_FILE",          "TEST_TOTAL_SHARDS",
    "TEST_SHARD_INDEX",       "TEST_PREMATURE_EXIT_FILE", "NO_COLOR",
};

// The fixture run with `args`, its environment the caller's but for `env`
// (NAME=VALUE each) and the variables above.
Ran run(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> command;
  for (const std::string& name : UNSET) {
    command.emplace_back("-u");
    command.push_back(name);
  }
  command.insert(command.end(), env.begin(), env.end());
  command.push_back(FIXTURE);
  command.insert(command.end(), args.begin(), args.end());
  return drive("env", command);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += "[" + word + "] ";
  return text;
}

// The report with what varies from run to run blanked out: the run's time,
// the checks' times and their places.
std::string steady(const std::string& report) {
  std::string text =
      std::regex_replace(report, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
  text = std::regex_replace(text, std::regex(" <[0-9]+\\.[0-9]{3}s>"), " <T>");
  text = std::regex_replace(text, std::regex("\"exec_time\": [0-9.]+"), "\"exec_time\": T");
  return std::regex_replace(text, std::regex("fixture_checks\\.cpp:[0-9]+:[0-9]+"),
                            "fixture_checks.cpp:L:C");
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Two checks that pass; with one worker the report writes a check's line
// before the check runs, so with --nocapture its output lands on that line.
const std::vector<std::string> TWO_PASSING{"--exact", "basic::passes",
                                           "basic::expected_failure_fails", "--nocapture"};
constexpr std::string_view SERIAL_LINE = "test basic::passes ... hello from passes";
constexpr std::string_view PARALLEL_LINE = "hello from passes";

bool has_line(const std::string& text, std::string_view line) {
  for (const std::string& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(HarnessEnvironment, ThreadsVariableIsTheDefaultWorkerCount) {
  struct Row {
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool serial;
  };
  const std::vector<Row> rows{
      {{"RUST_TEST_THREADS=1"}, {}, true},
      {{"RUST_TEST_THREADS=2"}, {}, false},
      {{"RUST_TEST_THREADS=+2"}, {}, false},
      {{}, {"--test-threads", "1"}, true},
      // The option wins, and the variable is not even read.
      {{"RUST_TEST_THREADS=1"}, {"--test-threads", "2"}, false},
      {{"RUST_TEST_THREADS=2"}, {"--test-threads", "1"}, true},
      {{"RUST_TEST_THREADS=abc"}, {"--test-threads", "2"}, false},
      {{"RUST_TEST_THREADS=0"}, {"--test-threads=2"}, false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = TWO_PASSING;
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Ran ran = run(row.env, args);
    const std::string where = joined(row.env) + joined(row.args) + "\n" + ran.out;
    EXPECT_EQ(ran.status, 0) << where << ran.err;
    EXPECT_TRUE(has_line(ran.out, row.serial ? SERIAL_LINE : PARALLEL_LINE)) << where;
    EXPECT_FALSE(has_line(ran.out, row.serial ? PARALLEL_LINE : SERIAL_LINE)) << where;
  }
}

// The default worker count is the available parallelism: a CPU mask of one
// CPU (taskset -c 0) makes a serial run, of two a parallel one, however
// many cores the machine has; the variable and the option still win.
TEST(HarnessEnvironment, DefaultWorkerCountFollowsTheCpuMask) {
  struct Row {
    std::string cpus;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool serial;
  };
  const std::vector<Row> rows{
      {"0", {}, {}, true},
      {"0-1", {}, {}, false},
      {"0", {"RUST_TEST_THREADS=2"}, {}, false},
      {"0", {}, {"--test-threads", "2"}, false},
  };
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (const Row& row : rows) {
    if (!CPU_ISSET(0, &allowed) || (row.cpus == "0-1" && !CPU_ISSET(1, &allowed))) {
      ADD_FAILURE() << "this test needs CPUs 0 and 1 in its mask";
      continue;
    }
    std::vector<std::string> args = TWO_PASSING;
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<std::string> env{"taskset", "-c", row.cpus, "env"};
    env.insert(env.end(), row.env.begin(), row.env.end());
    const Ran ran = run(env, args);
    const std::string where = row.cpus + " " + joined(row.env) + joined(row.args) + "\n" + ran.out;
    EXPECT_EQ(ran.status, 0) << where << ran.err;
    EXPECT_TRUE(has_line(ran.out, row.serial ? SERIAL_LINE : PARALLEL_LINE)) << where;
    EXPECT_FALSE(has_line(ran.out, row.serial ? PARALLEL_LINE : SERIAL_LINE)) << where;
  }
}

// Where the harness panics, the runner refuses, in every format and
// whatever the selection; --list does not read the variable.
TEST(HarnessEnvironment, BadThreadsVariableIsRefused) {
  struct Row {
    std::string value;
    std::string shown;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows{
      {"0", "0", {"basic::passes"}},
      {"abc", "abc", {"basic::passes"}},
      {"", "", {"basic::passes"}},
      {"-1", "-1", {"basic::passes"}},
      {" 2", " 2", {"basic::passes"}},
      {"abc", "abc", {"nothing-matches-this"}},
      {"abc", "abc", {"basic::passes", "--format", "json"}},
      {"abc", "abc", {"basic::passes", "-q"}},
      {"1\x1b[2J", "1\\u{1b}[2J", {"basic::passes"}},
  };
  for (const Row& row : rows) {
    const Ran ran = run({"RUST_TEST_THREADS=" + row.value}, row.args);
    const std::string where = row.value + " " + joined(row.args);
    EXPECT_EQ(ran.status, 101) << where;
    EXPECT_EQ(ran.out, "") << where;
    EXPECT_EQ(ran.err,
              "error: RUST_TEST_THREADS is `" + row.shown + "`, should be a positive integer.\n")
        << where;
  }
  const Ran listed = run({"RUST_TEST_THREADS=abc"}, {"--list", "basic::"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, run({}, {"--list", "basic::"}).out);
}

TEST(HarnessEnvironment, NocaptureVariableLetsOutputThrough) {
  struct Row {
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool through;
  };
  const std::vector<Row> rows{
      {{}, {}, false},
      {{"RUST_TEST_NOCAPTURE=1"}, {}, true},
      {{"RUST_TEST_NOCAPTURE="}, {}, true},
      {{"RUST_TEST_NOCAPTURE=no"}, {}, true},
      {{"RUST_TEST_NOCAPTURE=0"}, {}, false},
      {{"RUST_TEST_NOCAPTURE=0"}, {"--nocapture"}, true},
      {{"RUST_TEST_NOCAPTURE=1"}, {"--format", "json"}, true},
      {{"RUST_TEST_NOCAPTURE=1"}, {"--isolation", "process"}, true},
      {{"RUST_TEST_NOCAPTURE=1"}, {"--force-run-in-process"}, true},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"basic::passes"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Ran ran = run(row.env, args);
    const std::string where = joined(row.env) + joined(row.args) + "\n" + ran.out;
    EXPECT_EQ(ran.status, 0) << where << ran.err;
    EXPECT_EQ(ran.out.find("hello from passes\n") != std::string::npos, row.through) << where;
  }
  // Captured, --show-output shows it in the check's event.
  const Ran shown =
      run({"RUST_TEST_NOCAPTURE=0"}, {"basic::passes", "--show-output", "--format", "json"});
  EXPECT_NE(shown.out.find(R"("event": "ok", "stdout": "hello from passes\n" })"),
            std::string::npos)
      << shown.out;
}

// The names of the checks in the order a serial report shows them, and the
// first line of the report.
struct Order {
  std::string header;
  std::vector<std::string> names;
};

Order order(const Ran& ran) {
  Order order;
  for (const std::string& line : lines(ran.out)) {
    if (line.starts_with("running ")) order.header = line;
    if (const auto dots = line.find(" ... ");
        line.starts_with("test ") && dots != std::string::npos)
      order.names.push_back(line.substr(5, dots - 5));
  }
  return order;
}

TEST(HarnessEnvironment, ShuffleVariablesNeedUnstableOptions) {
  const std::vector<std::string> serial{"basic::", "--test-threads", "1"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), serial.begin(), serial.end());
    return more;
  };
  const Order sorted = order(run({}, serial));
  ASSERT_EQ(sorted.names.size(), 9U) << sorted.header;
  EXPECT_EQ(sorted.header, "running 9 tests");

  // The seed from the environment orders the checks as the option does.
  const Order by_option = order(run({}, with({"--shuffle-seed", "5"})));
  EXPECT_EQ(by_option.header, "running 9 tests (shuffle seed: 5)");
  EXPECT_NE(by_option.names, sorted.names);
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"RUST_TEST_SHUFFLE_SEED=5"},
        std::vector<std::string>{"RUST_TEST_SHUFFLE_SEED=5", "RUST_TEST_SHUFFLE=0"},
        std::vector<std::string>{"RUST_TEST_SHUFFLE_SEED=5", "RUST_TEST_SHUFFLE=1"}}) {
    const Order by_variable = order(run(env, with({"-Z", "unstable-options"})));
    EXPECT_EQ(by_variable.header, by_option.header) << joined(env);
    EXPECT_EQ(by_variable.names, by_option.names) << joined(env);
  }
  const Order option_wins = order(
      run({"RUST_TEST_SHUFFLE_SEED=abc"}, with({"-Zunstable-options", "--shuffle-seed", "5"})));
  EXPECT_EQ(option_wins.names, by_option.names);
  EXPECT_EQ(option_wins.header, by_option.header);

  // RUST_TEST_SHUFFLE alone: a seed of the moment's.
  EXPECT_TRUE(order(run({"RUST_TEST_SHUFFLE=1"}, with({"-Z", "unstable-options"})))
                  .header.starts_with("running 9 tests (shuffle seed: "));
  EXPECT_EQ(order(run({"RUST_TEST_SHUFFLE=0"}, with({"-Z", "unstable-options"}))).header,
            "running 9 tests");

  // Without -Z unstable-options neither is read, not even a bad seed.
  const Order ignored = order(run({"RUST_TEST_SHUFFLE=1", "RUST_TEST_SHUFFLE_SEED=abc"}, serial));
  EXPECT_EQ(ignored.header, sorted.header);
  EXPECT_EQ(ignored.names, sorted.names);

  // JSON carries the seed; --list is never shuffled.
  const Ran json = run({"RUST_TEST_SHUFFLE_SEED=5"},
                       {"-Z", "unstable-options", "basic::passes", "--format", "json"});
  EXPECT_EQ(lines(json.out).front(),
            R"({ "type": "suite", "event": "started", "test_count": 1, "shuffle_seed": 5 })");
  EXPECT_EQ(run({"RUST_TEST_SHUFFLE_SEED=5"}, {"-Z", "unstable-options", "--list"}).out,
            run({}, {"--list"}).out);
}

TEST(HarnessEnvironment, BadShuffleSeedIsRefused) {
  struct Row {
    std::string value;
    std::string shown;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows{
      {"abc", "abc", {}},
      {"", "", {}},
      {"-1", "-1", {}},
      {"18446744073709551616", "18446744073709551616", {}},
      {"abc", "abc", {"--list"}},
      {"abc", "abc", {"--format", "json"}},
      // The seed is settled before the other options' values.
      {"abc", "abc", {"--test-threads", "0"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"-Z", "unstable-options", "basic::passes"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Ran ran = run({"RUST_TEST_SHUFFLE_SEED=" + row.value}, args);
    const std::string where = row.value + " " + joined(row.args);
    EXPECT_EQ(ran.status, 101) << where;
    EXPECT_EQ(ran.out, "") << where;
    EXPECT_EQ(ran.err,
              "error: RUST_TEST_SHUFFLE_SEED is `" + row.shown + "`, should be a number.\n")
        << where;
  }
}

// --ensure-time with limits every check reaches (0,0): the checks that
// passed fail for their time, whatever ran them; a check that failed stays
// failed, an ignored one ignored.
TEST(HarnessTime, OverTheCriticalTimeFailsInEveryMode) {
  const std::string expected = R"(
running 4 tests
test basic::expected_failure_fails - should panic ... FAILED (time limit exceeded) <T>
test basic::fails_equal ... FAILED <T>
test basic::ignored ... ignored, needs a device
test basic::passes ... FAILED (time limit exceeded) <T>

failures:

---- basic::fails_equal stdout ----
before the comparison
check 'basic::fails_equal' failed at libs/check/tests/fixture_checks.cpp:L:C:
assertion `left == right` failed
  left: 1
 right: 2


failures:
    basic::fails_equal

failures (time limit exceeded):

---- basic::expected_failure_fails stdout ----
check 'basic::expected_failure_fails' failed at libs/check/tests/fixture_checks.cpp:L:C:
assertion failed: false

---- basic::passes stdout ----
hello from passes


failures (time limit exceeded):
    basic::expected_failure_fails
    basic::passes

test result: FAILED. 0 passed; 3 failed; 1 ignored; 0 measured; 19 filtered out; finished in T

)";
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--isolation", "process"},
        std::vector<std::string>{"--force-run-in-process"}}) {
    std::vector<std::string> args{
        "--ensure-time",  "--test-threads",    "1",
        "--exact",        "basic::passes",     "basic::expected_failure_fails",
        "basic::ignored", "basic::fails_equal"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran ran = run({"RUST_TEST_TIME_UNIT=0,0"}, args);
    EXPECT_EQ(ran.status, 101) << joined(mode);
    EXPECT_EQ(ran.err, "") << joined(mode);
    EXPECT_EQ(steady(ran.out), expected) << joined(mode);
  }
}

TEST(HarnessTime, OverTheCriticalTimeInEveryFormat) {
  const std::vector<std::string> args{"--ensure-time", "--test-threads",         "1",
                                      "--exact",       "basic::fails_condition", "basic::passes"};
  const auto in = [&](std::string_view format) {
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--format", std::string(format)});
    const Ran ran = run({"RUST_TEST_TIME_UNIT=0,0"}, with);
    EXPECT_EQ(ran.status, 101) << format;
    return steady(ran.out);
  };
  // Terse lists only the checks that failed otherwise, under its one title.
  EXPECT_EQ(in("terse"), R"(
running 2 tests
basic::fails_condition --- FAILED
basic::passes --- FAILED

failures:

---- basic::fails_condition stdout ----
check 'basic::fails_condition' failed at libs/check/tests/fixture_checks.cpp:L:C:
assertion failed: 1 + 1 == 3


failures:
    basic::fails_condition

test result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 21 filtered out; finished in T

)");
  const std::string json = in("json");
  EXPECT_NE(
      json.find(
          R"({ "type": "test", "name": "basic::passes", "event": "failed", "exec_time": T, "stdout": "hello from passes\n", "reason": "time limit exceeded" })"),
      std::string::npos)
      << json;
  EXPECT_NE(
      json.find(
          R"({ "type": "test", "name": "basic::fails_condition", "event": "failed", "exec_time": T, "stdout": "check )"),
      std::string::npos)
      << json;
  EXPECT_EQ(json.find(R"(1 + 1 == 3\n", "reason")"), std::string::npos) << json;
  const std::string junit = in("junit");
  EXPECT_NE(junit.find(R"(name="passes" time=")"), std::string::npos) << junit;
  EXPECT_NE(
      junit.find(R"(<failure message="time limit exceeded" type="timeout">hello from passes)"),
      std::string::npos)
      << junit;
}

// Within the limits a check passes; the limits are the unit checks' alone,
// and a retry is a new try at them.
TEST(HarnessTime, LimitsOfTheUnitChecks) {
  struct Row {
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::vector<Row> rows{
      {{"RUST_TEST_TIME_UNIT=60000,120000"}, {"--ensure-time"}, 0, "test basic::passes ... ok <T>"},
      {{"RUST_TEST_TIME_UNIT=0,0"}, {"--report-time"}, 0, "test basic::passes ... ok <T>"},
      {{"RUST_TEST_TIME_UNIT=60000,120000", "RUST_TEST_TIME_INTEGRATION=0,0",
        "RUST_TEST_TIME_DOCTEST=0,0"},
       {"--ensure-time"},
       0,
       "test basic::passes ... ok <T>"},
      {{"RUST_TEST_TIME_UNIT=0,0"},
       {"--ensure-time", "--retries", "1"},
       101,
       "test basic::passes ... FAILED (time limit exceeded) <T> (failed 2 of 2 tries)"},
      // Without --report-time or --ensure-time the limits are not read.
      {{"RUST_TEST_TIME_UNIT=0,0"}, {}, 0, "test basic::passes ... ok"},
      {{"RUST_TEST_TIME_UNIT=abc"}, {}, 0, "test basic::passes ... ok"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"basic::passes"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Ran ran = run(row.env, args);
    const std::string where = joined(row.env) + joined(row.args) + "\n" + ran.out;
    EXPECT_EQ(ran.status, row.status) << where << ran.err;
    EXPECT_TRUE(has_line(steady(ran.out), row.line)) << where;
  }
}

// Unset, the limits are the harness's for unit tests: a check that sleeps
// two seconds is far past their critical time, a plain one far within.
TEST(HarnessTime, DefaultLimitsFailASlowCheck) {
  const Ran ran = run({}, {"--ensure-time", "--test-threads", "1", "--exact", "basic::passes",
                           "slow::sleeps_two_seconds"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  // Only failures by time: their title twice, no section for a check that
  // printed nothing, and no other failures' title.
  EXPECT_EQ(steady(ran.out), R"(
running 2 tests
test basic::passes ... ok <T>
test slow::sleeps_two_seconds ... FAILED (time limit exceeded) <T>

failures (time limit exceeded):

failures (time limit exceeded):
    slow::sleeps_two_seconds

test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 21 filtered out; finished in T

)");
}

// With colour, a time is yellow from the warn time on and red from the
// critical time on, the result word as ever.
TEST(HarnessTime, TimesColouredByTheLimits) {
  const std::string green_ok = "\x1b[32mok\x1b(B\x1b[m";
  const std::string red_timed = "\x1b[31mFAILED (time limit exceeded)\x1b(B\x1b[m";
  struct Row {
    std::string limits;
    std::string option;
    std::string shown;  // after "test basic::passes ... "
  };
  const std::vector<Row> rows{
      {"60000,120000", "--report-time", green_ok + " <T>"},
      {"0,60000", "--report-time", green_ok + "\x1b[33m <T>\x1b(B\x1b[m"},
      {"0,0", "--report-time", green_ok + "\x1b[31m <T>\x1b(B\x1b[m"},
      {"0,60000", "--ensure-time", green_ok + "\x1b[33m <T>\x1b(B\x1b[m"},
      {"0,0", "--ensure-time", red_timed + "\x1b[31m <T>\x1b(B\x1b[m"},
  };
  for (const Row& row : rows) {
    const Ran ran = run({"RUST_TEST_TIME_UNIT=" + row.limits},
                        {"basic::passes", row.option, "--color", "always"});
    EXPECT_TRUE(has_line(steady(ran.out), "test basic::passes ... " + row.shown))
        << row.limits << " " << row.option << "\n"
        << ran.out;
  }
}

TEST(HarnessTime, BadLimitsAreRefused) {
  struct Row {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Row> rows{
      {{"RUST_TEST_TIME_UNIT=abc"},
       {"--report-time"},
       "Duration variable RUST_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but "
       "got abc"},
      {{"RUST_TEST_TIME_UNIT=100,abc"},
       {"--ensure-time", "--list"},
       "Duration value in variable RUST_TEST_TIME_UNIT is expected to be a number, but got abc"},
      {{"RUST_TEST_TIME_UNIT=200,100"},
       {"--ensure-time", "--format", "json"},
       "Test execution warn time should be less or equal to the critical time "
       "(RUST_TEST_TIME_UNIT is `200,100`)"},
      {{"RUST_TEST_TIME_DOCTEST=abc"},
       {"--ensure-time"},
       "Duration variable RUST_TEST_TIME_DOCTEST expected to have 2 numbers separated by comma, "
       "but got abc"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"basic::passes"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Ran ran = run(row.env, args);
    EXPECT_EQ(ran.status, 101) << joined(row.env);
    EXPECT_EQ(ran.out, "") << joined(row.env);
    EXPECT_EQ(ran.err, "error: " + row.reason + "\n") << joined(row.env);
  }
}

// --force-run-in-process is taken with or without -Z unstable-options.
TEST(HarnessOptions, ForceRunInProcessTakenWithOrWithoutUnstable) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--force-run-in-process"},
        std::vector<std::string>{"-Z", "unstable-options", "--force-run-in-process"}}) {
    std::vector<std::string> with{"basic::passes"};
    with.insert(with.end(), args.begin(), args.end());
    const Ran ran = run({}, with);
    EXPECT_EQ(ran.status, 0) << joined(args) << ran.err;
    EXPECT_TRUE(has_line(ran.out, "test basic::passes ... ok")) << joined(args) << ran.out;
  }
}

constexpr std::string_view DEPRECATED = "warning: `--logfile` is deprecated";

// The log has a line per check as it ends, whatever the format, and the
// report on standard output is the one without the log.
TEST(HarnessLogfile, LineForEveryCheckInAnyFormat) {
  const std::string path = temporary_path("qor-check-log");
  const std::string expected = R"(ok basic::expected_failure_fails
failed: check did not fail as expected at libs/check/tests/fixture_checks.cpp:L:C basic::expected_failure_passes
failed basic::fails_condition
failed basic::fails_equal
ignored: needs a device basic::ignored
failed basic::odd_output
ok basic::passes
failed basic::throws_non_standard
failed basic::throws_standard
)";
  for (const std::string format : {"pretty", "terse", "json", "junit"}) {
    write_file(path, "from an earlier run\n");
    const std::vector<std::string> args{"basic::", "--test-threads", "1", "--format", format};
    std::vector<std::string> logged = args;
    logged.insert(logged.end(), {"--logfile", path});
    const Ran ran = run({}, logged);
    const Ran plain = run({}, args);
    EXPECT_EQ(ran.status, 101) << format;
    EXPECT_EQ(ran.err, DEPRECATED) << format;
    const auto without_stamp = [](const std::string& text) {
      return std::regex_replace(steady(text), std::regex(R"re((timestamp|time)="[^"]*")re"), "$1");
    };
    EXPECT_EQ(without_stamp(ran.out), without_stamp(plain.out)) << format;
    EXPECT_EQ(steady(read_file(path)), expected) << format;
  }
  // With times, after each check that ran; a check that failed by its time
  // says so.
  const Ran timed = run({"RUST_TEST_TIME_UNIT=0,0"},
                        {"--exact", "basic::passes", "basic::ignored", "basic::fails_condition",
                         "--ensure-time", "--test-threads", "1", "--logfile", path});
  EXPECT_EQ(timed.status, 101);
  EXPECT_EQ(steady(read_file(path)), R"(failed basic::fails_condition <T>
ignored: needs a device basic::ignored
failed (time limit exceeded) basic::passes <T>
)");
  std::filesystem::remove(path);
}

TEST(HarnessLogfile, ListingAndModes) {
  const std::string path = temporary_path("qor-check-log");
  const Ran listed = run({}, {"--list", "basic::", "--logfile", path});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, DEPRECATED);
  EXPECT_EQ(listed.out, run({}, {"--list", "basic::"}).out);
  std::string names;
  for (const std::string& line : lines(listed.out)) {
    if (line.ends_with(": test")) names += "test " + line.substr(0, line.size() - 6) + "\n";
  }
  EXPECT_EQ(read_file(path), names);
  EXPECT_EQ(std::ranges::count(names, '\n'), 9);

  // The log is the report's process's, wherever the checks run.
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--isolation", "process"},
        std::vector<std::string>{"--force-run-in-process"}}) {
    std::vector<std::string> args{"--exact", "basic::passes", "basic::fails_condition", "--logfile",
                                  path};
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran ran = run({}, args);
    EXPECT_EQ(ran.status, 101) << joined(mode);
    std::vector<std::string> logged = lines(read_file(path));
    std::ranges::sort(logged);
    EXPECT_EQ(logged,
              (std::vector<std::string>{"failed basic::fails_condition", "ok basic::passes"}))
        << joined(mode);
  }
  std::filesystem::remove(path);
}

// A log that cannot be opened refuses the run after the warning, on the
// same line as the harness prints them; a refusal before the log is opened
// leaves the file as it was.
TEST(HarnessLogfile, RefusalsAfterTheWarning) {
  const std::string missing = "/nonexistent-dir-of-qor-check/log";
  const Ran ran = run({}, {"basic::passes", "--logfile", missing});
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, std::string(DEPRECATED) + "error: cannot write the report to " + missing +
                         ": No such file or directory\n");

  const std::string path = temporary_path("qor-check-log");
  write_file(path, "from an earlier run\n");
  const Ran threads = run({"RUST_TEST_THREADS=x"}, {"basic::passes", "--logfile", path});
  EXPECT_EQ(threads.status, 101);
  EXPECT_EQ(threads.err, std::string(DEPRECATED) +
                             "error: RUST_TEST_THREADS is `x`, should be a positive integer.\n");
  EXPECT_EQ(read_file(path), "from an earlier run\n");

  // A command line refused before the run gets no warning.
  const Ran refused = run({}, {"--logfile", path, "--test-threads", "0"});
  EXPECT_EQ(refused.err, "error: argument for --test-threads must not be 0\n");
  const Ran help = run({}, {"--logfile", path, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  std::filesystem::remove(path);
}

}  // namespace

namespace {

// Timings that are not a regular file of sensible size, from --timings or
// QOR_CHECK_TIMINGS, are refused with the reason and 101, at once: a device
// that never ends, a FIFO nobody writes to, a directory, a file larger than
// any report of timings.
TEST(HarnessTimings, WhatIsNoFileOfTimingsIsRefused) {
  const std::string dir = temporary_path("qor-timings-dir");
  const std::string fifo = temporary_path("qor-timings-fifo");
  const std::string huge = temporary_path("qor-timings-huge");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: the size without the disk.
  std::ofstream{huge}.close();
  std::filesystem::resize_file(huge, std::uintmax_t{300} << 20);
  struct Row {
    std::string path;
    std::string why;
  };
  const std::vector<Row> rows{
      {"/dev/zero", "it is not a regular file"},
      {fifo, "it is not a regular file"},
      {dir, "it is a directory, not a file"},
      {huge, "it is larger than the 256 MiB a timings file may hold"},
  };
  for (const Row& row : rows) {
    const std::string expected =
        "error: cannot read the timings file " + row.path + ": " + row.why + "\n";
    // Bounded well below the drive's own limit: a FIFO must not block.
    const Ran given =
        drive("timeout", {"10", FIXTURE, "--partition", "time:1/2", "--timings", row.path});
    EXPECT_EQ(given.status, 101) << row.path;
    EXPECT_EQ(given.err, expected);
    EXPECT_EQ(given.out, "");
    const Ran from_env = drive("env", {"QOR_CHECK_TIMINGS=" + row.path, "TEST_TOTAL_SHARDS=2",
                                       "TEST_SHARD_INDEX=0", "timeout", "10", FIXTURE});
    EXPECT_EQ(from_env.status, 101) << row.path;
    EXPECT_EQ(from_env.err, expected);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(fifo);
  std::filesystem::remove(huge);
}

}  // namespace
