// The runner against checks that end the process, flood their output,
// leave processes behind, forge a report, change the shared streams, are
// named like options, read their input or stop themselves: driven as a
// process, the verdict stays true, the report stays whole and nothing
// started for a check outlives the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

const std::string HOSTILE = QOR_HOSTILE;

constexpr bool SANITIZED =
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
        const Ran ran = drive(HOSTILE, args, reader);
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
  const Ran clean = drive("env", {variable, HOSTILE, "state::sees_a_fresh_stream"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_FALSE(std::filesystem::exists(file));
  const Ran caught = drive("env", {variable, HOSTILE, "ending::underscore_exit_zero"});
  EXPECT_EQ(caught.status, 101) << caught.out;
  EXPECT_FALSE(std::filesystem::exists(file));
  const Ran ended =
      drive("env", {variable, HOSTILE, "ending::underscore_exit_zero", "--force-run-in-process"});
  EXPECT_EQ(ended.status, 0) << "the process ended itself with 0";
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  // Under process isolation the same check only fails itself.
  const Ran isolated = drive(
      "env", {variable, HOSTILE, "ending::", "--isolation", "process", "--test-threads", "1"});
  EXPECT_EQ(isolated.status, 101);
  EXPECT_NE(isolated.out.find("test result: FAILED. 0 passed; 3 failed;"), std::string::npos)
      << isolated.out;
  EXPECT_FALSE(std::filesystem::exists(file));
}

namespace {

// The block of `check` in a pretty report: from its head to the next.
std::string block_of(const std::string& out, const std::string& check) {
  const auto at = out.find("---- " + check + " stdout ----\n");
  if (at == std::string::npos) return {};
  const auto next = out.find("\n---- ", at + 1);
  return out.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

}  // namespace

// A check that crashes in the default mode fails by name with its signal
// (or its exit status), alone or among passing checks, on one worker and
// on four, in every format and in the JUnit file beside it; every other
// check is reported with its own result, and the status is 101.
struct CrashRow {
  std::string check;
  std::string message;
  std::string type;
  // Lines the check wrote before it crashed, each of them in its output.
  std::vector<std::string> printed;
};

std::ostream& operator<<(std::ostream& os, const CrashRow& row) { return os << row.check; }

class Crash : public ::testing::TestWithParam<CrashRow> {};

// What the C++ library's std::terminate writes on standard error.
#if defined(_LIBCPP_VERSION)
constexpr const char* TERMINATE_SAYS = "libc++abi: terminating";
#else
constexpr const char* TERMINATE_SAYS = "terminate called without an active exception";
#endif

TEST_P(Crash, FailsOnlyItsCheckInEveryReport) {
  const CrashRow& row = GetParam();
  // A sanitizer's handler may report a SIGSEGV itself and end the process
  // with a status of its own instead.
  const bool by_sanitizer = SANITIZED && row.message.find("SIGSEGV") != std::string::npos;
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
        std::vector<std::string> args{"XML_OUTPUT_FILE=" + xml, HOSTILE, "--exact", row.check};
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
          // What the check wrote, then its failure.
          const auto block = ran.out.find("---- " + row.check + " stdout ----\n");
          ASSERT_NE(block, std::string::npos) << where << ran.out;
          const auto failure = ran.out.find("check '" + row.check + "' failed at ", block);
          EXPECT_NE(failure, std::string::npos) << where << ran.out;
          std::string written;
          for (const std::string& line : row.printed)
            written += line + "\n";
          EXPECT_NE(ran.out.substr(block, failure - block).find(written), std::string::npos)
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
          for (const std::string& line : row.printed)
            EXPECT_NE(ran.out.find(line + "\\n"), std::string::npos) << where << ran.out;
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
          for (const std::string& line : row.printed)
            EXPECT_NE(ran.out.find(line + "\n"), std::string::npos) << where << ran.out;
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
    ::testing::Values(
        CrashRow{"crash::aborts", "killed by signal 6 (SIGABRT)", "signal", {}},
        CrashRow{"crash::overflows_the_stack", "killed by signal 11 (SIGSEGV)", "signal", {}},
        CrashRow{"crash::prints_and_aborts",
                 "killed by signal 6 (SIGABRT)",
                 "signal",
                 {"by out", "by cout", "by printf", "by stderr", "by cerr", "by clog"}},
        CrashRow{"crash::prints_much_and_aborts",
                 "killed by signal 6 (SIGABRT)",
                 "signal",
                 {"the last line before the crash"}},
        CrashRow{"crash::terminates", "killed by signal 6 (SIGABRT)", "signal", {TERMINATE_SAYS}},
        CrashRow{"crash::segfaults", "killed by signal 11 (SIGSEGV)", "signal", {}},
        CrashRow{"ending::underscore_exit_zero", "exited with status 0", "exit", {}}),
    [](const ::testing::TestParamInfo<CrashRow>& info) {
      std::string name = info.param.check.substr(info.param.check.rfind(':') + 1);
      return name;
    });

// The flood's middle is cut at the limit, with a line saying how much;
// the check fails or passes on its own merits, in both modes.
TEST(Flood, OutputIsBoundedAndTheCutIsMarked) {
  // "flood begins\n", 16384 lines of 1024 bytes, "flood ends\n".
  constexpr std::size_t WRITTEN = 13 + (std::size_t{16} << 20) + 11;
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran = drive(HOSTILE, {"flood::", "--isolation", mode, "--output-limit", "65536"});
    EXPECT_EQ(ran.status, 101) << mode;
    EXPECT_NE(ran.out.find("test flood::passes_after_the_flood ... ok\n"), std::string::npos);
    EXPECT_NE(ran.out.find("test flood::fails_after_the_flood ... FAILED\n"), std::string::npos);
    const auto block =
        ran.out.find("---- flood::fails_after_the_flood stdout ----\nflood begins\n");
    ASSERT_NE(block, std::string::npos) << mode << ran.out.substr(0, 2000);
    const std::string cut = "\n[... " + std::to_string(WRITTEN - 65536) + " bytes not kept ...]\n";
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
  if (SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran =
        drive("bash", {"-c", "ulimit -v 1000000; QOR_FLOOD_MIB=1536 exec " + shell_quote(HOSTILE) +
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
      drive("env", {"QOR_LEFTOVER_NAME=" + name, HOSTILE, "--exact",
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

// In the default mode too, what checks leave behind (in a session of their
// own, or as daemons) is ended with the run, whether the worker ends as
// it should or a check crashes it; where one check runs at a time, the
// check that left it fails for it.
TEST(Leftovers, NothingAChecksLeavesOutlivesTheDefaultMode) {
  for (const std::string crash : {"", "crash::aborts"}) {
    const std::string name = unique_name("qor-dft");
    std::vector<std::string> args{"QOR_LEFTOVER_NAME=" + name,
                                  "ASAN_OPTIONS=detect_leaks=0",
                                  HOSTILE,
                                  "--exact",
                                  "session::leaves_a_process_in_a_new_session",
                                  "escape::drops_the_subreaper_and_leaves_a_daemon"};
    if (!crash.empty()) args.push_back(crash);
    for (const std::string threads : {"1", "3"}) {
      std::vector<std::string> run = args;
      run.insert(run.end(), {"--test-threads", threads});
      const Ran ran = drive("env", run);
      const bool alone = threads == "1";
      EXPECT_EQ(ran.status, crash.empty() && !alone ? 0 : 101) << ran.out;
      // (A check that drops the worker's subreaper flag hands its daemon to
      // the report's process, which ends it with the run but cannot say
      // whose it was.)
      const std::string check = "session::leaves_a_process_in_a_new_session";
      EXPECT_EQ(block_of(ran.out, check).find(":\nleft 1 process running\n") != std::string::npos,
                alone)
          << threads << " threads\n"
          << ran.out;
      const Ran left = drive("bash", {"-c", "ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" +
                                                name + "\"' | wc -l"});
      EXPECT_EQ(left.out, "0\n") << crash << ", " << threads << " threads";
      drive("pkill", {"-KILL", "-x", name});
    }
  }
}

// A check that gives up being the subreaper of what it starts, or leaves
// itself no descriptor, cannot hide the daemon it leaves: its keeper finds
// and ends it, and the check fails.
TEST(Leftovers, NothingACheckDoesToItsOwnProcessHidesADaemon) {
  for (const std::string check : {"escape::drops_the_subreaper_and_leaves_a_daemon",
                                  "escape::lowers_its_descriptor_limit_and_leaves_a_daemon"}) {
    const std::string name = unique_name("qor-esc");
    const Ran ran = drive("env", {"QOR_LEFTOVER_NAME=" + name, "ASAN_OPTIONS=detect_leaks=0",
                                  HOSTILE, "--exact", check, "--isolation", "process"});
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
                    "ASAN_OPTIONS=detect_leaks=0", HOSTILE, "--exact", check,
                    "patience::sleeps_a_moment", "state::sees_a_fresh_stream", "--isolation",
                    "process", "--test-threads", "1", "--timeout", "1"});
    EXPECT_EQ(ran.status, 101) << where << ran.out << ran.err;
    EXPECT_NE(ran.out.find("test " + check + " ... FAILED\n"), std::string::npos)
        << where << ran.out;
    std::string head = "---- " + check + " stdout ----\ncheck '";
    head += check;
    head += "' failed at ";
    EXPECT_NE(ran.out.find(head), std::string::npos) << where << ran.out;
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
      drive(HOSTILE, {"--exact", "patience::sleeps_a_moment", "signals::pipes_its_keeper",
                      "--isolation", "process", "--test-threads", "2"});
  EXPECT_NE(ran.out.find("test patience::sleeps_a_moment ... ok\n"), std::string::npos) << ran.out;
}

// In a process of its own a check's standard output and error are both its
// output, a single byte as much as a line.
TEST(Output, BothStandardStreamsOfAnIsolatedCheckAreItsOutput) {
  const Ran ran = drive(HOSTILE, {"--exact", "streams::writes_a_byte_then_to_standard_error",
                                  "--isolation", "process"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  EXPECT_NE(ran.out.find("---- streams::writes_a_byte_then_to_standard_error stdout ----\n"
                         "<to standard error>\ncheck "),
            std::string::npos)
      << ran.out;
}

// A script that runs the hostile fixture's `check` in `mode` in the
// background, naming what it leaves `name`; once a process of that name
// runs, sends `kill`'s signal ("-TERM $runner"), and says "gone" when none
// is left running, "left N" otherwise. Processes of that name, zombies
// aside: a zombie no longer runs, and an init that does not reap would keep
// it for good.
std::string ended_once_named(const std::string& name, const std::string& check,
                             const std::string& mode, const std::string& kill) {
  std::string script =
      "count() { ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" + name + "\"' | wc -l; }\n";
  script += "QOR_LEFTOVER_NAME=" + name + " " + shell_quote(HOSTILE);
  script += " --exact " + check + " --isolation " + mode + " >/dev/null 2>&1 &\n";
  script += R"sh(runner=$!
for i in $(seq 100); do [ "$(count)" -gt 0 ] && break; sleep 0.05; done
[ "$(count)" -gt 0 ] || { echo "nothing of that name"; exit 1; }
kill )sh";
  script += kill;
  script += R"sh(; wait $runner 2>/dev/null
for i in $(seq 100); do
  left=$(count)
  [ "$left" -eq 0 ] && { echo gone; exit 0; }
  sleep 0.05
done
echo "left $left")sh";
  script += "; pkill -KILL -x " + name;
  return script;
}

// However the runner ends, the check's process (or its worker) and what it
// left behind in another session end with it. (SIGINT is left out: a shell starts its
// background jobs with it ignored, and the runner keeps it so.)
TEST(Leftovers, NothingOutlivesTheRunnerWhateverSignalEndsIt) {
  for (const std::string mode : {"process", "thread"}) {
    for (const std::string check :
         {"session::leaves_a_process_and_hangs", "escape::ignores_every_signal_and_hangs",
          "escape::closes_every_descriptor_and_hangs",
          "escape::reuses_every_descriptor_and_hangs"}) {
      // Under the thread sanitizer the check that puts files at every number
      // it closed never gets as far as naming itself.
      if (qor::check::testing::thread_sanitized &&
          check == "escape::reuses_every_descriptor_and_hangs")
        continue;
      for (const std::string signal : {"TERM", "HUP", "KILL", "ABRT"}) {
        const std::string name = unique_name("qor-run" + signal.substr(0, 1));
        const Ran ran =
            drive("bash", {"-c", ended_once_named(name, check, mode, "-" + signal + " $runner")});
        EXPECT_EQ(ran.out, "gone\n") << mode << ", " << check << ", " << signal << ": " << ran.err;
      }
    }
  }
}

// A CI's time-out that kills the run's whole process group (`timeout -s
// KILL`, a cancelled job) leaves no process of the run: a check's process,
// in a group of its own, ends with its keeper, and a worker with the
// runner. (What a check started in a session of its own, no process of the
// run lives on to end.)
TEST(Leftovers, NothingOfTheRunOutlivesAKillOfItsProcessGroup) {
  for (const std::string mode : {"process", "thread"}) {
    const std::string name = unique_name("qor-grp");
    // With job control: the runner leads a process group of its own.
    const Ran ran = drive("bash", {"-c", "set -m\n" + ended_once_named(name, "escape::hangs_named",
                                                                       mode, "-KILL -$runner")});
    EXPECT_EQ(ran.out, "gone\n") << mode << ": " << ran.err;
  }
}

// A check that closes, replaces or reuses descriptor 3, or closes every
// descriptor above the standard ones, passes in a process of its own as on
// a thread, and a file it opens holds only its own data.
TEST(Descriptors, ACheckMayUseAnyDescriptorAndItsFileHoldsOnlyItsData) {
  for (const std::string mode : {"thread", "process"}) {
    const std::string file = temporary_path("qor-fd-file");
    const Ran ran = drive("env", {"QOR_FD_FILE=" + file, HOSTILE, "descriptors::", "--isolation",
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
      drive(HOSTILE, {"timeout::writes_then_hangs", "--isolation", "process", "--timeout", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("---- timeout::writes_then_hangs stdout ----\nwritten before the "
                         "hang\nprinted before the hang\ncheck 'timeout::writes_then_hangs' "
                         "failed at "),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(":\ntimed out after 1 s\n"), std::string::npos) << ran.out;
}

// With --nocapture a check's output passes straight through, whole and in
// order, however much there is, after the check's line on one thread.
TEST(ChildProcess, NocaptureOutputIsWholeAndInOrder) {
  const Ran ran = drive("env", {"QOR_FLOOD_MIB=6", HOSTILE, "flood::passes_after_the_flood",
                                "--isolation", "process", "--nocapture", "--test-threads", "1"});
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
  const Ran ran = drive(HOSTILE, {"--verdict-fd", "3:1", "--", "state::sees_a_fresh_stream"});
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
    const Ran ran = drive(HOSTILE, args);
    EXPECT_EQ(ran.status, 0) << row.args.back() << ran.out;
    EXPECT_NE(ran.out.find(row.expected), std::string::npos) << row.args.back() << "\n" << ran.out;
    EXPECT_EQ(ran.out.find("0x"), std::string::npos) << ran.out;
  }
  const Ran filtered = drive(HOSTILE, {"state::leaves", "--nocapture", "--test-threads", "1"});
  const auto registry_size = lines(drive(HOSTILE, {"--list", "--format", "terse"}).out).size();
  EXPECT_NE(filtered.out.find(std::to_string(registry_size - 1) + " filtered out;"),
            std::string::npos)
      << filtered.out;
}

// A thread a check left writes to the check's stream after the check is
// over: its text is dropped, never shown as the next check's, and what the
// check wrote itself stays its own.
TEST(StreamState, TextWrittenAfterItsCheckEndedIsDropped) {
  for (const std::string mode : {"--color=auto", "--force-run-in-process"}) {
    const Ran ran = drive(HOSTILE, {"late::", "--show-output", "--test-threads", "1", mode});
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
      drive(HOSTILE, {"--isolation", "process", "--show-output", "--exact", "--", "-q", "--list"});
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
  const Ran ran = drive(
      HOSTILE, {"--exact", "forge::prints_a_passing_report_and_exits", "--isolation", "process"});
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
  const Ran ran = drive("bash", {"-c", "sleep 30 | { " + shell_quote(HOSTILE) +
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
      const std::string run = "QOR_CPUS=$(nproc) exec " + shell_quote(HOSTILE) +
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
    std::filesystem::copy_file(HOSTILE, copy, std::filesystem::copy_options::overwrite_existing);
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
  if (SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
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
    const Ran ran = drive("env", {"QOR_FLOOD_MIB=32", HOSTILE, "huge::", "--isolation", mode,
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
  const Ran ran = drive("env", {"QOR_FLOOD_MIB=1", HOSTILE, "flood::fails_after_the_flood",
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
                           shell_quote(HOSTILE) + " directory::changes_to_the_root " + where});
    EXPECT_EQ(moved.status, 0) << where << moved.out << moved.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "marker")) << where;
  }
  // Another run's marker is there when this one starts: it stays.
  const std::string shared = (dir / "shared").string();
  // The second run starts once the first has made its marker.
  const std::string marker = shell_quote(shared);
  const std::string program = shell_quote(HOSTILE);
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

// In the default mode, whatever a check prints, through any stream or
// straight to descriptor 1, is never part of the report on standard
// output: each format's document reads whole.
TEST(Output, NothingACheckPrintsEntersTheReport) {
  const std::vector<std::string> checks{"forge::prints_a_passing_report_and_exits",
                                        "crash::prints_and_aborts",
                                        "streams::writes_a_byte_then_to_standard_error"};
  for (const std::string threads : {"1", "4"}) {
    for (const std::string format : {"json", "junit", "pretty"}) {
      std::vector<std::string> args{"--exact"};
      args.insert(args.end(), checks.begin(), checks.end());
      args.insert(args.end(), {"--format", format, "--test-threads", threads});
      // The report alone, read by its reader; what fails to read fails.
      const std::string reader = format == "json"    ? "jq -c ."
                                 : format == "junit" ? "xmllint --format -"
                                                     : "";
      const Ran ran = drive(HOSTILE, args, reader);
      std::string where = format;
      where += ", ";
      where += threads;
      where += " threads";
      EXPECT_EQ(ran.status, 101) << where << ran.out << ran.err;
      if (format == "pretty") {
        EXPECT_EQ(ran.out.find("\ntest result: ok."), std::string::npos) << where << ran.out;
        EXPECT_TRUE(ran.out.starts_with("\nrunning 3 tests\n")) << where << ran.out;
        // Written straight to descriptors 1 and 2: the check's own where it
        // ran alone; otherwise on standard error (or, where the check ran
        // again alone after its worker died beside it, its own again).
        const std::string raw = "<to standard error>\n";
        const std::string block =
            block_of(ran.out, "streams::writes_a_byte_then_to_standard_error");
        if (threads == "1") {
          EXPECT_NE(block.find("----\n" + raw + "check '"), std::string::npos) << where << ran.out;
        } else {
          EXPECT_TRUE(block.find("----\n" + raw + "check '") != std::string::npos ||
                      ran.err.find(raw) != std::string::npos)
              << where << ran.out << ran.err;
        }
        // Nowhere else in the report.
        EXPECT_EQ(ran.out.find(raw), ran.out.rfind(raw)) << where << ran.out;
      }
      EXPECT_EQ(ran.out.find("\nrunning 1 test\n"), std::string::npos) << where << ran.out;
      for (const std::string line : {"by out", "by cout", "by printf", "by stderr", "by cerr"})
        EXPECT_NE(ran.out.find(line), std::string::npos) << where << ran.out;
    }
  }
}

// What a thread that runs no check prints through the standard streams,
// even one its check joins, goes to the runner's standard error, whole,
// and never into the report or a check's output; the check passes.
TEST(Output, WhatAThreadThatRunsNoCheckPrintsGoesToStandardError) {
  for (const std::string threads : {"1", "4"}) {
    const Ran ran = drive(HOSTILE, {"--exact", "streams::prints_from_a_thread_it_joins", "--format",
                                    "json", "--test-threads", threads});
    EXPECT_EQ(ran.status, 0) << threads << ran.out << ran.err;
    for (const std::string via : {"cout", "printf"}) {
      const std::string line = "printed by a thread of the check through " + via + "\n";
      EXPECT_NE(ran.err.find(line), std::string::npos) << threads << ran.err;
      EXPECT_EQ(ran.out.find(line), std::string::npos) << threads << ran.out;
    }
  }
}

// A crash is timed as long as the check ran, and keeps what it printed.
TEST(Crash, IsTimedAsItRan) {
  const Ran ran = drive(HOSTILE, {"--exact", "crash::prints_and_aborts", "--format", "json",
                                  "--report-time", "-Z", "unstable-options"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  const std::regex timed(
      R"re("name": ?"crash::prints_and_aborts", ?"event": ?"failed", ?"exec_time": ?([0-9.]+))re");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(ran.out, found, timed)) << ran.out;
  // It slept 300 ms before it aborted.
  EXPECT_GE(std::stod(found[1].str()), 0.3) << ran.out;
}

// Checks that crash beside each other, exit, close their output or leave a
// process are each blamed with their own cause, run after run.
TEST(Crash, EachIsBlamedWithItsOwnCause) {
  const std::vector<std::pair<std::string, std::string>> causes{
      {"crash::aborts", "killed by signal 6 (SIGABRT)"},
      {"crash::exits", "exited with status 3"},
      {"crash::prints_then_aborts", "killed by signal 6 (SIGABRT)"},
      {"crash::segfaults", "killed by signal 11 (SIGSEGV)"},
      {"crash::terminates", "killed by signal 6 (SIGABRT)"},
  };
  for (int run = 0; run < 10; ++run) {
    const Ran ran = drive(QOR_FIXTURE, {"crash::", "--skip", "crash::hangs"});
    EXPECT_EQ(ran.status, 101);
    for (const auto& [check, cause] : causes) {
      const std::string block = block_of(ran.out, check);
      if (SANITIZED && cause.find("SIGSEGV") != std::string::npos) continue;
      EXPECT_NE(block.find(":\n" + cause + "\n"), std::string::npos)
          << "run " << run << ": " << check << "\n"
          << ran.out;
    }
  }
}

// A check that crashes its worker is tried again as one that fails: one
// that crashes on its first try only is flaky; one that crashes on every
// try is reported once, with each try on record.
TEST(Retries, ACrashIsATry) {
  for (const std::string threads : {"1", "3"}) {
    const std::string file = temporary_path("qor-crash-retry-" + threads);
    std::filesystem::remove(file);
    const Ran flaky = drive(
        "env", {"QOR_CRASH_FILE=" + file, HOSTILE, "--exact", "retry::crashes_on_the_first_try",
                "patience::sleeps_a_moment", "--retries", "2", "--test-threads", threads});
    std::filesystem::remove(file);
    EXPECT_EQ(flaky.status, 0) << threads << flaky.out;
    EXPECT_NE(flaky.out.find("test retry::crashes_on_the_first_try ... ok (flaky: passed on try 2 "
                             "of 3)\n"),
              std::string::npos)
        << threads << flaky.out;
    EXPECT_NE(flaky.out.find("\ntest result: ok. 2 passed; 0 failed; "), std::string::npos)
        << flaky.out;
    const Ran always =
        drive(HOSTILE, {"--exact", "crash::aborts", "patience::sleeps_a_moment", "--retries", "2",
                        "--test-threads", threads, "--format", "junit"});
    EXPECT_EQ(always.status, 101) << always.out;
    const std::regex reruns("<rerun(Error|Failure) ");
    EXPECT_EQ(std::distance(std::sregex_iterator(always.out.begin(), always.out.end(), reruns),
                            std::sregex_iterator()),
              2)
        << threads << always.out;
    const std::regex cases("<testcase ");
    EXPECT_EQ(std::distance(std::sregex_iterator(always.out.begin(), always.out.end(), cases),
                            std::sregex_iterator()),
              2)
        << threads << always.out;
    const Ran pretty =
        drive(HOSTILE, {"--exact", "crash::aborts", "--retries", "2", "--test-threads", threads});
    EXPECT_NE(pretty.out.find("test crash::aborts ... FAILED (failed 3 of 3 tries)\n"),
              std::string::npos)
        << pretty.out;
  }
}

// What a check writes on the runner's own pipes, a note in the runner's
// shape or a frame that never ends, fails that check alone: no other check
// is blamed, none is reported twice, and the frame is not kept.
TEST(Relay, ForgedNotesAndFramesFailOnlyTheirCheck) {
  for (const std::string threads : {"1", "3"}) {
    const std::vector<std::string> args{"--exact",
                                        "forge::names_another_in_a_note_and_aborts",
                                        "forge::starts_an_endless_frame",
                                        "patience::sleeps_a_moment",
                                        "--test-threads",
                                        threads};
    const Ran ran = drive(HOSTILE, args);
    EXPECT_EQ(ran.status, 101) << ran.out;
    EXPECT_NE(ran.out.find("test patience::sleeps_a_moment ... ok\n"), std::string::npos)
        << threads << ran.out;
    EXPECT_NE(block_of(ran.out, "forge::names_another_in_a_note_and_aborts")
                  .find("forged a note\ncheck 'forge::names_another_in_a_note_and_aborts' failed "
                        "at "),
              std::string::npos)
        << threads << ran.out;
    EXPECT_NE(block_of(ran.out, "forge::starts_an_endless_frame")
                  .find(":\nwrote to the runner's pipe a frame larger than its options allow\n"),
              std::string::npos)
        << threads << ran.out;
    EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 2 failed; "), std::string::npos)
        << threads << ran.out;
    std::vector<std::string> junit = args;
    junit.insert(junit.end(), {"--format", "junit"});
    const Ran xml = drive(HOSTILE, junit, "xmllint --format -");
    const std::regex cases("<testcase ");
    EXPECT_EQ(std::distance(std::sregex_iterator(xml.out.begin(), xml.out.end(), cases),
                            std::sregex_iterator()),
              3)
        << threads << xml.out;
  }
}

// Every frame a worker tells, forged by a check beside another that runs:
// none is believed. The other check passes with its own outcome, the forger
// fails, each is reported once, and the run is not taken for done.
TEST(Relay, FramesWithoutTheWorkersTokenAreNoOnesWord) {
  for (const std::string threads : {"1", "3"}) {
    const std::vector<std::string> args{"--exact", "forge::tells_every_frame_a_worker_tells",
                                        "patience::sleeps_a_moment", "--test-threads", threads};
    const Ran ran = drive(HOSTILE, args);
    EXPECT_EQ(ran.status, 101) << threads << ran.out;
    EXPECT_NE(ran.out.find("test patience::sleeps_a_moment ... ok\n"), std::string::npos)
        << threads << ran.out;
    EXPECT_EQ(ran.out.find("has been running for over"), std::string::npos) << threads << ran.out;
    EXPECT_NE(block_of(ran.out, "forge::tells_every_frame_a_worker_tells")
                  .find("forged every frame on the events pipe\ncheck "
                        "'forge::tells_every_frame_a_worker_tells' failed at "),
              std::string::npos)
        << threads << ran.out;
    EXPECT_EQ(ran.out.find("forged\n"), std::string::npos) << threads << ran.out;
    EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 1 failed; "), std::string::npos)
        << threads << ran.out;
    // Each check starts and ends once in the JSON lines, the forger failed.
    std::vector<std::string> json = args;
    json.insert(json.end(), {"--format", "json"});
    const Ran lines = drive(HOSTILE, json, R"(jq -c 'select(.type == "test") | [.event, .name]')");
    std::vector<std::string> events;
    for (std::size_t at = 0, end = 0; (end = lines.out.find('\n', at)) != std::string::npos;
         at = end + 1)
      events.push_back(lines.out.substr(at, end - at));
    std::ranges::sort(events);
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(["failed","forge::tells_every_frame_a_worker_tells"])",
                          R"(["ok","patience::sleeps_a_moment"])",
                          R"(["started","forge::tells_every_frame_a_worker_tells"])",
                          R"(["started","patience::sleeps_a_moment"])",
                      }))
        << threads << lines.out;
  }
}

// A check's process that garbles its verdict slot once it has handed its
// verdict over (from an exit handler) leaves no verdict, not a wrong one:
// it fails for it, and the check beside it passes.
TEST(Relay, AGarbledVerdictSlotReadsAsNoVerdict) {
  const Ran ran = drive(
      HOSTILE, {"--isolation", "process", "--exact", "forge::garbles_its_verdict_on_the_way_out",
                "patience::sleeps_a_moment", "--test-threads", "2"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  EXPECT_NE(ran.out.find("test patience::sleeps_a_moment ... ok\n"), std::string::npos) << ran.out;
  EXPECT_NE(block_of(ran.out, "forge::garbles_its_verdict_on_the_way_out")
                .find("exited with status 0 without a verdict"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 1 failed; "), std::string::npos)
      << ran.out;
}

// Far more than a pipe holds, written straight to descriptor 1 in the
// default mode, never makes the check wait: run alone it is the check's
// output, its last line too; beside another check it goes to standard
// error, as the README says.
TEST(Flood, ALargeWriteToDescriptor1NeverBlocksTheCheck) {
  for (const std::string threads : {"1", "2"}) {
    const Ran ran = drive(
        "timeout", {"-k", "5", "60", HOSTILE, "--exact", "raw::writes_a_mebibyte_to_descriptor_1",
                    "patience::sleeps_a_moment", "--test-threads", threads, "--show-output"});
    EXPECT_EQ(ran.status, 0) << threads << ran.out.substr(0, 2000) << ran.err.substr(0, 2000);
    const std::string& where = threads == "1" ? ran.out : ran.err;
    EXPECT_NE(where.find("\nafter the mebibyte\n"), std::string::npos) << threads;
    EXPECT_NE(where.find(std::string(4096, 'r')), std::string::npos) << threads;
  }
}

// A worker that dies with no word of which check ended it costs the run its
// width only for the checks that may have been running: those are tried one
// at a time, and the rest runs on every worker again, so that a pair of
// checks that pass only together still meet, even when the one-at-a-time
// tries find no culprit.
TEST(Threads, AWorkerDeathWithoutACulpritKeepsTheRunsWidth) {
  const std::string file = temporary_path("qor-kill-once");
  std::filesystem::remove(file);
  const Ran ran =
      drive("env", {"QOR_KILL_FILE=" + file, HOSTILE, "width::", "--test-threads", "2"});
  std::filesystem::remove(file);
  EXPECT_EQ(ran.status, 0) << ran.out;
  for (const std::string check :
       {"width::kills_its_worker_once", "width::lingers", "width::meets_a", "width::meets_b"})
    EXPECT_NE(ran.out.find("test " + check + " ... ok\n"), std::string::npos) << ran.out;
}
