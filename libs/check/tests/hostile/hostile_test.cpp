// The runner against checks that end the process, flood their output,
// leave processes behind, forge a report, change the shared streams, are
// named like options, read their input or stop themselves: driven as a
// process, the verdict stays true, the report stays whole and nothing
// started for a check outlives the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "drive.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::shell_quote;

const std::string hostile = QOR_HOSTILE;

constexpr bool sanitized =
    qor::check::testing::address_sanitized || qor::check::testing::thread_sanitized;

// A name no other test's processes carry, for pgrep.
std::string unique_name(const std::string& stem) {
  return stem + std::to_string(::getpid() % 100000);
}

std::string temporary_path(const std::string& stem) {
  return (std::filesystem::temp_directory_path() /
          (stem + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
      .string();
}

// exit and quick_exit during the run: the worker process that ran the
// check ends, the check fails with the exit status, the other checks still
// run, and the report is complete in every format, status 101. In the
// report's own process (--force-run-in-process) the report is completed
// there, the check named on standard error.
TEST(EndingTheProcess, ExitAndQuickExitFailTheirCheckAndCompleteTheReport) {
  for (const std::string name : {"ending::exit_zero", "ending::quick_exit_zero"}) {
    for (const bool here : {false, true}) {
      for (const std::string format : {"pretty", "json", "junit"}) {
        const std::string reader = format == "json"    ? std::string("jq -c .")
                                   : format == "junit" ? std::string("xmllint --format -")
                                                       : std::string();
        std::vector<std::string> args{
            "--exact",  name,  "state::sees_a_fresh_stream", "--test-threads", "1",
            "--format", format};
        if (here) args.emplace_back("--force-run-in-process");
        const Ran ran = drive(hostile, args, reader);
        std::string where = name;
        where += ' ';
        where += format;
        if (here) where += " in process";
        EXPECT_EQ(ran.status, 101) << where << "\n" << ran.out;
        const std::string message =
            here ? "the process was ended by this check while it ran" : "exited with status 0";
        EXPECT_EQ(ran.err,
                  here ? "error: the process was ended by check '" + name + "' while it ran\n" : "")
            << where;
        const std::string passed = here ? "0" : "1";
        if (format == "pretty") {
          EXPECT_NE(ran.out.find("test " + name + " ... FAILED\n"), std::string::npos) << ran.out;
          EXPECT_NE(ran.out.find("\n" + message + "\n"), std::string::npos) << where << ran.out;
          EXPECT_NE(
              ran.out.find("\ntest result: FAILED. " + passed + " passed; 1 failed; 0 ignored;"),
              std::string::npos)
              << where << ran.out;
        } else if (format == "json") {
          EXPECT_NE(ran.out.find(R"("name":")" + name + R"(","event":"failed")"), std::string::npos)
              << ran.out;
          EXPECT_TRUE(lines(ran.out).back().starts_with(
              R"({"type":"suite","event":"failed","passed":)" + passed + R"(,"failed":1,)"))
              << where << ran.out;
        } else {
          EXPECT_NE(ran.out.find(R"(type="exit")"), std::string::npos) << ran.out;
          EXPECT_NE(ran.out.find("</testsuites>"), std::string::npos) << ran.out;
        }
      }
    }
  }
}

// The premature-exit file tells a supervisor that the run did not end as it
// should: a check's _exit ends only its worker process, so the run still
// ends well and removes it; in the report's own process _exit ends the run
// where it stands and leaves it.
TEST(EndingTheProcess, PrematureExitFileStaysOnlyWhenTheRunDidNotEnd) {
  const std::string file = temporary_path("qor-premature");
  const std::string variable = "TEST_PREMATURE_EXIT_FILE=" + file;
  const Ran clean = drive("env", {variable, hostile, "state::sees_a_fresh_stream"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_FALSE(std::filesystem::exists(file));
  const Ran caught = drive("env", {variable, hostile, "ending::underscore_exit_zero"});
  EXPECT_EQ(caught.status, 101) << caught.out;
  EXPECT_FALSE(std::filesystem::exists(file));
  const Ran ended =
      drive("env", {variable, hostile, "ending::underscore_exit_zero", "--force-run-in-process"});
  EXPECT_EQ(ended.status, 0) << "the process ended itself with 0";
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  // Under process isolation the same check only fails itself.
  const Ran isolated = drive(
      "env", {variable, hostile, "ending::", "--isolation", "process", "--test-threads", "1"});
  EXPECT_EQ(isolated.status, 101);
  EXPECT_NE(isolated.out.find("test result: FAILED. 0 passed; 3 failed;"), std::string::npos)
      << isolated.out;
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A check that crashes in the default mode fails by name with its signal
// (or its exit status), alone or among passing checks, on one worker and
// on four, in every format and in the JUnit file beside it; every other
// check is reported with its own result, and the status is 101.
struct CrashRow {
  std::string check;
  std::string message;
  std::string type;
};

std::ostream& operator<<(std::ostream& os, const CrashRow& row) { return os << row.check; }

class Crash : public ::testing::TestWithParam<CrashRow> {};

TEST_P(Crash, FailsOnlyItsCheckInEveryReport) {
  const CrashRow& row = GetParam();
  // A sanitizer's handler may report a SIGSEGV itself and end the process
  // with a status of its own instead.
  const bool by_sanitizer = sanitized && row.message.find("SIGSEGV") != std::string::npos;
  const auto said = [&](const std::string& text, const std::string& before) {
    return text.find(before + row.message) != std::string::npos ||
           (by_sanitizer && text.find(before + "exited with status ") != std::string::npos);
  };
  const auto typed = [&](const std::string& text) {
    return text == row.type || (by_sanitizer && text == "exit");
  };
  const std::string xml = temporary_path("qor-crash-junit") + ".xml";
  for (const bool among : {false, true}) {
    for (const std::string threads : {"1", "4"}) {
      for (const std::string format : {"pretty", "terse", "json", "junit"}) {
        std::vector<std::string> args{"XML_OUTPUT_FILE=" + xml, hostile, "--exact", row.check};
        if (among)
          args.insert(args.end(), {"state::sees_a_fresh_stream", "patience::sleeps_a_moment"});
        args.insert(args.end(), {"--test-threads", threads, "--format", format});
        const std::string reader = format == "json" ? "jq -c ." : "";
        const Ran ran = drive("env", args, reader);
        std::string where = row.check;
        where += among ? " among others, " : " alone, ";
        where += threads;
        where += " threads, ";
        where += format;
        EXPECT_EQ(ran.status, 101) << where << "\n" << ran.out << ran.err;
        const std::string passed = among ? "2" : "0";
        if (format == "pretty" || format == "terse") {
          if (format == "pretty") {
            EXPECT_NE(ran.out.find("test " + row.check + " ... FAILED\n"), std::string::npos)
                << where << ran.out;
          }
          EXPECT_NE(ran.out.find("---- " + row.check + " stdout ----\ncheck '" + row.check +
                                 "' failed at "),
                    std::string::npos)
              << where << ran.out;
          EXPECT_TRUE(said(ran.out, ":\n")) << where << ran.out;
          EXPECT_NE(ran.out.find("\ntest result: FAILED. " + passed + " passed; 1 failed; "),
                    std::string::npos)
              << where << ran.out;
        } else if (format == "json") {
          EXPECT_NE(ran.out.find(R"("name":")" + row.check + R"(","event":"failed")"),
                    std::string::npos)
              << where << ran.out;
          EXPECT_TRUE(said(ran.out, "")) << where;
          if (among) {
            for (const std::string other :
                 {"state::sees_a_fresh_stream", "patience::sleeps_a_moment"})
              EXPECT_NE(ran.out.find(R"("name":")" + other + R"(","event":"ok")"),
                        std::string::npos)
                  << where << ran.out;
          }
          ASSERT_FALSE(ran.out.empty()) << where;
          EXPECT_TRUE(lines(ran.out).back().starts_with(
              R"({"type":"suite","event":"failed","passed":)" + passed + R"(,"failed":1,)"))
              << where << ran.out;
        } else {
          EXPECT_TRUE(said(ran.out, R"(<failure message=")")) << where << ran.out;
        }
        const Ran valid = drive("xmllint", {"--noout", "--schema", QOR_JUNIT_SCHEMA, xml});
        EXPECT_EQ(valid.status, 0) << where << valid.err;
        // Every check once in the JUnit file, and one failure, of the crash's type.
        const std::vector<std::string> counts =
            lines(drive("bash", {"-c", "grep -o '<testcase ' " + shell_quote(xml) +
                                           " | wc -l; grep -o ' type=\"[a-z]*\"' " +
                                           shell_quote(xml) + " | cut -d'\"' -f2"})
                      .out);
        ASSERT_EQ(counts.size(), 2U) << where;
        EXPECT_EQ(counts[0], among ? "3" : "1") << where;
        EXPECT_TRUE(typed(counts[1])) << where << ": " << counts[1];
      }
    }
  }
  std::filesystem::remove(xml);
}

INSTANTIATE_TEST_SUITE_P(
    Default, Crash,
    ::testing::Values(CrashRow{"crash::aborts", "killed by signal 6 (SIGABRT)", "signal"},
                      CrashRow{"crash::overflows_the_stack", "killed by signal 11 (SIGSEGV)",
                               "signal"},
                      CrashRow{"crash::segfaults", "killed by signal 11 (SIGSEGV)", "signal"},
                      CrashRow{"crash::terminates", "killed by signal 6 (SIGABRT)", "signal"},
                      CrashRow{"ending::underscore_exit_zero", "exited with status 0", "exit"}),
    [](const ::testing::TestParamInfo<CrashRow>& info) {
      std::string name = info.param.check.substr(info.param.check.rfind(':') + 1);
      return name;
    });

// The flood's middle is cut at the limit, with a line saying how much;
// the check fails or passes on its own merits, in both modes.
TEST(Flood, OutputIsBoundedAndTheCutIsMarked) {
  // "flood begins\n", 16384 lines of 1024 bytes, "flood ends\n".
  constexpr std::size_t written = 13 + (std::size_t{16} << 20) + 11;
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran = drive(hostile, {"flood::", "--isolation", mode, "--output-limit", "65536"});
    EXPECT_EQ(ran.status, 101) << mode;
    EXPECT_NE(ran.out.find("test flood::passes_after_the_flood ... ok\n"), std::string::npos);
    EXPECT_NE(ran.out.find("test flood::fails_after_the_flood ... FAILED\n"), std::string::npos);
    const auto block =
        ran.out.find("---- flood::fails_after_the_flood stdout ----\nflood begins\n");
    ASSERT_NE(block, std::string::npos) << mode << ran.out.substr(0, 2000);
    const std::string cut = "\n[... " + std::to_string(written - 65536) + " bytes not kept ...]\n";
    const auto at = ran.out.find(cut, block);
    ASSERT_NE(at, std::string::npos) << mode;
    EXPECT_NE(ran.out.find("flood ends\ncheck 'flood::fails_after_the_flood' failed at ", at),
              std::string::npos)
        << mode;
    // Kept: the first and the last half of the limit, the cut line, and
    // the failure text.
    EXPECT_LT(ran.out.size(), 65536U + 4096U) << mode;
  }
}

// A flood far beyond what the address space allows, were it kept, fails
// only its own check.
TEST(Flood, GibibyteFloodUnderAMemoryLimitFailsOnlyItsCheck) {
  if (sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran =
        drive("bash", {"-c", "ulimit -v 1000000; QOR_FLOOD_MIB=1536 exec " + shell_quote(hostile) +
                                 " flood:: --isolation " + mode});
    EXPECT_EQ(ran.status, 101) << mode << ran.err;
    EXPECT_NE(ran.out.find("test result: FAILED. 1 passed; 1 failed;"), std::string::npos)
        << mode << ran.out.substr(0, 1000);
    EXPECT_NE(ran.out.find(" bytes not kept ...]\n"), std::string::npos) << mode;
  }
}

// A process the check started in a session of its own is found, ended and
// named in the check's failure.
TEST(Leftovers, ProcessInANewSessionFailsItsCheckAndIsEnded) {
  const std::string name = unique_name("qor-left");
  const Ran ran =
      drive("env", {"QOR_LEFTOVER_NAME=" + name, hostile, "--exact",
                    "session::leaves_a_process_in_a_new_session", "--isolation", "process"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("test session::leaves_a_process_in_a_new_session ... FAILED\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\nleft 1 process running\n"), std::string::npos) << ran.out;
  const Ran left = drive(
      "bash", {"-c", "ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" + name + "\"' | wc -l"});
  EXPECT_EQ(left.out, "0\n");
}

// A check that gives up being the subreaper of what it starts, or leaves
// itself no descriptor, cannot hide the daemon it leaves: its keeper finds
// and ends it, and the check fails.
TEST(Leftovers, NothingACheckDoesToItsOwnProcessHidesADaemon) {
  for (const std::string check : {"escape::drops_the_subreaper_and_leaves_a_daemon",
                                  "escape::lowers_its_descriptor_limit_and_leaves_a_daemon"}) {
    const std::string name = unique_name("qor-esc");
    const Ran ran = drive("env", {"QOR_LEFTOVER_NAME=" + name, "ASAN_OPTIONS=detect_leaks=0",
                                  hostile, "--exact", check, "--isolation", "process"});
    EXPECT_EQ(ran.status, 101) << check;
    EXPECT_NE(ran.out.find("test " + check + " ... FAILED\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("\nleft 1 process running\n"), std::string::npos) << ran.out;
    const Ran left = drive("bash", {"-c", "ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" +
                                              name + "\"' | wc -l"});
    EXPECT_EQ(left.out, "0\n") << check;
  }
}

// A check that kills or stops its keeper after it left a daemon fails with
// what became of the keeper; the checks after it, on the same worker, run
// on a new keeper and pass; the daemon, which the keeper would have ended,
// is ended by the run itself; and a stopped keeper, which can no longer end
// its check at the time-out, does not keep the run waiting: the report's
// process ends it a grace after the time-out (2 s), well before the outer
// time-out of 60 s.
TEST(Leftovers, AKeeperKilledOrStoppedByItsCheckIsReplacedAndLeavesNothing) {
  struct Row {
    std::string signal;  // as QOR_KEEPER_SIGNAL, empty for the check that sends SIGKILL
    std::string says;
  };
  const std::vector<Row> rows{
      {"", "\nthe check's keeper process was killed by signal 9 (SIGKILL)\n"},
      {"15", "\nthe check's keeper process was killed by signal 15 (SIGTERM)\n"},
      {"19", "\nthe check's keeper process was stopped by signal 19 (SIGSTOP)\n"},
  };
  for (const Row& row : rows) {
    const std::string name = unique_name("qor-kpr" + row.signal);
    const std::string check = row.signal.empty()
                                  ? "escape::kills_its_keeper_after_leaving_a_daemon"
                                  : "escape::signals_its_keeper_after_leaving_a_daemon";
    const std::string where = check + " " + row.signal;
    const Ran ran = drive(
        "timeout", {"60", "env", "QOR_LEFTOVER_NAME=" + name, "QOR_KEEPER_SIGNAL=" + row.signal,
                    "ASAN_OPTIONS=detect_leaks=0", hostile, "--exact", check,
                    "patience::sleeps_a_moment", "state::sees_a_fresh_stream", "--isolation",
                    "process", "--test-threads", "1", "--timeout", "1"});
    EXPECT_EQ(ran.status, 101) << where << ran.out << ran.err;
    EXPECT_NE(ran.out.find("test " + check + " ... FAILED\n"), std::string::npos)
        << where << ran.out;
    EXPECT_NE(ran.out.find("---- " + check + " stdout ----\ncheck '" + check + "' failed at "),
              std::string::npos)
        << where << ran.out;
    EXPECT_NE(ran.out.find(row.says), std::string::npos) << where << ran.out;
    EXPECT_NE(ran.out.find("test patience::sleeps_a_moment ... ok\n"), std::string::npos)
        << where << ran.out;
    EXPECT_NE(ran.out.find("test state::sees_a_fresh_stream ... ok\n"), std::string::npos)
        << where << ran.out;
    EXPECT_NE(ran.out.find("\ntest result: FAILED. 2 passed; 1 failed;"), std::string::npos)
        << where << ran.out;
    const Ran left = drive("bash", {"-c", "ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" +
                                              name + "\"' | wc -l"});
    EXPECT_EQ(left.out, "0\n") << where;
    drive("pkill", {"-KILL", "-x", name});
  }
}

// A keeper does not keep the report process's signal handlers: a signal a
// check sends its own keeper ends that keeper alone, and the check beside
// it, on the first keeper, passes.
TEST(Leftovers, ASignalToOneKeeperEndsNoOther) {
  const Ran ran =
      drive(hostile, {"--exact", "patience::sleeps_a_moment", "signals::pipes_its_keeper",
                      "--isolation", "process", "--test-threads", "2"});
  EXPECT_NE(ran.out.find("test patience::sleeps_a_moment ... ok\n"), std::string::npos) << ran.out;
}

// In a process of its own a check's standard output and error are both its
// output, a single byte as much as a line.
TEST(Output, BothStandardStreamsOfAnIsolatedCheckAreItsOutput) {
  const Ran ran = drive(hostile, {"--exact", "streams::writes_a_byte_then_to_standard_error",
                                  "--isolation", "process"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  EXPECT_NE(ran.out.find("---- streams::writes_a_byte_then_to_standard_error stdout ----\n"
                         "<to standard error>\ncheck "),
            std::string::npos)
      << ran.out;
}

// However the runner ends, the check's process and what it left behind
// in another session end with it. (SIGINT is left out: a shell starts its
// background jobs with it ignored, and the runner keeps it so.)
TEST(Leftovers, NothingOutlivesTheRunnerWhateverSignalEndsIt) {
  for (const std::string check :
       {"session::leaves_a_process_and_hangs", "escape::ignores_every_signal_and_hangs"}) {
    for (const std::string signal : {"TERM", "HUP", "KILL", "ABRT"}) {
      const std::string name = unique_name("qor-run" + signal.substr(0, 1));
      // Processes of that name, zombies aside: a zombie no longer runs, and
      // an init that does not reap would keep it for good.
      std::string script = "count() { ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" + name +
                           "\"' | wc -l; }\n";
      script += "QOR_LEFTOVER_NAME=";
      script += name;
      script += ' ';
      script += shell_quote(hostile);
      script += " --exact ";
      script += check;
      script += " --isolation process >/dev/null 2>&1 &\n";
      script += R"sh(runner=$!
for i in $(seq 100); do [ "$(count)" -gt 0 ] && break; sleep 0.05; done
[ "$(count)" -gt 0 ] || { echo "no leftover"; exit 1; }
kill -)sh";
      script += signal;
      script += R"sh( $runner; wait $runner 2>/dev/null
for i in $(seq 100); do
  left=$(count)
  [ "$left" -eq 0 ] && { echo gone; exit 0; }
  sleep 0.05
done
echo "left $left")sh";
      script += "; pkill -KILL -x " + name;
      const Ran ran = drive("bash", {"-c", script});
      EXPECT_EQ(ran.out, "gone\n") << check << ", " << signal << ": " << ran.err;
    }
  }
}

// A check that closes, replaces or reuses descriptor 3, or closes every
// descriptor above the standard ones, passes in a process of its own as on
// a thread, and a file it opens holds only its own data.
TEST(Descriptors, ACheckMayUseAnyDescriptorAndItsFileHoldsOnlyItsData) {
  for (const std::string mode : {"thread", "process"}) {
    const std::string file = temporary_path("qor-fd-file");
    const Ran ran = drive("env", {"QOR_FD_FILE=" + file, hostile, "descriptors::", "--isolation",
                                  mode, "--test-threads", "1"});
    EXPECT_EQ(ran.status, 0) << mode << ran.out << ran.err;
    EXPECT_NE(ran.out.find("test result: ok. 4 passed; 0 failed;"), std::string::npos)
        << mode << ran.out;
    EXPECT_EQ(drive("cat", {file}).out, "the check's own data\n") << mode;
    std::filesystem::remove(file);
  }
}

// What a check wrote before its time-out ended it is kept, through out()
// and through C stdio alike.
TEST(ChildProcess, TimeOutKeepsWhatWasWrittenBeforeIt) {
  const Ran ran =
      drive(hostile, {"timeout::writes_then_hangs", "--isolation", "process", "--timeout", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("---- timeout::writes_then_hangs stdout ----\nwritten before the "
                         "hang\nprinted before the hang\ncheck 'timeout::writes_then_hangs' "
                         "failed at "),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(":\ntimed out after 1 s\n"), std::string::npos) << ran.out;
}

// With --nocapture a check's output passes straight through, whole and in
// order, however much there is.
TEST(ChildProcess, NocaptureOutputIsWholeAndInOrder) {
  const Ran ran = drive("env", {"QOR_FLOOD_MIB=6", hostile, "flood::passes_after_the_flood",
                                "--isolation", "process", "--nocapture"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const auto begins = ran.out.find("flood begins\n");
  const auto ends = ran.out.find("flood ends\n");
  ASSERT_NE(begins, std::string::npos);
  ASSERT_NE(ends, std::string::npos);
  EXPECT_EQ(ends - begins - 13, std::size_t{6} << 20);
  EXPECT_EQ(ran.out.find("not kept"), std::string::npos);
  EXPECT_LT(ran.out.find("test flood::passes_after_the_flood ... "), begins)
      << ran.out.substr(0, 200);
}

// The processes of a run are forked, never started with a command line:
// the protocol they speak is no option a user can type.
TEST(ChildProcess, NoOptionReachesTheChildProtocol) {
  const Ran ran = drive(hostile, {"--verdict-fd", "3:1", "--", "state::sees_a_fresh_stream"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.err, "error: Unrecognized option: 'verdict-fd'\n");
  EXPECT_EQ(ran.out, "");
}

// Checks that leave std::cout in hexadecimal: every number of every
// report stays decimal, and each check gets a fresh sink.
TEST(StreamState, ReportsAreFormattedIndependentlyOfTheStreams) {
  struct Row {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Row> rows{
      {{"state::"}, "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; "},
      {{"state::leaves", "--nocapture"},
       "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; "},
      {{"state::", "--isolation", "process"}, "test result: ok. 2 passed; 0 failed; 0 ignored; "},
      {{"state::", "--format", "json"},
       R"("event": "ok", "passed": 2, "failed": 0, "ignored": 0,)"},
      {{"state::", "--format", "junit"}, R"( tests="2" failures="0" errors="0" skipped="0" )"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--test-threads", "1"});
    const Ran ran = drive(hostile, args);
    EXPECT_EQ(ran.status, 0) << row.args.back() << ran.out;
    EXPECT_NE(ran.out.find(row.expected), std::string::npos) << row.args.back() << "\n" << ran.out;
    EXPECT_EQ(ran.out.find("0x"), std::string::npos) << ran.out;
  }
  const Ran filtered = drive(hostile, {"state::leaves", "--nocapture", "--test-threads", "1"});
  const auto registry_size = lines(drive(hostile, {"--list", "--format", "terse"}).out).size();
  EXPECT_NE(filtered.out.find(std::to_string(registry_size - 1) + " filtered out;"),
            std::string::npos)
      << filtered.out;
}

// A thread a check left writes to the check's stream after the check is
// over: its text is dropped, never shown as the next check's, and what the
// check wrote itself stays its own.
TEST(StreamState, TextWrittenAfterItsCheckEndedIsDropped) {
  for (const std::string mode : {"--color=auto", "--force-run-in-process"}) {
    const Ran ran = drive(hostile, {"late::", "--show-output", "--test-threads", "1", mode});
    EXPECT_EQ(ran.status, 101) << mode << "\n" << ran.out;
    EXPECT_NE(ran.out.find("---- late::leaves_a_writing_thread stdout ----\n"
                           "written by the check itself\n"),
              std::string::npos)
        << mode << "\n"
        << ran.out;
    EXPECT_NE(ran.out.find("---- late::runs_after_the_writer stdout ----\n"
                           "written by the next check\n"
                           "check 'late::runs_after_the_writer' failed at "),
              std::string::npos)
        << mode << "\n"
        << ran.out;
    EXPECT_EQ(ran.out.find("written after its check ended"), std::string::npos) << mode << "\n"
                                                                                << ran.out;
  }
}

// Names are passed to a check's process after `--`: a check named like an
// option runs as itself.
TEST(ChildProcess, ChecksNamedLikeOptionsRunAsThemselves) {
  const Ran ran =
      drive(hostile, {"--isolation", "process", "--show-output", "--exact", "--", "-q", "--list"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("test -q ... ok\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("test --list ... ok\n"), std::string::npos);
  EXPECT_NE(ran.out.find("---- -q stdout ----\nran the check named -q\n"), std::string::npos);
  EXPECT_NE(ran.out.find("---- --list stdout ----\nran the check named --list\n"),
            std::string::npos);
}

// The verdict comes on a channel of its own: printing a passing report and
// ending with status 0 fails the check.
TEST(ChildProcess, ForgedReportDoesNotPass) {
  const Ran ran = drive(hostile, {"forge::", "--isolation", "process"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("test forge::prints_a_passing_report_and_exits ... FAILED\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("exited with status 0 without a verdict"), std::string::npos);
  EXPECT_NE(ran.out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos);
}

// A check's input is empty, whatever the runner's is; a check that stops
// itself is named as stopped when its time-out ends it.
TEST(ChildProcess, InputIsEmptyAndAStoppedCheckIsNamed) {
  // The runner's own input stays open for as long as it runs.
  const Ran ran = drive("bash", {"-c", "sleep 30 | { " + shell_quote(hostile) +
                                           " stdin:: stop:: --isolation process --timeout 1;"
                                           " status=$?; pkill -P $$ -x sleep; exit $status; }"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("test stdin::reads_to_the_end ... ok\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("test stop::stops_itself ... FAILED\n"), std::string::npos);
  EXPECT_NE(ran.out.find("\nstopped by signal 19 (SIGSTOP)\n"), std::string::npos) << ran.out;
}

// A worker's thread and its keeper keep to one processor, but a check's
// process may use every processor the run may: all of this machine's, or
// the two the run was started on; on one worker and on two.
TEST(ChildProcess, ACheckMayUseEveryProcessorOfTheRun) {
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: nothing to keep to";
  for (const std::string cpus : {"", "0,1"}) {
    for (const std::string threads : {"1", "2"}) {
      const std::string run = "QOR_CPUS=$(nproc) exec " + shell_quote(hostile) +
                              " --exact cpus::may_use_every_processor_of_the_run "
                              "state::sees_a_fresh_stream --isolation process --test-threads " +
                              threads;
      const Ran ran = cpus.empty() ? drive("bash", {"-c", run})
                                   : drive("taskset", {"-c", cpus, "bash", "-c", run});
      EXPECT_EQ(ran.status, 0) << cpus << " " << threads << ran.out << ran.err;
      EXPECT_NE(ran.out.find("test result: ok. 2 passed; 0 failed;"), std::string::npos)
          << cpus << " " << threads << ran.out;
    }
  }
}

// Children run the executable the run started with, even when its file is
// replaced or deleted while the run goes on.
TEST(ChildProcess, ReplacedOrDeletedExecutableKeepsRunningTheSameCode) {
  for (const std::string change : {"replace", "delete"}) {
    const std::string copy = temporary_path("qor-hostile-copy");
    std::filesystem::copy_file(hostile, copy, std::filesystem::copy_options::overwrite_existing);
    const std::string edit = change == "replace"
                                 ? "cp /bin/false " + shell_quote(copy + ".new") + " && mv -f " +
                                       shell_quote(copy + ".new") + " " + shell_quote(copy)
                                 : "rm -f " + shell_quote(copy);
    const Ran ran =
        drive("bash", {"-c", shell_quote(copy) +
                                 " --exact patience::sleeps_a_moment state::sees_a_fresh_stream"
                                 " --isolation process --test-threads 1 & sleep 0.2; " +
                                 edit + "; wait $!"});
    EXPECT_EQ(ran.status, 0) << change << ran.out << ran.err;
    EXPECT_NE(ran.out.find("test result: ok. 2 passed; 0 failed;"), std::string::npos)
        << change << ran.out;
    std::filesystem::remove(copy);
  }
}

// When the workers asked for cannot all be started, the run goes on with
// those that were, says so once, and reports in full.
TEST(Threads, RunGoesOnWithTheWorkersThatStarted) {
  if (sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  // Stacks of 256 MiB in 2 GB of address space: the limit stops new
  // threads after a few, and leaves the runner room for the rest. The slow
  // check makes the runner start its other workers.
  const Ran ran =
      drive("bash", {"-c", "ulimit -s 262144; ulimit -v 2000000; exec " + shell_quote(QOR_FIXTURE) +
                               " basic:: parallel:: slow:: --test-threads 1000"});
  EXPECT_EQ(ran.status, 101) << ran.err;  // the basic checks fail some checks by design
  EXPECT_NE(ran.out.find("\ntest result: FAILED. 5 passed; 6 failed; 1 ignored; "),
            std::string::npos)
      << ran.out;
  const std::vector<std::string> notes = lines(ran.err);
  ASSERT_EQ(notes.size(), 1U) << ran.err;
  EXPECT_TRUE(std::regex_match(notes[0], std::regex("note: started [0-9]+ of 12 worker threads "
                                                    "\\(.*\\); the checks run on those")))
      << notes[0];
}

// A failure's message is bounded as output is, keeping its start, in both
// modes: a 32 MiB value makes no 32 MiB report.
TEST(Flood, AHugeComparedValueIsBoundedKeepingItsStart) {
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran = drive("env", {"QOR_FLOOD_MIB=32", hostile, "huge::", "--isolation", mode,
                                  "--output-limit", "65536"});
    EXPECT_EQ(ran.status, 101) << mode;
    EXPECT_NE(ran.out.find("failed at "), std::string::npos) << mode;
    EXPECT_NE(ran.out.find(":\nassertion `left == right` failed\n  left: \"xxxx"),
              std::string::npos)
        << mode << ran.out.substr(0, 300);
    EXPECT_NE(ran.out.find(" bytes not kept ...]\n"), std::string::npos) << mode;
    EXPECT_LT(ran.out.size(), std::size_t{4} << 20) << mode;
  }
}

// What earlier tries keep is bounded together: a failure retried many times
// keeps the output of its last tries, not of every one.
TEST(Flood, RetriesKeepABoundedShareOfTheirOutput) {
  const Ran ran = drive("env", {"QOR_FLOOD_MIB=1", hostile, "flood::fails_after_the_flood",
                                "--retries", "9", "--output-limit", "65536", "--format", "junit"});
  EXPECT_EQ(ran.status, 101);
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = ran.out.find(text); at != std::string::npos; at = ran.out.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<rerunError "), 9U) << ran.out.substr(0, 2000);
  EXPECT_EQ(count("[... the output of this try was not kept ...]"), 8U);
  EXPECT_LT(ran.out.size(), std::size_t{4} * 65536);
}

// The premature-exit marker is resolved once, so a check that changes the
// directory changes nothing; and a runner removes only a marker it made.
TEST(EndingTheProcess, PrematureExitFileIsTheRunsOwn) {
  const std::filesystem::path dir = temporary_path("qor-premature-dir");
  std::filesystem::create_directories(dir);
  for (const std::string where : {"", "--force-run-in-process"}) {
    const Ran moved = drive(
        "bash", {"-c", "cd " + shell_quote(dir.string()) + " && TEST_PREMATURE_EXIT_FILE=marker " +
                           shell_quote(hostile) + " directory::changes_to_the_root " + where});
    EXPECT_EQ(moved.status, 0) << where << moved.out << moved.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "marker")) << where;
  }
  // Another run's marker is there when this one starts: it stays.
  const std::string shared = (dir / "shared").string();
  // The second run starts once the first has made its marker.
  const std::string marker = shell_quote(shared);
  const std::string program = shell_quote(hostile);
  std::string script;
  for (const std::string_view part :
       {std::string_view("TEST_PREMATURE_EXIT_FILE="), std::string_view(marker),
        std::string_view(" "), std::string_view(program),
        std::string_view(" patience::sleeps_a_moment >/dev/null & "),
        std::string_view("until test -e "), std::string_view(marker),
        std::string_view("; do sleep 0.01; done; TEST_PREMATURE_EXIT_FILE="),
        std::string_view(marker), std::string_view(" "), std::string_view(program),
        std::string_view(" state::sees_a_fresh_stream >/dev/null; test -e "),
        std::string_view(marker), std::string_view(" && echo kept; wait; test -e "),
        std::string_view(marker), std::string_view(" || echo removed")})
    script += part;
  const Ran two = drive("bash", {"-c", script});
  EXPECT_EQ(two.out, "kept\nremoved\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
