// The runner as tools beyond a person at a terminal drive it: partitions and
// build-system shards, the JUnit file, fail-fast, retries, colour only where
// a terminal shows it, and a report that cannot be written failing the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "drive.hpp"
#include "files.hpp"
#include "fixture_checks.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::shell_quote;
using qor::check::testing::temporary_path;

const std::string FIXTURE = QOR_FIXTURE;
const std::string HOSTILE = QOR_HOSTILE;

// The names `--list` gives for `args` (with `env` before the program, and
// no timings variable but one `env` sets).
std::vector<std::string> listed(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}) {
  std::vector<std::string> command{"-u", "QOR_CHECK_TIMINGS"};
  command.insert(command.end(), env.begin(), env.end());
  command.push_back(FIXTURE);
  command.insert(command.end(), {"--list", "--format", "terse"});
  command.insert(command.end(), args.begin(), args.end());
  const Ran ran = drive("env", command);
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> names;
  for (const std::string& line : lines(ran.out))
    names.push_back(line.substr(0, line.rfind(": test")));
  return names;
}

// A file of times as a run with --format json --report-time writes them:
// the report of the fixture's basic:: checks, run here.
std::string recorded_timings(const std::string& stem) {
  std::string path = temporary_path(stem);
  const Ran run = drive(FIXTURE, {"basic::", "--format", "json", "--report-time"});
  EXPECT_NE(run.out.find(R"("exec_time": )"), std::string::npos) << run.out;
  std::ofstream(path, std::ios::binary) << run.out;
  return path;
}

// For any N, the partitions 1..N of a selection together hold each of its
// checks exactly once, in every form and as shards of a build system; the
// shards split by time as the time partition does, whether the timings come
// as an option or a variable.
TEST(Partition, PartsCoverTheSelectionExactlyOnce) {
  const std::string timings = recorded_timings("qor-timings");
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{}, std::vector<std::string>{"basic::", "--skip", "odd"}}) {
    const std::vector<std::string> all = listed(selection);
    for (const std::size_t n : {1U, 2U, 3U, 7U}) {
      const std::string total = "TEST_TOTAL_SHARDS=" + std::to_string(n);
      for (const std::string kind :
           {"count", "hash", "shard", "time", "time shard", "time shard option"}) {
        std::map<std::string, int> seen;
        for (std::size_t m = 1; m <= n; ++m) {
          const std::string index = "TEST_SHARD_INDEX=" + std::to_string(m - 1);
          std::vector<std::string> args = selection;
          std::vector<std::string> env;
          const std::string of = std::to_string(m) + "/" + std::to_string(n);
          if (kind == "shard") {
            env = {total, index};
          } else if (kind == "time shard") {
            env = {total, index, "QOR_CHECK_TIMINGS=" + timings};
          } else if (kind == "time shard option") {
            env = {total, index};
            args.insert(args.end(), {"--timings", timings});
          } else if (kind == "time") {
            args.insert(args.end(), {"--partition", "time:" + of, "--timings", timings});
          } else {
            std::string value = kind;
            value += ':';
            value += of;
            args.insert(args.end(), {"--partition", value});
          }
          const std::vector<std::string> part = listed(args, env);
          if (kind == "count" || kind == "shard") {
            // Every N-th from the M-th, in registry order.
            std::vector<std::string> expected;
            for (std::size_t i = m - 1; i < all.size(); i += n)
              expected.push_back(all[i]);
            EXPECT_EQ(part, expected) << kind << " " << of;
          }
          if (kind.starts_with("time shard")) {
            std::vector<std::string> by_time = selection;
            by_time.insert(by_time.end(), {"--partition", "time:" + of, "--timings", timings});
            EXPECT_EQ(part, listed(by_time)) << kind << " " << of;
          }
          for (const std::string& name : part)
            ++seen[name];
        }
        std::vector<std::string> covered;
        for (const auto& [name, times] : seen) {
          EXPECT_EQ(times, 1) << name << " in " << kind << " of " << n;
          covered.push_back(name);
        }
        EXPECT_EQ(covered, all) << kind << " of " << n;
      }
    }
  }
  std::filesystem::remove(timings);
}

TEST(Partition, ChecksOutsideThePartCountAsFilteredOut) {
  const Ran ran =
      drive(FIXTURE, {"basic::passes", "basic::fails_equal", "--partition", "count:2/2"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " +
                         std::to_string(fixture::registry().size() - 1) + " filtered out;"),
            std::string::npos)
      << ran.out;
}

// A time partition follows the times of the file, taking what it can
// read of it: lines that are no test event with a time (a pretty report,
// garbage, an event cut short at the end) are passed over.
TEST(Partition, TimePartsFollowTheRecordedTimes) {
  const std::string file = temporary_path("qor-timings");
  {
    std::ofstream out(file, std::ios::binary);
    out << "running 22 tests\n\x01\xff{ garbage\n";
    for (const std::string& name : listed({})) {
      const std::string seconds = name == "slow::sleeps_two_seconds" ? "2.0"
                                  : name == "crash::hangs"           ? "1.0"
                                                                     : "0.01";
      out << R"({ "type": "test", "event": "started", "name": ")" << name << "\" }\n"
          << R"({ "type": "test", "name": ")" << name << R"(", "event": "ok", "exec_time": )"
          << seconds << " }\r\n"
          << "test " << name << " ... ok\n";
    }
    // Were this read, basic::passes would be the longest.
    out << R"({ "type": "test", "name": "basic::passes", "event": "ok", "exec_time": 5)";
  }
  std::vector<std::string> rest = listed({});
  std::erase(rest, "slow::sleeps_two_seconds");
  std::erase(rest, "crash::hangs");
  EXPECT_EQ(listed({"--partition", "time:1/3", "--timings", file}),
            std::vector<std::string>{"slow::sleeps_two_seconds"});
  EXPECT_EQ(listed({"--partition", "time:2/3", "--timings", file}),
            std::vector<std::string>{"crash::hangs"});
  EXPECT_EQ(listed({"--partition", "time:3/3", "--timings", file}), rest);
  EXPECT_EQ(listed({}, {"TEST_TOTAL_SHARDS=3", "TEST_SHARD_INDEX=2", "QOR_CHECK_TIMINGS=" + file}),
            rest);
  rest.emplace_back("crash::hangs");
  std::ranges::sort(rest);
  EXPECT_EQ(listed({"--partition", "time:2/2", "--timings", file}), rest);
  std::filesystem::remove(file);
}

// A part runs as any selection does, in each mode: the checks outside it
// count as filtered out.
TEST(Partition, TimePartsRunInEveryMode) {
  const std::string file = temporary_path("qor-timings");
  std::ofstream(file, std::ios::binary)
      << R"({ "type": "test", "name": "basic::throws_standard", "event": "failed", "exec_time": 1 })"
      << "\n"
      << R"({ "type": "test", "name": "basic::passes", "event": "ok", "exec_time": 0.5 })"
      << "\n";
  const std::vector<std::string> part{
      "basic::passes", "basic::throws_standard", "--partition", "time:2/2", "--timings", file};
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--isolation", "process"},
        std::vector<std::string>{"--force-run-in-process"}}) {
    std::vector<std::string> args = part;
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran ran = drive(FIXTURE, args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("\ntest basic::passes ... ok\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " +
                           std::to_string(fixture::registry().size() - 1) + " filtered out;"),
              std::string::npos)
        << ran.out;
  }
  std::filesystem::remove(file);
}

// Timings that cannot be had are refused before anything runs or is
// listed; QOR_CHECK_TIMINGS is not read without a time partition.
TEST(Partition, TimingsThatCannotBeReadAreRefused) {
  const std::string missing = temporary_path("qor-timings-missing");
  std::filesystem::remove(missing);
  const std::string empty = temporary_path("qor-timings-empty");
  std::ofstream(empty, std::ios::binary) << "";
  const std::string pretty = temporary_path("qor-timings-pretty");
  std::ofstream(pretty, std::ios::binary) << drive(FIXTURE, {"basic::", "--report-time"}).out;
  const std::string untimed = temporary_path("qor-timings-untimed");
  std::ofstream(untimed, std::ios::binary) << drive(FIXTURE, {"basic::", "--format", "json"}).out;
  const std::string directory = std::filesystem::temp_directory_path().string();
  const auto holds_none = [](const std::string& path) {
    return "the timings file " + path +
           " holds no check's time: record it with --format json --report-time";
  };
  const std::string time = "time:1/2";

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string reason;
  };
  const std::vector<Row> rows{
      {{"--partition", time, "--timings", missing},
       {},
       "cannot read the timings file " + missing + ": No such file or directory"},
      {{"--list", "--partition", time, "--timings", missing},
       {},
       "cannot read the timings file " + missing + ": No such file or directory"},
      {{"--partition", time, "--timings", directory},
       {},
       "cannot read the timings file " + directory + ": it is a directory, not a file"},
      {{"--partition", time, "--timings", missing + "\n\x1b[2J"},
       {},
       "cannot read the timings file " + missing + "\\u{a}\\u{1b}[2J: No such file or directory"},
      {{"--partition", time, "--timings", empty}, {}, holds_none(empty)},
      {{"--partition", time, "--timings", pretty}, {}, holds_none(pretty)},
      {{"--partition", time, "--timings", untimed}, {}, holds_none(untimed)},
      {{"--partition", time},
       {"QOR_CHECK_TIMINGS=" + missing},
       "cannot read the timings file " + missing + ": No such file or directory"},
      {{},
       {"TEST_TOTAL_SHARDS=2", "TEST_SHARD_INDEX=1", "QOR_CHECK_TIMINGS=" + missing},
       "cannot read the timings file " + missing + ": No such file or directory"},
      {{"--partition", time},
       {},
       "the option --partition time:M/N requires --timings FILE or QOR_CHECK_TIMINGS"},
      {{"--timings", empty},
       {},
       "the option --timings requires --partition time:M/N, or shards from TEST_TOTAL_SHARDS "
       "without a --partition"},
      {{"--partition", "count:1/2", "--timings", empty},
       {"TEST_TOTAL_SHARDS=2", "TEST_SHARD_INDEX=1"},
       "the option --timings requires --partition time:M/N, or shards from TEST_TOTAL_SHARDS "
       "without a --partition"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> command{"-u", "QOR_CHECK_TIMINGS"};
    command.insert(command.end(), row.env.begin(), row.env.end());
    command.push_back(FIXTURE);
    command.insert(command.end(), row.args.begin(), row.args.end());
    command.emplace_back("basic::passes");
    const Ran ran = drive("env", command);
    EXPECT_EQ(ran.status, 101) << row.reason;
    EXPECT_EQ(ran.out, "") << row.reason;
    EXPECT_EQ(ran.err, "error: " + row.reason + "\n");
  }
  // Without a time partition the variable is left alone.
  const Ran unread = drive("env", {"QOR_CHECK_TIMINGS=" + missing, FIXTURE, "basic::passes"});
  EXPECT_EQ(unread.status, 0) << unread.err;
  EXPECT_EQ(unread.err, "");
  for (const std::string& path : {empty, pretty, untimed})
    std::filesystem::remove(path);
}

// The build system's shard environment: the status file is touched, a
// --partition on the command line wins, and bad values are refused.
TEST(Shards, StatusFileCommandLineAndBadValues) {
  const std::string status = temporary_path("qor-shard-status");
  std::filesystem::remove(status);
  listed({}, {"TEST_TOTAL_SHARDS=2", "TEST_SHARD_INDEX=0", "TEST_SHARD_STATUS_FILE=" + status});
  EXPECT_TRUE(std::filesystem::exists(status));
  std::filesystem::remove(status);
  EXPECT_EQ(listed({"--partition", "count:1/1"}, {"TEST_TOTAL_SHARDS=5", "TEST_SHARD_INDEX=4"}),
            listed({}));

  struct Row {
    std::vector<std::string> env;
    std::string reason;
  };
  const std::vector<Row> rows{
      {{"TEST_TOTAL_SHARDS=3", "TEST_SHARD_INDEX=3"},
       "TEST_SHARD_INDEX must be a number below TEST_TOTAL_SHARDS (was 3)"},
      {{"TEST_TOTAL_SHARDS=3", "TEST_SHARD_INDEX=-1"},
       "TEST_SHARD_INDEX must be a number below TEST_TOTAL_SHARDS (was -1)"},
      {{"TEST_TOTAL_SHARDS=x", "TEST_SHARD_INDEX=0"},
       "TEST_TOTAL_SHARDS must be a number > 0 (was x)"},
      {{"TEST_TOTAL_SHARDS=0", "TEST_SHARD_INDEX=0"},
       "TEST_TOTAL_SHARDS must be a number > 0 (was 0)"},
      {{"TEST_TOTAL_SHARDS=2"},
       "the environment variables TEST_TOTAL_SHARDS and TEST_SHARD_INDEX must be set together"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> command = row.env;
    command.insert(command.end(), {FIXTURE, "basic::passes"});
    const Ran ran = drive("env", command);
    EXPECT_EQ(ran.status, 101) << row.reason;
    EXPECT_EQ(ran.out, "") << row.reason;
    EXPECT_EQ(ran.err, "error: " + row.reason + "\n");
  }
}

// XML_OUTPUT_FILE gets the JUnit report whatever standard output shows.
TEST(Shards, JunitFileBesideAnyFormat) {
  ASSERT_STRNE(QOR_XMLLINT, "") << "xmllint is needed for this test";
  const std::string file = temporary_path("qor-junit-file");
  const Ran ran = drive("env", {"XML_OUTPUT_FILE=" + file, FIXTURE, "basic::passes",
                                "basic::fails_condition", "--format", "json"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_TRUE(ran.out.starts_with(R"({ "type": "suite", "event": "started")")) << ran.out;
  const Ran lint = drive(QOR_XMLLINT, {"--noout", "--schema", QOR_JUNIT_SCHEMA, file});
  EXPECT_EQ(lint.status, 0) << lint.err;
  const Ran doc = drive("cat", {file});
  EXPECT_NE(doc.out.find(R"( tests="2" failures="1" )"), std::string::npos) << doc.out;
  std::filesystem::remove(file);
}

// After the first failure no check starts; the summary counts what ran.
TEST(FailFast, StopsAfterTheFirstFailureOnOneThread) {
  const Ran ran = drive(FIXTURE, {"basic::", "--fail-fast", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101);
  const std::string report =
      std::regex_replace(ran.out, std::regex("finished in [0-9.]+s"), "finished in T");
  EXPECT_EQ(report,
            "\nrunning 9 tests\n"
            "test basic::expected_failure_fails - should panic ... ok\n"
            "test basic::expected_failure_passes - should panic ... FAILED\n"
            "\nfailures:\n\n---- basic::expected_failure_passes stdout ----\n"
            "note: check did not fail as expected at " +
                std::string(fixture::registry()[1].source_file) + ":" +
                std::to_string(fixture::registry()[1].start_line) + ":" +
                std::to_string(fixture::registry()[1].start_col) +
                "\n\nfailures:\n    basic::expected_failure_passes\n\n"
                "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; " +
                std::to_string(fixture::registry().size() - 9) +
                " filtered out; finished in T\n\n");
}

// A check that fails on its first try only is reported passing and flaky,
// in every format and both modes; one that fails every try is failed with
// each try on record.
TEST(Retries, FlakyInEveryFormatAndFailedOnEveryTry) {
  for (const std::string mode : {"thread", "process"}) {
    const auto run = [&](const std::string& format, const std::string& reader = {}) {
      std::string stem = "qor-retry-";
      stem += mode;
      stem += '-';
      stem += format;
      const std::string file = temporary_path(stem);
      std::filesystem::remove(file);
      Ran ran =
          drive("env",
                {"QOR_RETRY_FILE=" + file, HOSTILE, "--exact", "retry::fails_on_the_first_try",
                 "--retries", "2", "--isolation", mode, "--format", format, "--test-threads", "1"},
                reader);
      std::filesystem::remove(file);
      return ran;
    };
    const Ran pretty = run("pretty");
    EXPECT_EQ(pretty.status, 0) << mode << pretty.out;
    EXPECT_NE(pretty.out.find(
                  "test retry::fails_on_the_first_try ... ok (flaky: passed on try 2 of 3)\n"),
              std::string::npos)
        << mode << pretty.out;
    EXPECT_NE(pretty.out.find("1 passed; 0 failed; 0 ignored; 0 measured; "), std::string::npos);
    EXPECT_NE(pretty.out.find("\nflaky:\n    retry::fails_on_the_first_try\n\ntest result: ok. "),
              std::string::npos)
        << pretty.out;
    EXPECT_NE(pretty.out.find(" filtered out; finished in "), std::string::npos) << pretty.out;
    const Ran json = run("json", "jq -c .");
    EXPECT_NE(json.out.find(R"("name":"retry::fails_on_the_first_try","event":"ok")"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"("retries":1)"), std::string::npos) << json.out;
    const Ran junit = run("junit");
    EXPECT_NE(
        junit.out.find(
            R"(<flakyFailure message="assertion failed: !&quot;the first try fails&quot; at )"),
        std::string::npos)
        << junit.out;
    EXPECT_NE(junit.out.find("<system-out>first try\n"), std::string::npos) << junit.out;
    EXPECT_EQ(junit.out.find("<failure"), std::string::npos);
    const Ran terse = run("terse");
    EXPECT_NE(terse.out.find("\n.\n"), std::string::npos) << terse.out;
  }
  const Ran always =
      drive(FIXTURE, {"basic::fails_condition", "--retries", "2", "--format", "junit"});
  EXPECT_EQ(always.status, 101);
  EXPECT_NE(always.out.find("<failure message=\"assertion failed: 1 + 1 == 3 at "),
            std::string::npos);
  const std::regex rerun("<rerunError ");
  EXPECT_EQ(std::distance(std::sregex_iterator(always.out.begin(), always.out.end(), rerun),
                          std::sregex_iterator()),
            2)
      << always.out;
}

// Colour only where a terminal shows it: `auto` looks at the terminal, TERM
// and NO_COLOR; `always` and `never` do as they say.
TEST(Colour, AutoOnlyOnATerminalThatShowsIt) {
  struct Row {
    std::string env;
    std::string mode;
    bool coloured;
  };
  const std::vector<Row> rows{
      {"TERM=xterm", "auto", true},
      {"TERM=dumb", "auto", false},
      {"-u TERM", "auto", false},
      {"TERM=xterm NO_COLOR=1", "auto", false},
      {"TERM=xterm NO_COLOR=", "auto", true},
      {"TERM=dumb", "always", true},
      {"TERM=xterm", "never", false},
  };
  for (const Row& row : rows) {
    // `script` gives the runner a terminal for its standard output.
    const std::string command =
        "env " + row.env + " " + shell_quote(FIXTURE) + " basic::passes --color " + row.mode;
    const Ran ran = drive("script", {"-qec", command, "/dev/null"});
    EXPECT_EQ(ran.out.find("\x1b[32mok") != std::string::npos, row.coloured)
        << row.env << " " << row.mode << ": " << ran.out;
  }
}

// A report that cannot be written fails the run, once, in every format.
TEST(WritingTheReport, FullDeviceFailsTheRun) {
  for (const std::string format : {"pretty", "terse", "json", "junit"}) {
    const Ran ran = drive("bash", {"-c", shell_quote(FIXTURE) + " basic::passes --format " +
                                             format + " > /dev/full"});
    EXPECT_EQ(ran.status, 101) << format;
    EXPECT_EQ(ran.err, "error: cannot write the report: No space left on device\n") << format;
  }
  const Ran listing = drive("bash", {"-c", shell_quote(FIXTURE) + " --list > /dev/full"});
  EXPECT_EQ(listing.status, 101);
  // A reader that went away, with SIGPIPE ignored so that the write fails.
  const Ran gone =
      drive("bash", {"-c", "trap '' PIPE; " + shell_quote(FIXTURE) +
                               " basic::passes slow:: | true; echo \"${PIPESTATUS[0]}\""});
  EXPECT_EQ(gone.out, "101\n") << gone.err;
  EXPECT_NE(gone.err.find("error: cannot write the report: Broken pipe\n"), std::string::npos)
      << gone.err;
}

}  // namespace

namespace {

// A run of a single check still tells of it running long, as a concurrent
// run does, whatever the format; one thread asked for tells nothing.
TEST(Edges, ASingleCheckGetsTheSlowNotice) {
  const std::string notice = "test slow::sleeps_two_seconds has been running for over 1 second\n";
  const Ran pretty = drive(FIXTURE, {"slow::", "--warn-after", "1", "--test-threads", "4"});
  EXPECT_EQ(pretty.status, 0);
  EXPECT_NE(pretty.out.find(notice), std::string::npos) << pretty.out;
  const Ran json =
      drive(FIXTURE, {"slow::", "--warn-after", "1", "--test-threads", "4", "--format", "json"},
            "jq -c .");
  EXPECT_NE(json.out.find(R"({"type":"test","event":"timeout","name":"slow::sleeps_two_seconds")"),
            std::string::npos)
      << json.out;
  const Ran serial = drive(FIXTURE, {"slow::", "--warn-after", "1", "--test-threads", "1"});
  EXPECT_EQ(serial.out.find("running for over"), std::string::npos) << serial.out;
}

// The failure an expected failure had is part of what it printed: shown
// with --show-output, and on standard error with --nocapture.
TEST(Edges, AnExpectedFailureShowsItsFailure) {
  const std::string text = "check 'basic::expected_failure_fails' failed at ";
  const Ran shown = drive(FIXTURE, {"--exact", "basic::expected_failure_fails", "--show-output"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("---- basic::expected_failure_fails stdout ----\n" + text),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find(":\nassertion failed: false\n"), std::string::npos) << shown.out;
  const Ran json = drive(
      FIXTURE, {"--exact", "basic::expected_failure_fails", "--show-output", "--format", "json"});
  EXPECT_NE(json.out.find(R"("event": "ok", "stdout": "check 'basic::expected_failure_fails')"),
            std::string::npos)
      << json.out;
  const Ran straight = drive(FIXTURE, {"--exact", "basic::expected_failure_fails", "--nocapture"});
  EXPECT_EQ(straight.status, 0);
  EXPECT_NE(straight.err.find(text), std::string::npos) << straight.err;
  EXPECT_EQ(straight.out.find(text), std::string::npos) << straight.out;
}

// Every output of the runner fails the run when it cannot be written, the
// usage text too; and with standard output closed from the start no file
// the run opens takes its place.
TEST(Edges, OutputThatCannotBeWrittenFailsTheRun) {
  const Ran help = drive("bash", {"-c", shell_quote(FIXTURE) + " --help > /dev/full"});
  EXPECT_EQ(help.status, 101);
  EXPECT_EQ(help.err, "error: cannot write the report: No space left on device\n");
  const std::string xml = temporary_path("qor-closed") + ".xml";
  const Ran closed = drive("bash", {"-c", "XML_OUTPUT_FILE=" + shell_quote(xml) + " " +
                                              shell_quote(FIXTURE) + " basic::passes >&-"});
  EXPECT_EQ(closed.status, 101);
  EXPECT_EQ(closed.err, "error: cannot write the report: standard output is closed\n");
  EXPECT_FALSE(std::filesystem::exists(xml) && std::filesystem::file_size(xml) > 0);
  std::filesystem::remove(xml);
}

// A refused environment value is shown as a refused command-line value is,
// so the error stays one line.
TEST(Edges, RefusedEnvironmentValuesAreShownEscaped) {
  const Ran ran =
      drive("env", {"TEST_TOTAL_SHARDS=2", "TEST_SHARD_INDEX=0\nx\x1b[2J", FIXTURE, "basic::"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.err,
            "error: TEST_SHARD_INDEX must be a number below TEST_TOTAL_SHARDS (was "
            "0\\u{a}x\\u{1b}[2J)\n");
  EXPECT_EQ(ran.out, "");
}

}  // namespace
