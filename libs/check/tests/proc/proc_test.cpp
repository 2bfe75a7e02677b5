// The runner's processes where they are easiest to get wrong, driven as a
// process: a crash or an exit blamed on its check without running it again,
// a check that takes every descriptor still heard, what a check's process
// inherits and what it does not, a zombie that is no leftover, a verdict
// that is never a previous check's, and every run alike when its system
// calls are interrupted and its writes cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drive.hpp"
#include "refusals/machine.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::leaks_unchecked;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::shell_quote;
using qor::check::testing::without_proc;

const std::string PROC_CHECKS = QOR_PROC_CHECKS;
const std::string FIXTURE = QOR_FIXTURE;
const std::string HOSTILE = QOR_HOSTILE;
const std::string INTERRUPT = QOR_INTERRUPT;
// Preloaded, it hides /proc's lists of children.
const std::string UNLISTED = QOR_UNLISTED;

constexpr bool SANITIZED =
    qor::check::testing::address_sanitized || qor::check::testing::thread_sanitized;

std::string temporary_path(const std::string& stem) {
  return (std::filesystem::temp_directory_path() /
          (stem + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
      .string();
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processors this process may run on, as /proc lists them ("0-14").
std::string allowed_here() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Cpus_allowed_list:"))
      return line.substr(line.find_first_not_of(" \t", 18));
  }
  return {};
}

// A check's failure block in the pretty report: from its head to the next.
std::string failure_block(const std::string& out, const std::string& check) {
  const std::string head = "\n---- " + check + " stdout ----\n";
  const auto at = out.find(head);
  if (at == std::string::npos) return {};
  const auto from = at + head.size();
  return out.substr(from, out.find("\n\n", from) - from);
}

// A crash or an exit during a check is noted by the worker process as it
// happens: the check fails with its signal or status and runs once, alone
// or beside others, on one thread or on four; the checks beside it pass.
TEST(Blame, ACrashOrAnExitFailsItsCheckWhichRunsOnce) {
  struct Row {
    std::string check;
    std::string says;
  };
  for (const Row& row : {Row{"counted::aborts", "killed by signal 6 (SIGABRT)"},
                         Row{"counted::exits", "exited with status 3"}}) {
    for (const bool among : {false, true}) {
      for (const std::string threads : {"1", "4"}) {
        const std::string runs = temporary_path("qor-runs");
        std::vector<std::string> args{"QOR_RUNS_FILE=" + runs, leaks_unchecked, PROC_CHECKS,
                                      "--exact", row.check};
        if (among) args.insert(args.end(), {"verdict::passes_first", "leftovers::leaves_a_zombie"});
        args.insert(args.end(), {"--test-threads", threads});
        const Ran ran = drive("env", args);
        const std::string where =
            row.check + (among ? " among others on " : " alone on ") + threads + " threads";
        EXPECT_EQ(ran.status, 101) << where;
        EXPECT_NE(ran.out.find("\ntest " + row.check + " ... FAILED\n"), std::string::npos)
            << where << ran.out;
        // The thread sanitizer reports an exit while other threads run, and
        // ends the process with a status of its own.
        const std::string says =
            qor::check::testing::thread_sanitized && row.check == "counted::exits"
                ? "exited with status "
                : row.says;
        EXPECT_NE(failure_block(ran.out, row.check).find(":\n" + says), std::string::npos)
            << where << ran.out;
        const std::string passed = among ? "2" : "0";
        EXPECT_NE(ran.out.find("\ntest result: FAILED. " + passed + " passed; 1 failed; "),
                  std::string::npos)
            << where << ran.out;
        // Under the thread sanitizer the exit's status is the sanitizer's,
        // not the one the check gave: the runner cannot take the note's word
        // for it, and tries the check again alone.
        const bool sure = !(qor::check::testing::thread_sanitized && row.check == "counted::exits");
        if (sure || contents(runs) != "ran\nran\n") {
          EXPECT_EQ(contents(runs), "ran\n") << where << ": ran more than once";
        }
        std::filesystem::remove(runs);
      }
    }
  }
}

// A handler the program had for a fatal signal before the run started
// still runs when a check takes that signal, after the worker process noted
// it, in both modes, whether it takes the signal's details or not (and one
// that takes them is handed them); the check fails by the signal all the
// same.
TEST(Blame, AHandlerTheProgramHadStillRuns) {
  for (const std::string kind : {"plain", "siginfo"}) {
    for (const std::string mode : {"thread", "process"}) {
      const std::string file = temporary_path("qor-previous-handler");
      const Ran ran = drive(
          "env", {"QOR_PREVIOUS_HANDLER=" + kind, "QOR_PREVIOUS_HANDLER_FILE=" + file,
                  leaks_unchecked, PROC_CHECKS, "--exact", "counted::aborts", "--isolation", mode});
      std::string where = kind;
      where += ", ";
      where += mode;
      EXPECT_EQ(contents(file), kind + "\n") << where;
      EXPECT_EQ(ran.status, 101) << where;
      EXPECT_NE(failure_block(ran.out, "counted::aborts").find(":\nkilled by signal 6 (SIGABRT)"),
                std::string::npos)
          << where << ran.out;
      std::filesystem::remove(file);
    }
  }
}

// What the program printed before the run and left in a buffer is written
// once, not once more by each process the run forks, in both modes.
TEST(Report, WhatTheProgramLeftBufferedIsWrittenOnce) {
  for (const std::string where : {"stdio", "apart"}) {
    for (const std::string mode : {"thread", "process"}) {
      const Ran ran = drive("env", {"QOR_BEFORE_RUN=" + where, PROC_CHECKS, "--exact",
                                    "verdict::passes_first", "--isolation", mode});
      EXPECT_EQ(ran.status, 0) << where << ", " << mode;
      std::size_t said = 0;
      for (auto at = ran.out.find("said before the run\n"); at != std::string::npos;
           at = ran.out.find("said before the run\n", at + 1))
        ++said;
      EXPECT_EQ(said, where == "apart" ? 2U : 1U) << where << ", " << mode << ran.out;
    }
  }
}

// The check a crash is blamed on is reported with the time it ran, as far
// as the report's process knows it (--nocapture: from its start).
TEST(Blame, TheBlamedCheckHasTheTimeItRan) {
  const Ran ran =
      drive("env", {leaks_unchecked, PROC_CHECKS, "--exact", "counted::aborts", "--format", "json",
                    "--nocapture", "-Z", "unstable-options", "--report-time"});
  EXPECT_EQ(ran.status, 101);
  static const std::regex FAILED(
      R"re(\{ "type": "test", "name": "counted::aborts", "event": "failed", "exec_time": ([0-9.e-]+),)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ran.out, m, FAILED)) << ran.out;
  EXPECT_GT(std::stod(m[1]), 0.0) << ran.out;
}

// What a check prints one character at a time reaches its report from a
// process of its own too.
TEST(Report, ACheckProcessPassesOnWhatIsWrittenACharacterAtATime) {
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran =
        drive(PROC_CHECKS, {"--exact", "output::prints_a_number_and_fails", "--isolation", mode});
    EXPECT_EQ(ran.status, 101) << mode;
    EXPECT_NE(ran.out.find("\n---- output::prints_a_number_and_fails stdout ----\n1234!\n"
                           "check 'output::prints_a_number_and_fails' failed at "),
              std::string::npos)
        << mode << ran.out;
  }
}

// A worker process ends with the runner, however the runner ends, even by
// SIGKILL, which the runner cannot handle, while a check runs in it.
TEST(Worker, EndsWithTheRunnerEvenKilled) {
  for (const std::string signal : {"TERM", "KILL"}) {
    const std::string mark = temporary_path("qor-worker-mark");
    const std::string release = temporary_path("qor-worker-release");
    std::string script =
        "QOR_MARK_FILE=" + shell_quote(mark) + " QOR_RELEASE_FILE=" + shell_quote(release) + " " +
        shell_quote(PROC_CHECKS) + " --exact patience::waits_for_a_file >/dev/null 2>&1 &\n";
    script += "runner=$!\nfor i in $(seq 600); do [ -e " + shell_quote(mark) +
              " ] && break; sleep 0.05; done\n";
    script += R"sh(worker=$(pgrep -P $runner)
[ -n "$worker" ] || { echo "no worker"; exit 1; }
kill -)sh" + signal +
              R"sh( $runner; wait $runner
for i in $(seq 200); do
  if [ ! -e /proc/$worker ] || grep -q ') Z' /proc/$worker/stat; then echo gone; break; fi
  sleep 0.05
done
[ -e /proc/$worker ] && ! grep -q ') Z' /proc/$worker/stat && { kill -KILL $worker; echo left; })sh";
    script += "\ntouch " + shell_quote(release);
    const Ran ran = drive("bash", {"-c", script});
    EXPECT_EQ(ran.out, "gone\n") << signal << ": " << ran.err;
    std::filesystem::remove(mark);
    std::filesystem::remove(release);
  }
}

// The worker's threads keep to no processor of their own once its run has
// gone on for a moment (its service thread keeps to the first one's until
// then): every thread, the one running the check too, may run wherever the
// runner may, on one worker thread or several. (The thread sanitizer's
// runtime starts a thread of its own with that one, which keeps to it.)
TEST(Worker, ItsThreadsRunWhereTheRunnerMay) {
  const std::string mine = allowed_here();
  ASSERT_FALSE(mine.empty());
  for (const std::string threads : {"1", "3"}) {
    const std::string others = qor::check::testing::thread_sanitized ? "1" : "0";
    const Ran ran =
        drive("env", {"QOR_RUN_CPUS=" + mine, "QOR_OTHER_THREADS=" + others, PROC_CHECKS, "--exact",
                      "processors::are_the_runs_on_every_thread", "--test-threads", threads});
    EXPECT_EQ(ran.status, 0) << threads << " threads:\n" << ran.out << ran.err;
  }
}

// Under isolation each keeper keeps to the processor of the worker thread
// it serves, so that the check's start stays on one processor's caches,
// and the check it starts may run wherever the runner may.
TEST(Keeper, KeepsToOneProcessorAndItsCheckRunsWhereTheRunnerMay) {
  const std::string mine = allowed_here();
  ASSERT_FALSE(mine.empty());
  for (const std::string threads : {"1", "2"}) {
    const Ran ran = drive("env", {"QOR_RUN_CPUS=" + mine, PROC_CHECKS, "--exact",
                                  "processors::are_the_runs_here_and_one_in_the_keeper",
                                  "--isolation", "process", "--test-threads", threads});
    EXPECT_EQ(ran.status, 0) << threads << " threads:\n" << ran.out << ran.err;
  }
}

// Where no thread can start beside the checks to read descriptors 1 and 2,
// what a check writes there goes to standard error, never into the report
// on standard output, which its reader reads whole.
TEST(Worker, WithoutAThreadToReadThemDescriptors1And2AreStandardError) {
  const Ran ran = drive(qor::check::testing::refuse,
                        {"threads", "--", HOSTILE, "--exact",
                         "streams::writes_a_byte_then_to_standard_error", "--format", "json"},
                        "jq -c .");
  // The check's own failure, and no failure of the reader's.
  EXPECT_EQ(ran.status, 101) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("<to standard error>\n"), std::string::npos) << ran.err;
}

// A worker process that ends with two checks running and no word of which
// ended it leaves both to run again on their own, before what it never
// reached. When no worker process can be started for them any more, all of
// that runs in the report's process, and each check is reported once.
TEST(Worker, WhatIsLeftWhenNoWorkerCanStartRunsHere) {
  const std::string quit = temporary_path("qor-quit");
  const std::string mark = temporary_path("qor-quit-mark");
  const std::string release = temporary_path("qor-quit-release");
  const Ran ran =
      drive("env", {"QOR_QUIT_FILE=" + quit, "QOR_MARK_FILE=" + mark, "QOR_RELEASE_FILE=" + release,
                    leaks_unchecked, qor::check::testing::refuse, "fork-after=1", "--", PROC_CHECKS,
                    "--exact", "counted::quits_beside_another_once", "patience::waits_for_a_file",
                    "verdict::passes_first", "--test-threads", "2", "--nocapture"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const std::string check : {"counted::quits_beside_another_once",
                                  "patience::waits_for_a_file", "verdict::passes_first"}) {
    std::size_t reported = 0;
    for (const std::string& line : lines(ran.out))
      reported += static_cast<std::size_t>(line.starts_with("test " + check + " ... "));
    EXPECT_EQ(reported, 1U) << check << ran.out;
    EXPECT_NE(ran.out.find("\ntest " + check + " ... ok\n"), std::string::npos) << check << ran.out;
  }
  EXPECT_NE(ran.out.find("\ntest result: ok. 3 passed; 0 failed; "), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("cannot start a worker process (fork: "), std::string::npos) << ran.err;
  for (const std::string& file : {quit, mark, release})
    std::filesystem::remove(file);
}

// A check that ends its worker process without a word, leaving a process
// that holds the worker's pipes, does not keep the run waiting for that
// process: the run ends, the check failed by how its process ended, and the
// process it left is ended with the run.
TEST(Worker, WhatACheckLeftHoldingItsPipesDoesNotKeepTheRunWaiting) {
  const std::string name = "qor-quit" + std::to_string(::getpid() % 100000);
  std::string script =
      "count() { ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" + name + "\"' | wc -l; }\n";
  script += "QOR_LEFTOVER_NAME=" + name + " " + shell_quote(PROC_CHECKS) +
            " --exact counted::leaves_a_process_and_quits >/dev/null 2>&1\n";
  script += R"sh(echo "status $?"
[ "$(count)" -gt 0 ] && echo "still running"
for pid in $(pgrep -x )sh" +
            name +
            R"sh(); do kill -KILL $pid; done
true)sh";
  const Ran ran = drive("bash", {"-c", script});
  EXPECT_EQ(ran.out, "status 101\n") << ran.err;
}

// A check that leaves the process no descriptor to open is heard all the
// same, and so are the checks after it in the same process.
TEST(Descriptors, ACheckThatLeavesNoneFreeIsStillHeard) {
  for (const std::string mode : {"thread", "process"}) {
    // The sanitizers' runtimes open files as they check, in the process
    // the check leaves without a descriptor.
    if (SANITIZED && mode == "thread") continue;
    const Ran ran =
        drive("env", {leaks_unchecked, PROC_CHECKS, "--exact", "descriptors::leaves_none_free",
                      "verdict::passes_first", "--isolation", mode, "--test-threads", "1"});
    EXPECT_EQ(ran.status, 0) << mode << ran.out << ran.err;
    EXPECT_NE(ran.out.find("\ntest result: ok. 2 passed; 0 failed; "), std::string::npos)
        << mode << ran.out;
  }
}

// A check that closes its standard input and every descriptor of the
// worker process's is heard all the same, in the default mode.
TEST(Descriptors, ACheckThatClosesAllButItsOutputIsStillHeard) {
  const Ran ran = drive(PROC_CHECKS, {"--exact", "descriptors::closes_all_but_its_output",
                                      "verdict::passes_first", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("\ntest result: ok. 2 passed; 0 failed; "), std::string::npos) << ran.out;
}

// A check's own process holds what a program the runner started would: the
// descriptors the runner was started with, and none of the runner's own nor
// of an earlier check's, with /proc to list them and without.
TEST(Descriptors, ACheckProcessHoldsWhatTheRunnerInheritedAndNoneOfItsOwn) {
  for (const bool proc : {true, false}) {
    std::vector<std::string> command;
    if (!proc) {
      const auto prefix = without_proc();
      if (!prefix) {
        std::cout << "no mount namespace here: the run without /proc is left out\n";
        continue;
      }
      if (qor::check::testing::address_sanitized) continue;  // it needs /proc
      command = *prefix;
    }
    const std::string file = temporary_path("qor-inherited");
    command.insert(
        command.end(),
        {"bash", "-c",
         "exec 7>" + shell_quote(file) + "; QOR_INHERITED_FD=7 exec " + shell_quote(PROC_CHECKS) +
             " descriptors::closes_all_but_its_output descriptors::holds_only"
             " descriptors::writes_to_an_inherited_one --isolation process --test-threads 1"});
    const std::vector<std::string> args(command.begin() + 1, command.end());
    const Ran ran = drive(command.front(), args);
    const std::string where = proc ? "with /proc" : "without /proc";
    EXPECT_EQ(ran.status, 0) << where << ran.out << ran.err;
    EXPECT_NE(ran.out.find("\ntest result: ok. 3 passed; 0 failed; "), std::string::npos)
        << where << ran.out;
    EXPECT_EQ(contents(file), "written by the check\n") << where;
    std::filesystem::remove(file);
  }
}

// A child that a check's process never waited for has ended: it is reaped,
// and the check does not fail for leaving it, with /proc and without.
TEST(Leftovers, AZombieIsNoLeftover) {
  for (const bool proc : {true, false}) {
    std::vector<std::string> command;
    if (!proc) {
      const auto prefix = without_proc();
      if (!prefix || qor::check::testing::address_sanitized) continue;
      command = *prefix;
    }
    command.insert(command.end(),
                   {PROC_CHECKS, "--exact", "leftovers::leaves_a_zombie", "verdict::passes_first",
                    "--isolation", "process", "--test-threads", "1"});
    const std::vector<std::string> args(command.begin() + 1, command.end());
    const Ran ran = drive(command.front(), args);
    const std::string where = proc ? "with /proc" : "without /proc";
    EXPECT_EQ(ran.status, 0) << where << ran.out << ran.err;
    EXPECT_NE(ran.out.find("\ntest result: ok. 2 passed; 0 failed; "), std::string::npos)
        << where << ran.out;
    EXPECT_EQ(ran.out.find("left 1 process running"), std::string::npos) << where << ran.out;
  }
}

// A process a check leaves behind is ended, with SIGTERM first and time to
// write a last line, which its check's output keeps; the next check's
// process holds nothing of the pipe the leftover held.
TEST(Leftovers, ALeftoverEndsGentlyAndItsLastLineIsKept) {
  const Ran ran = drive(PROC_CHECKS, {"--exact", "leftovers::leaves_one_that_writes_when_ended",
                                      "then::holds_only_inherited_descriptors", "--isolation",
                                      "process", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 1 failed; "), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\n---- leftovers::leaves_one_that_writes_when_ended stdout ----\n"
                         "written when ended\ncheck 'leftovers::leaves_one_that_writes_when_ended' "
                         "failed at "),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(":\nleft 1 process running\n"), std::string::npos) << ran.out;
}

// What a leftover writes until it is ended is its check's output: none of
// it reaches the next check on the same keeper, which writes through the
// same standard output.
TEST(Leftovers, WhatALeftoverWritesStaysItsChecks) {
  const Ran ran = drive(PROC_CHECKS, {"--exact", "leftovers::leaves_one_that_keeps_writing",
                                      "then::prints_a_number_and_fails", "--isolation", "process",
                                      "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("\n---- leftovers::leaves_one_that_keeps_writing stdout ----\n"
                         "written by the leftover\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(":\nleft 1 process running\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\n---- then::prints_a_number_and_fails stdout ----\n1234!\n"
                         "check 'then::prints_a_number_and_fails' failed at "),
            std::string::npos)
      << ran.out;
}

// A keeper ended while its check runs fails that check, saying how the
// keeper ended, and the check after it on the same worker runs on a new
// keeper and passes: the report's process, which takes what the keeper
// left, looks through its own children for it once more then. Without /proc
// the check's parent is the warden its keeper started for it: ended, it
// fails the check the same way, and the keeper goes on.
TEST(Keeper, AKeeperEndedDuringItsCheckFailsTheCheck) {
  for (const bool proc : {true, false}) {
    std::vector<std::string> command{"timeout", "30"};
    if (!proc) {
      const auto prefix = without_proc();
      if (!prefix || qor::check::testing::address_sanitized) continue;
      command.insert(command.end(), prefix->begin(), prefix->end());
    }
    command.insert(command.end(),
                   {PROC_CHECKS, "--exact", "keeper::kills_its_parent", "verdict::passes_first",
                    "--isolation", "process", "--test-threads", "1"});
    const std::vector<std::string> args(command.begin() + 1, command.end());
    const Ran ran = drive(command.front(), args);
    const std::string where = proc ? "with /proc" : "without /proc";
    EXPECT_EQ(ran.status, 101) << where << ran.out << ran.err;
    EXPECT_NE(ran.out.find("\ntest keeper::kills_its_parent ... FAILED\n"), std::string::npos)
        << where << ran.out;
    const std::string says =
        proc ? "the check's keeper process was killed by signal 9 (SIGKILL)"
             : "could not start the check's process: the check's warden process killed by "
               "signal 9 (SIGKILL)";
    EXPECT_NE(failure_block(ran.out, "keeper::kills_its_parent").find(":\n" + says),
              std::string::npos)
        << where << ran.out;
    EXPECT_NE(ran.out.find("\ntest verdict::passes_first ... ok\n"), std::string::npos)
        << where << ran.out;
    EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 1 failed; "), std::string::npos)
        << where << ran.out;
  }
}

// The keeper relays a check's output while the check runs, so that a check
// writing far more than a pipe holds is not stopped by its full pipe: with
// pidfds to tell the check's end, and without them, where the keeper asks
// the kernel now and then instead.
TEST(Keeper, AFloodIsRelayedWhileItsCheckRuns) {
  for (const bool pidfds : {true, false}) {
    std::vector<std::string> command{"30", "env", "QOR_FLOOD_MIB=1"};
    if (!pidfds) command.insert(command.end(), {qor::check::testing::refuse, "pidfd", "--"});
    command.insert(command.end(), {HOSTILE, "flood::", "--isolation", "process"});
    const Ran ran = drive("timeout", command);
    const std::string where = pidfds ? "with pidfds" : "without pidfds";
    EXPECT_EQ(ran.status, 101) << where << ran.out << ran.err;
    EXPECT_NE(ran.out.find("\ntest flood::passes_after_the_flood ... ok\n"), std::string::npos)
        << where << ran.out.substr(0, 2000);
    const std::string block = failure_block(ran.out, "flood::fails_after_the_flood");
    EXPECT_TRUE(block.starts_with("flood begins\n")) << where << block.substr(0, 200);
    EXPECT_NE(block.find("flood ends\ncheck 'flood::fails_after_the_flood' failed at "),
              std::string::npos)
        << where << ran.out.substr(0, 2000);
  }
}

// A signal sent to the keeper starter from outside the run ends the starter
// alone: it does not take the report's handlers, which would end every
// keeper, and the check running on one.
TEST(Keeper, TheStarterEndedBySignalEndsNoKeeper) {
  const Ran ran =
      drive("timeout", {"30", PROC_CHECKS, "--exact", "keeper::ends_the_keeper_starter",
                        "verdict::passes_first", "--isolation", "process", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("\ntest keeper::ends_the_keeper_starter ... ok\n"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\ntest result: ok. 2 passed; 0 failed; "), std::string::npos) << ran.out;
}

// A check that left the process group made for it is ended all the same
// when its time is up.
TEST(Keeper, ACheckOutOfItsGroupIsEndedWhenItsTimeIsUp) {
  const Ran ran =
      drive("timeout", {"30", PROC_CHECKS, "--exact", "timeout::leaves_its_group_and_hangs",
                        "--isolation", "process", "--timeout", "1"});
  EXPECT_EQ(ran.status, 101) << ran.out << ran.err;
  EXPECT_NE(
      failure_block(ran.out, "timeout::leaves_its_group_and_hangs").find(":\ntimed out after 1 s"),
      std::string::npos)
      << ran.out;
}

// A check's process and the worker process find the runner's signals as the
// runner was started with them: by default, or ignored (as a shell starts a
// background job with SIGINT).
TEST(Signals, ACheckFindsTheSignalsAsTheRunnerWasStarted) {
  for (const std::string mode : {"thread", "process"}) {
    for (const int ignored : {0, SIGINT, SIGPIPE}) {
      const std::string trap = ignored == 0 ? "" : "trap '' " + std::to_string(ignored) + "; ";
      const Ran ran = drive(
          "bash", {"-c", std::string(trap)
                             .append("QOR_IGNORED_SIGNAL=")
                             .append(std::to_string(ignored))
                             .append(" exec ")
                             .append(shell_quote(PROC_CHECKS))
                             .append(" --exact signals::are_as_the_runner_found_them --isolation ")
                             .append(mode)});
      EXPECT_EQ(ran.status, 0) << mode << ", ignoring " << ignored << ran.out << ran.err;
    }
  }
}

// A runner ended by a signal ends the processes of the run it has, not one
// that took the number of a worker process it had reaped: here, one started
// with that number in process and mount namespaces of the test's own, while
// the runner writes a report longer than its pipe holds, after the worker
// process ended.
TEST(Signals, ARunnerEndedBySignalSparesWhatTookADeadWorkersNumber) {
  std::optional<std::vector<std::string>> prefix;
  for (std::vector<std::string> flags :
       {std::vector<std::string>{"unshare", "--pid", "--mount", "--fork", "--mount-proc"},
        std::vector<std::string>{"unshare", "--user", "--map-root-user", "--pid", "--mount",
                                 "--fork", "--mount-proc"}}) {
    const std::vector<std::string> probe(flags.begin() + 1, flags.end());
    std::vector<std::string> args = probe;
    args.insert(args.end(), {"sh", "-c", "echo 99 > /proc/sys/kernel/ns_last_pid"});
    if (drive(flags.front(), args).status == 0) {
      prefix = flags;
      break;
    }
  }
  if (!prefix) GTEST_SKIP() << "no process namespace whose numbers can be chosen here";
  const std::string dir = temporary_path("qor-taken-number");
  std::filesystem::create_directories(dir);
  const std::string script = R"sh(cd "$1"; shift
mkfifo report; exec 3<>report
"$@" >report 2>/dev/null &
runner=$!
for i in $(seq 600); do [ -e mark ] && break; sleep 0.05; done
worker=$(pgrep -P $runner)
[ -n "$worker" ] || { echo "no worker"; exit 1; }
touch release
for i in $(seq 600); do [ -e /proc/$worker ] || break; sleep 0.05; done
[ -e /proc/$worker ] && { echo "the worker did not end"; exit 1; }
echo $((worker - 1)) > /proc/sys/kernel/ns_last_pid
sleep 60 &
taker=$!
[ "$taker" = "$worker" ] || { echo "the number was not taken"; exit 1; }
kill -TERM $runner; wait $runner
kill -0 $taker 2>/dev/null && echo spared || echo ended
kill $taker)sh";
  std::vector<std::string> args(prefix->begin() + 1, prefix->end());
  args.insert(args.end(),
              {"env", "QOR_MARK_FILE=mark", "QOR_RELEASE_FILE=release", "sh", "-c", script, "sh",
               dir, PROC_CHECKS, "--exact", "output::waits_then_prints_a_lot_and_fails"});
  const Ran ran = drive(prefix->front(), args);
  EXPECT_EQ(ran.out, "spared\n") << ran.err;
  std::filesystem::remove_all(dir);
}

// A signal the program blocked before the run is not blocked where a check
// runs, in either mode.
TEST(Signals, NoSignalIsBlockedWhereACheckRuns) {
  for (const std::string mode : {"thread", "process"}) {
    const Ran ran = drive("env", {"QOR_BLOCK_SIGNAL=" + std::to_string(SIGUSR1), PROC_CHECKS,
                                  "--exact", "signals::none_is_blocked", "--isolation", mode});
    EXPECT_EQ(ran.status, 0) << mode << ran.out << ran.err;
  }
}

// A check's process that ends well without handing a verdict over fails,
// also after another check on the same keeper handed one over.
TEST(Verdict, AnEndWithoutAVerdictFailsAfterOneThatHadIt) {
  const Ran ran =
      drive(PROC_CHECKS, {"--exact", "verdict::passes_first", "verdict::then_ends_without_one",
                          "--isolation", "process", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("\ntest verdict::passes_first ... ok\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\ntest verdict::then_ends_without_one ... FAILED\n"), std::string::npos)
      << ran.out;
  EXPECT_NE(failure_block(ran.out, "verdict::then_ends_without_one")
                .find(":\nexited with status 0 without a verdict"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 1 failed; "), std::string::npos);
}

// A report written to a file or a pipe is written soon after each event,
// not only when the run ends: a check's result is there while a check
// beside it still runs, wherever the checks run.
TEST(Report, AResultIsWrittenWhileTheRunGoesOn) {
  for (const std::string mode : {"thread", "process"}) {
    const std::string out = temporary_path("qor-soon-out");
    const std::string release = temporary_path("qor-soon-release");
    const std::string line = "test verdict::passes_first ... ok";
    std::string script = "QOR_RELEASE_FILE=" + shell_quote(release) + " " +
                         shell_quote(PROC_CHECKS) +
                         " --exact patience::waits_for_a_file verdict::passes_first"
                         " --test-threads 2 --isolation " +
                         mode + " > " + shell_quote(out) + " &\n";
    script += "runner=$!\nfor i in $(seq 600); do grep -qx '" + line + "' " + shell_quote(out) +
              " && break; sleep 0.05; done\n";
    // The run cannot end before the release.
    script += "grep -qx '" + line + "' " + shell_quote(out) + " && echo 'written while running'\n";
    script += "touch " + shell_quote(release) + "; wait $runner; echo \"status $?\"";
    const Ran ran = drive("bash", {"-c", script});
    EXPECT_EQ(ran.out, "written while running\nstatus 0\n") << mode << ran.err;
    std::filesystem::remove(out);
    std::filesystem::remove(release);
  }
}

// With --fail-fast, the checks kept from starting are in the JUnit report,
// skipped for that reason, wherever the checks run.
TEST(FailFast, ChecksKeptFromStartingAreReportedSkippedInEveryMode) {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--isolation", "process"}, {"--force-run-in-process"}}) {
    std::vector<std::string> args{"basic::", "--fail-fast", "--test-threads",
                                  "1",       "--format",    "junit"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran ran = drive(FIXTURE, args);
    const std::string where = mode.empty() ? "default mode" : mode.front();
    EXPECT_EQ(ran.status, 101) << where;
    EXPECT_NE(ran.out.find(R"( tests="9" failures="1" errors="0" skipped="7" )"), std::string::npos)
        << where << ran.out;
    std::size_t not_run = 0;
    for (auto at = ran.out.find("not run: an earlier check failed"); at != std::string::npos;
         at = ran.out.find("not run: an earlier check failed", at + 1))
      ++not_run;
    // The ignored check among them too: it was never reached.
    EXPECT_EQ(not_run, 7U) << where << ran.out;
  }
}

// With --fail-fast, a crash in the default mode: the check that was running
// beside it still finishes, in a new worker process, and nothing else starts.
// (--nocapture: each start is told before the check runs, so the report's
// process knows what was running.)
TEST(FailFast, ACheckRunningBesideACrashStillFinishes) {
  const std::string mark = temporary_path("qor-beside-mark");
  const Ran ran =
      drive("env", {"QOR_MARK_FILE=" + mark, leaks_unchecked, PROC_CHECKS, "--exact",
                    "counted::aborts_beside_another", "patience::marks_that_it_runs",
                    "verdict::passes_first", "--fail-fast", "--test-threads", "2", "--nocapture"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_NE(ran.out.find("\ntest counted::aborts_beside_another ... FAILED\n"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\ntest patience::marks_that_it_runs ... ok\n"), std::string::npos)
      << ran.out;
  EXPECT_EQ(ran.out.find("verdict::passes_first"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\ntest result: FAILED. 1 passed; 1 failed; "), std::string::npos)
      << ran.out;
  std::filesystem::remove(mark);
}

// The lines of a report, sorted, without the run's time: what two runs of
// the same checks have in common, whatever order the checks ended in.
std::vector<std::string> report_lines(const std::string& out) {
  static const std::regex TIME(R"(; finished in [0-9.]+s$)");
  std::vector<std::string> all;
  for (const std::string& line : lines(out))
    all.push_back(std::regex_replace(line, TIME, ""));
  std::ranges::sort(all);
  return all;
}

// Interrupted system calls are retried and short writes finished: a run
// whose every blocking call is first interrupted, and whose large writes
// are cut short, reports what a run without that does, in the default mode
// and under process isolation, with pidfds and without, capturing the
// checks' output or letting it through.
TEST(Interrupted, EveryRunReportsAsWithoutInterruptions) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' interceptors must come before any preloaded one";
  struct Row {
    std::string name;
    std::vector<std::string> prefix;  // before the program
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string says = {};  // a piece of the report, when more than the lines matters
  };
  const std::vector<std::string> no_pidfd{qor::check::testing::refuse, "pidfd", "--"};
  const std::vector<std::string> crashes{"basic::", "crash::aborts",
                                         "crash::imitates_its_failure_line", "--test-threads", "4"};
  const std::vector<std::string> isolated{"basic::",
                                          "crash::aborts",
                                          "crash::exits",
                                          "crash::hangs",
                                          "crash::leaves_a_process",
                                          "crash::prints_then_aborts",
                                          "--timeout",
                                          "1",
                                          "--test-threads",
                                          "4",
                                          "--isolation",
                                          "process"};
  // The check's text comes between its line's start and its result.
  const std::string let_through = "test basic::fails_equal ... before the comparison\nFAILED\n";
  std::vector<Row> rows{
      {"default mode", {}, FIXTURE, crashes, 101},
      {"default mode, one thread",
       {},
       FIXTURE,
       {"basic::", "crash::aborts", "--test-threads", "1"},
       101},
      {"default mode, no pidfds", no_pidfd, FIXTURE, crashes, 101},
      {"default mode, output let through",
       {},
       FIXTURE,
       {"--exact", "basic::fails_equal", "basic::passes", "--nocapture", "--test-threads", "1"},
       101,
       let_through},
      {"default mode, descriptors taken", {}, HOSTILE, {"descriptors::", "--test-threads", "1"}, 0},
      {"isolated", {}, FIXTURE, isolated, 101},
      {"isolated, no pidfds", no_pidfd, FIXTURE, isolated, 101},
      {"isolated, output let through",
       {},
       FIXTURE,
       {"--exact", "basic::fails_equal", "basic::passes", "--nocapture", "--isolation", "process",
        "--test-threads", "1"},
       101,
       let_through},
      {"isolated, a flood", {}, HOSTILE, {"flood::", "--isolation", "process"}, 101},
  };
  if (const auto prefix = without_proc()) {
    // Without /proc: the check's warden, the sweep of its process group,
    // and a worker that cannot open its pipes again.
    rows.push_back({"isolated, no /proc",
                    *prefix,
                    FIXTURE,
                    {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4",
                     "--isolation", "process"},
                    101});
    rows.push_back({"default mode, no /proc",
                    *prefix,
                    HOSTILE,
                    {"descriptors::", "state::", "crash::aborts", "--test-threads", "1"},
                    101});
  }
  const std::string fd_file = temporary_path("qor-interrupted-fd");
  for (const Row& row : rows) {
    std::vector<std::string> plain{"QOR_FLOOD_MIB=1", "QOR_FD_FILE=" + fd_file};
    plain.insert(plain.end(), row.prefix.begin(), row.prefix.end());
    std::vector<std::string> interrupted = plain;
    interrupted.insert(interrupted.end(), {"env", "LD_PRELOAD=" + INTERRUPT});
    for (std::vector<std::string>* command : {&plain, &interrupted}) {
      command->push_back(row.program);
      command->insert(command->end(), row.args.begin(), row.args.end());
    }
    const Ran expected = drive("env", plain);
    const Ran ran = drive("env", interrupted);
    EXPECT_EQ(expected.status, row.status) << row.name << expected.out << expected.err;
    EXPECT_EQ(ran.status, row.status) << row.name << ran.out << ran.err;
    EXPECT_EQ(ran.err, expected.err) << row.name;
    EXPECT_EQ(report_lines(ran.out), report_lines(expected.out)) << row.name << "\n" << ran.out;
    EXPECT_NE(ran.out.find(row.says), std::string::npos) << row.name << ran.out;
  }
  std::filesystem::remove(fd_file);
}

// Interrupted or not, a runner ended by a signal ends every process of the
// run before it goes: under isolation, the check's process and what it left
// in a session of its own, found through /proc's lists of children or,
// without them, among all of /proc's processes; without /proc, what it left
// in its process group (which only the check's warden can name); a check
// that left its group and ignores SIGTERM; running the checks in its own
// process, what a check left there, in a session of its own or in the
// runner's process group.
TEST(Interrupted, NothingOutlivesARunnerEndedBySignal) {
  struct Row {
    std::string name;
    bool proc;  // false: in namespaces whose /proc is empty
    std::string preload;
    std::string program;
    std::vector<std::string> args;
  };
  const std::string release = temporary_path("qor-never-released");
  const std::vector<std::string> isolated_session{"--exact", "session::leaves_a_process_and_hangs",
                                                  "--isolation", "process"};
  const std::vector<Row> rows{
      {"isolated", true, "", HOSTILE, isolated_session},
      {"isolated, no lists of children", true, UNLISTED, HOSTILE, isolated_session},
      {"in its own process",
       true,
       "",
       HOSTILE,
       {"--exact", "session::leaves_a_process_and_hangs", "--force-run-in-process"}},
      {"isolated, no /proc",
       false,
       "",
       PROC_CHECKS,
       {"--exact", "leftovers::leaves_one_in_its_group_and_waits", "--isolation", "process"}},
      {"isolated, a check out of its group that ignores SIGTERM",
       true,
       "",
       PROC_CHECKS,
       {"--exact", "signals::ignores_sigterm_out_of_its_group", "--isolation", "process"}},
      {"in its own process, a process left in its group",
       true,
       "",
       PROC_CHECKS,
       {"--exact", "leftovers::leaves_one_in_its_group_and_waits", "--force-run-in-process"}},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    std::vector<std::string> prefix;
    if (!row.proc) {
      const auto made = without_proc();
      if (!made || qor::check::testing::address_sanitized) continue;
      prefix = *made;
    }
    for (const bool interrupted : {false, true}) {
      std::string preload = row.preload;
      if (interrupted) preload += (preload.empty() ? "" : " ") + INTERRUPT;
      // The sanitizers' interceptors must come before any preloaded one.
      if (!preload.empty() && SANITIZED) continue;
      const std::string name = "qor-end" + std::to_string(r) + std::to_string(::getpid() % 10000);
      const std::string err = temporary_path("qor-ended-err");
      std::vector<std::string> command = prefix;
      command.insert(command.end(),
                     {"env", "QOR_LEFTOVER_NAME=" + name, "QOR_RELEASE_FILE=" + release});
      if (!preload.empty()) command.push_back("LD_PRELOAD=" + preload);
      command.push_back(row.program);
      command.insert(command.end(), row.args.begin(), row.args.end());
      std::string script = "count() { ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == \"" + name +
                           "\"' | wc -l; }\n";
      for (const std::string& word : command)
        script += shell_quote(word) + " ";
      script += ">/dev/null 2>" + shell_quote(err) + " &\nstarted=$!\n";
      script += R"sh(for i in $(seq 600); do [ "$(count)" -gt 0 ] && break; sleep 0.05; done
[ "$(count)" -gt 0 ] || { echo "no leftover"; exit 1; }
runner=$started
)sh";
      // In the namespaces the runner is the child of their first process.
      if (!row.proc) script += "runner=$(pgrep -P \"$(pgrep -P $started)\")\n";
      script += R"sh(kill -TERM $runner; wait $started; echo "status $?"
for i in $(seq 200); do
  left=$(count)
  [ "$left" -eq 0 ] && { echo gone; break; }
  sleep 0.05
done
[ "$left" -eq 0 ] || echo "left $left"
)sh";
      // What the namespaces' first process says of a leftover, without its newline.
      const std::string& outlived = qor::check::testing::outlived;
      script += "grep -qF " + shell_quote(outlived.substr(0, outlived.size() - 1)) + " " +
                shell_quote(err) + " && echo outlived\npkill -KILL -x " + name + "\ntrue";
      const Ran ran = drive("bash", {"-c", script});
      EXPECT_EQ(ran.out, "status 143\ngone\n")
          << row.name << (interrupted ? ", interrupted" : "") << ran.err;
      std::filesystem::remove(err);
    }
  }
}

}  // namespace
