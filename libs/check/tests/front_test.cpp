// The runner's edges as a program using it meets them, through the front
// fixture driven as a process: what the program buffered before the run,
// which check is blamed when one ends the process beside another, how a
// check's process ends after its verdict, failure texts far beyond the
// output limit and what retries keep of them, standard descriptors closed
// from the start, a log that cannot be written, and the runner called twice
// in one process.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drive.hpp"
#include "files.hpp"
#include "refusals/machine.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::Ran;
using qor::check::testing::read_file;
using qor::check::testing::shell_quote;
using qor::check::testing::temporary_path;

const std::string FRONT = QOR_FRONT;
// The checks the front fixture has, for the summary's count of those
// filtered out.
constexpr std::size_t FRONT_CHECKS = 20;
const std::string FIXTURE = QOR_FIXTURE;
const std::string WRITE_SHIM = QOR_WRITE_SHIM;

constexpr bool SANITIZED =
    qor::check::testing::address_sanitized || qor::check::testing::thread_sanitized;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string without_time(const std::string& report) {
  return std::regex_replace(report, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

const std::vector<std::vector<std::string>> EVERY_MODE{
    {}, {"--isolation", "process"}, {"--force-run-in-process"}};

std::string mode_name(const std::vector<std::string>& mode) {
  return mode.empty() ? "default" : mode.back();
}

// What the program wrote before calling the runner, and left in a stream's
// buffer (std::cout unsynced from C stdio, C stdio, or both), comes out
// once and before the report, wherever the checks run, and before a
// listing or the usage text too.
TEST(WrittenBeforeTheRun, ComesOnceBeforeTheReport) {
  struct Row {
    std::vector<std::string> env;
    std::string shown;
  };
  const std::vector<Row> rows{
      {{"QOR_COUT_BANNER=through std::cout\n"}, "through std::cout\n"},
      {{"QOR_STDIO_BANNER=through stdio\n"}, "through stdio\n"},
      {{"QOR_COUT_BANNER=through std::cout, ", "QOR_STDIO_BANNER=then stdio\n"},
       "through std::cout, then stdio\n"},
  };
  for (const Row& row : rows) {
    const auto with = [&](std::vector<std::string> args) {
      std::vector<std::string> command = row.env;
      command.push_back(FRONT);
      command.insert(command.end(), args.begin(), args.end());
      return drive("env", command);
    };
    for (const std::vector<std::string>& mode : EVERY_MODE) {
      std::vector<std::string> args{"--exact", "plain::passes"};
      args.insert(args.end(), mode.begin(), mode.end());
      const Ran ran = with(args);
      EXPECT_EQ(ran.status, 0) << row.shown << mode_name(mode) << ran.err;
      EXPECT_EQ(without_time(ran.out),
                row.shown +
                    "\nrunning 1 test\ntest plain::passes ... ok\n\n"
                    "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " +
                    std::to_string(FRONT_CHECKS - 1) + " filtered out; finished in T\n\n")
          << row.shown << mode_name(mode);
    }
    EXPECT_EQ(with({"--list", "plain::passes"}).out,
              row.shown + "plain::passes: test\n\n1 test, 0 benchmarks\n");
    const Ran help = with({"--help"});
    EXPECT_TRUE(help.out.starts_with(row.shown + "Usage: ")) << help.out;
  }
}

// A check that ends the runner's own process while another check runs is
// the one blamed, on standard error and in its result; the other fails as
// the one that happened to run beside it.
TEST(EndingTheProcess, OnlyTheCheckThatEndedItIsBlamed) {
  const Ran ran = drive(FRONT, {"blame::", "--force-run-in-process", "--test-threads", "2"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  EXPECT_EQ(ran.err,
            "error: the process was ended by check 'blame::exits_when_the_other_runs' while it "
            "ran\n");
  EXPECT_NE(ran.out.find("---- blame::exits_when_the_other_runs stdout ----\ncheck "
                         "'blame::exits_when_the_other_runs' failed at "),
            std::string::npos)
      << ran.out;
  const auto message = [&](const std::string& name) {
    const auto block = ran.out.find("---- " + name + " stdout ----\n");
    if (block == std::string::npos) return std::string("no block for " + name);
    const auto start = ran.out.find(":\n", block) + 2;
    return ran.out.substr(start, ran.out.find('\n', start) - start);
  };
  EXPECT_EQ(message("blame::exits_when_the_other_runs"),
            "the process was ended by this check while it ran")
      << ran.out;
  EXPECT_EQ(message("blame::runs_until_the_other_exits"),
            "the process was ended by another check while this one ran")
      << ran.out;
  EXPECT_NE(ran.out.find("test result: FAILED. 0 passed; 2 failed;"), std::string::npos) << ran.out;
}

// How a check's own process ends decides its result after its verdict too:
// an exit handler it left that ends the process with 3 fails it; exiting
// before the verdict says so only when the status was 0, which alone would
// look like a pass. In the default mode the handler runs when the worker
// process ends, which fails the run.
TEST(ChecksProcess, EndsAfterTheVerdictDecideTheResult) {
  struct Row {
    std::string check;
    std::string message;  // after the failure line; empty: passed
  };
  const std::vector<Row> rows{
      {"ending::exits_with_0", "exited with status 0 without a verdict"},
      {"ending::exits_with_3", "exited with status 3"},
      {"ending::passes_and_leaves_an_exit_handler", "exited with status 3"},
      {"plain::passes", ""},
  };
  for (const Row& row : rows) {
    const Ran ran = drive(FRONT, {"--exact", row.check, "--isolation", "process"});
    if (row.message.empty()) {
      EXPECT_EQ(ran.status, 0) << row.check << ran.out;
      EXPECT_NE(ran.out.find("test " + row.check + " ... ok\n"), std::string::npos) << ran.out;
      continue;
    }
    EXPECT_EQ(ran.status, 101) << row.check << ran.out;
    const std::string text = "failed at ";
    const auto at = ran.out.find(":\n", ran.out.find(text));
    ASSERT_NE(at, std::string::npos) << row.check << ran.out;
    EXPECT_EQ(ran.out.substr(at + 2, ran.out.find('\n', at + 2) - at - 2), row.message)
        << row.check << ran.out;
  }
  const Ran worker = drive(FRONT, {"--exact", "ending::passes_and_leaves_an_exit_handler"});
  EXPECT_EQ(worker.status, 101) << worker.out;
  EXPECT_NE(worker.out.find("test ending::passes_and_leaves_an_exit_handler ... ok\n"),
            std::string::npos)
      << worker.out;
  EXPECT_EQ(worker.err, "error: the worker process exited with status 3 after its checks\n");
}

// Each text of a failure is kept to the output limit, or to a quarter of a
// mebibyte when the limit is larger or none (0): its start, and a line
// saying how much was cut. In every mode.
TEST(FailureTexts, KeptWithinTheOutputLimit) {
  const std::size_t mebibyte = 1 << 20;
  const std::size_t most = mebibyte / 4;
  // The message of a one-line exception, and of a failed comparison whose
  // left value is the mebibyte in quotes.
  const std::string compared_head = "assertion `left == right` failed\n  left: \"";
  const std::size_t compared_size =
      compared_head.size() + mebibyte + std::string("\"\n right: \"small\"").size();
  struct Row {
    std::string check;
    std::string limit;
    std::size_t kept;
    std::size_t size;  // of the whole message
  };
  const std::vector<Row> rows{
      {"long_line::throws_a_mebibyte_line", "100", 100, mebibyte},
      {"long_line::throws_a_mebibyte_line", "0", most, mebibyte},
      {"long_line::throws_a_mebibyte_line", "4194304", most, mebibyte},
      {"long_line::compares_a_mebibyte_value", "100", 100, compared_size},
  };
  // Each compared value is kept within the limit too: the report's JUnit
  // gist shows them, and a check's own process hands them over whole.
  for (const std::string check :
       {"long_line::compares_a_mebibyte_value", "long_line::compares_to_a_mebibyte_value"}) {
    for (const std::vector<std::string>& mode : EVERY_MODE) {
      std::vector<std::string> args{"--exact", check, "--output-limit", "100", "--format", "junit"};
      args.insert(args.end(), mode.begin(), mode.end());
      const Ran ran = drive(FRONT, args);
      EXPECT_EQ(ran.status, 101) << check << " " << mode_name(mode);
      const auto gist = ran.out.find("<failure message=\"assertion `left == right` failed (left: ");
      ASSERT_NE(gist, std::string::npos)
          << check << " " << mode_name(mode) << ran.out.substr(0, 500);
      EXPECT_LT(ran.out.find('"', gist + 20) - gist, 400U) << check << " " << mode_name(mode);
      EXPECT_LT(ran.out.size(), 4096U) << check << " " << mode_name(mode);
    }
  }
  for (const Row& row : rows) {
    for (const std::vector<std::string>& mode : EVERY_MODE) {
      std::vector<std::string> args{"--exact", row.check, "--output-limit", row.limit};
      args.insert(args.end(), mode.begin(), mode.end());
      const Ran ran = drive(FRONT, args);
      const std::string where = row.check + " " + row.limit + " " + mode_name(mode);
      EXPECT_EQ(ran.status, 101) << where;
      const std::string cut =
          "\n[... " + std::to_string(row.size - row.kept) + " bytes not kept ...]\n";
      const auto at = ran.out.find(cut);
      ASSERT_NE(at, std::string::npos) << where << ran.out.substr(0, 500);
      const auto start = ran.out.rfind("failed at ", at);
      ASSERT_NE(start, std::string::npos) << where;
      const auto text = ran.out.find(":\n", start) + 2;
      EXPECT_EQ(at - text, row.kept) << where;
      EXPECT_LT(ran.out.size(), row.kept + 4096) << where;
    }
  }
}

// What the earlier tries keep of their failure messages is bounded with
// their output: once the tries kept exceed the output limit, the oldest
// keep a short start of their message; the last try keeps its own.
TEST(FailureTexts, EarlierTriesKeepAShortStartOfTheirMessage) {
  const Ran ran = drive(FRONT, {"--exact", "long_line::throws_a_mebibyte_line", "--retries", "3",
                                "--output-limit", "65536", "--format", "junit"});
  EXPECT_EQ(ran.status, 101);
  // The elements in order, each with how many x its message starts with.
  std::vector<std::string> seen;
  for (auto at = ran.out.find(" message=\""); at != std::string::npos;
       at = ran.out.find(" message=\"", at + 1)) {
    const auto open = ran.out.rfind('<', at);
    const auto start = at + 10;
    const auto end = ran.out.find_first_not_of('x', start);
    seen.push_back(ran.out.substr(open + 1, at - open - 1) + " " + std::to_string(end - start));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"failure 65536", "rerunError 256", "rerunError 256",
                                            "rerunError 65536"}));
}

// With standard error (and input) closed from the start, nothing meant for
// standard error lands in a file the run opens: the JUnit file is the one a
// run with them open writes.
TEST(StandardDescriptors, ClosedErrorTakesNoFileOfTheRun) {
  ASSERT_STRNE(QOR_XMLLINT, "") << "xmllint is needed for this test";
  const std::string xml = temporary_path("qor-front-closed") + ".xml";
  const auto steady = [](const std::string& junit) {
    return std::regex_replace(junit, std::regex(R"re((time|timestamp)="[^"]*")re"), "$1=\"T\"");
  };
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::string command = "XML_OUTPUT_FILE=" + shell_quote(xml) + " " + shell_quote(FRONT) +
                          " --exact plain::prints_to_standard_error --nocapture";
    for (const std::string& arg : mode)
      command += " " + arg;
    const Ran open = drive("bash", {"-c", command});
    EXPECT_EQ(open.status, 101) << mode_name(mode);
    EXPECT_NE(open.err.find("written to standard error"), std::string::npos) << open.err;
    const std::string expected = steady(read_file(xml));
    const Ran closed = drive("bash", {"-c", command + " 2>&- <&-"});
    EXPECT_EQ(closed.status, 101) << mode_name(mode);
    const std::string junit = read_file(xml);
    EXPECT_EQ(steady(junit), expected) << mode_name(mode);
    EXPECT_EQ(junit.find("written to standard error"), std::string::npos) << junit;
    const Ran lint = drive(QOR_XMLLINT, {"--noout", "--schema", QOR_JUNIT_SCHEMA, xml});
    EXPECT_EQ(lint.status, 0) << mode_name(mode) << lint.err << junit;
    // And the input closed from the start reads as empty.
    std::string input = shell_quote(FRONT) + " --exact input::reads_nothing";
    for (const std::string& arg : mode)
      input += " " + arg;
    const Ran empty =
        drive("bash", {"-c", "XML_OUTPUT_FILE=" + shell_quote(xml) + " " + input + " 2>&- <&-"});
    EXPECT_EQ(empty.status, 0) << mode_name(mode) << empty.out;
  }
  std::filesystem::remove(xml);
}

// A --logfile that cannot be written fails the run as the report would,
// in a run and in a listing.
TEST(Logfile, ThatCannotBeWrittenFailsTheRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--exact", "plain::passes"}, std::vector<std::string>{"--list"}}) {
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--logfile", "/dev/full"});
    const Ran ran = drive(FRONT, with);
    EXPECT_EQ(ran.status, 101) << args.front() << ran.out;
    EXPECT_EQ(ran.err,
              "warning: `--logfile` is deprecated"
              "error: cannot write the report: No space left on device\n")
        << args.front();
  }
}

// The refusal of a report that could not be written is the run's last
// word: what a check run in this process left in std::cout's buffer goes
// out before it, not after it at the exit, also where the program tied
// std::cerr to no stream.
TEST(Logfile, RefusalComesAfterWhatAChecksStreamHeld) {
  for (const std::string untie : {"", "QOR_UNTIE_CERR=1 "}) {
    const Ran ran = drive("bash", {"-c", untie + shell_quote(FRONT) +
                                             " --exact plain::prints_to_standard_output"
                                             " --force-run-in-process --logfile /dev/full 2>&1"});
    EXPECT_EQ(ran.status, 101) << untie << ran.out;
    const std::string refusal = "error: cannot write the report: No space left on device\n";
    ASSERT_GE(ran.out.size(), refusal.size()) << untie << ran.out;
    EXPECT_EQ(ran.out.substr(ran.out.size() - refusal.size()), refusal) << untie << ran.out;
    EXPECT_EQ(count(ran.out, "left in std::cout"), 1U) << untie << ran.out;
  }
}

// A JUnit file (XML_OUTPUT_FILE) that cannot be written fails the run as
// standard output's report would, whatever standard output shows.
TEST(JunitFile, ThatCannotBeWrittenFailsTheRun) {
  for (const std::string format : {"pretty", "json"}) {
    const Ran ran = drive("env", {"XML_OUTPUT_FILE=/dev/full", FRONT, "--exact", "plain::passes",
                                  "--format", format});
    EXPECT_EQ(ran.status, 101) << format << ran.out;
    EXPECT_EQ(ran.err, "error: cannot write the report: No space left on device\n") << format;
  }
}

// The runner called twice in one process leaves no descriptor of the
// first run open: the JUnit file, the log and what it made for its
// checks are closed when it returns.
TEST(RunTwice, LeavesNoDescriptorOpen) {
  const std::string xml = temporary_path("qor-front-twice") + ".xml";
  const std::string log = temporary_path("qor-front-twice") + ".log";
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::vector<std::string> command{"QOR_RUN_TWICE=1",
                                     "XML_OUTPUT_FILE=" + xml,
                                     FRONT,
                                     "--exact",
                                     "plain::passes",
                                     "--logfile",
                                     log};
    command.insert(command.end(), mode.begin(), mode.end());
    const Ran ran = drive("env", command);
    EXPECT_EQ(ran.status, 0) << mode_name(mode) << ran.err;
    EXPECT_EQ(count(ran.out, "test plain::passes ... ok\n"), 2U) << ran.out;
    const std::smatch found = [&] {
      std::smatch m;
      std::regex_search(ran.err, m,
                        std::regex("descriptors open after the first run: ([0-9]+), after the "
                                   "second: ([0-9]+)\n"));
      return m;
    }();
    ASSERT_EQ(found.size(), 3U) << ran.err;
    EXPECT_EQ(found[1], found[2]) << mode_name(mode) << ran.err;
    // The suite is named after the program's file.
    EXPECT_NE(read_file(xml).find("<testsuites><testsuite name=\"qor-check-front\" tests=\"1\" "),
              std::string::npos)
        << mode_name(mode);
    EXPECT_NE(read_file(xml).find("</testsuites>"), std::string::npos) << mode_name(mode);
    EXPECT_EQ(read_file(log), "ok plain::passes\n") << mode_name(mode);
  }
  std::filesystem::remove(xml);
  std::filesystem::remove(log);
}

// Terse output written as each check ends, one character at a time with
// --nocapture, arrives whole, the report to its summary.
TEST(Terse, ProgressOneCharacterAtATime) {
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::vector<std::string> args{"--exact", "plain::passes", "-q", "--nocapture"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran ran = drive(FRONT, args);
    EXPECT_EQ(ran.status, 0) << mode_name(mode) << ran.err;
    EXPECT_EQ(without_time(ran.out),
              "\nrunning 1 test\nplain output\n.\ntest result: ok. 1 passed; 0 failed; 0 "
              "ignored; 0 measured; " +
                  std::to_string(FRONT_CHECKS - 1) + " filtered out; finished in T\n\n")
        << mode_name(mode);
    EXPECT_EQ(ran.err, "") << mode_name(mode);
  }
}

// A check --fail-fast kept from starting is in the JUnit report, skipped
// with the reason, and counted, wherever the checks ran; the other formats
// say nothing of it.
TEST(FailFast, ChecksKeptFromStartingAreSkippedInJunit) {
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::vector<std::string> args{"--exact",     "plain::fails",   "plain::passes",
                                  "--fail-fast", "--test-threads", "1",
                                  "--format"};
    const auto run = [&](const std::string& format) {
      std::vector<std::string> with = args;
      with.push_back(format);
      with.insert(with.end(), mode.begin(), mode.end());
      return drive(FRONT, with);
    };
    const Ran junit = run("junit");
    EXPECT_EQ(junit.status, 101) << mode_name(mode);
    EXPECT_NE(junit.out.find(R"( tests="2" failures="1" errors="0" skipped="1" )"),
              std::string::npos)
        << mode_name(mode) << junit.out;
    EXPECT_NE(junit.out.find(R"(<testcase classname="plain" name="passes" time="0.000000">)"
                             R"(<skipped message="not run: an earlier check failed and )"
                             R"(--fail-fast stopped the run"/></testcase>)"),
              std::string::npos)
        << mode_name(mode) << junit.out;
    const Ran pretty = run("pretty");
    EXPECT_EQ(pretty.out.find("plain::passes"), std::string::npos) << mode_name(mode) << pretty.out;
    EXPECT_NE(pretty.out.find("test result: FAILED. 0 passed; 1 failed; 0 ignored;"),
              std::string::npos)
        << mode_name(mode) << pretty.out;
  }
}

// A premature-exit file named relative to the working directory is made
// there while the run goes on, and removed when it ends.
TEST(PrematureExitFile, RelativeToTheWorkingDirectory) {
  const std::filesystem::path dir = temporary_path("qor-front-premature");
  std::filesystem::create_directories(dir);
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::filesystem::remove(dir / "release");
    std::string run = "TEST_PREMATURE_EXIT_FILE=marker QOR_FIRST_FILE=release " +
                      shell_quote(FRONT) + " --exact handshake::first";
    for (const std::string& arg : mode)
      run += " " + arg;
    // The run waits for the release file, made once the marker is seen.
    const std::string script = "cd " + shell_quote(dir.string()) + " && { " + run +
                               " >/dev/null & } && for i in $(seq 2000); do test -e marker && "
                               "break; sleep 0.01; done; test -e marker && echo made; "
                               "touch release; wait; test -e marker || echo removed";
    const Ran ran = drive("bash", {"-c", script});
    EXPECT_EQ(ran.out, "made\nremoved\n") << mode_name(mode) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(dir.string() + "marker")) << mode_name(mode);
  }
  std::filesystem::remove_all(dir);
}

// With --nocapture a check's C stdio is written as it prints, so what it
// printed without a line feed survives the crash that follows, in the
// worker process as in the runner's own (where the crash ends the run): on
// one thread, right after the check's line.
TEST(Nocapture, StdioBeforeACrashSurvivesIt) {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--isolation", "process"}}) {
    std::vector<std::string> args{"--exact", "crash::prints_then_aborts", "--nocapture",
                                  "--test-threads", "1"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran ran = drive(FRONT, args);
    EXPECT_EQ(ran.status, 101) << mode_name(mode);
    EXPECT_NE(ran.out.find("test crash::prints_then_aborts ... printed before the crash"),
              std::string::npos)
        << mode_name(mode) << ran.out;
    EXPECT_NE(ran.out.find("killed by signal 6 (SIGABRT)"), std::string::npos)
        << mode_name(mode) << ran.out;
  }
}

// A check that left errno at EINTR before writing gets its text written
// once, wherever it runs.
TEST(ChecksProcess, ErrnoLeftAtEintrChangesNoWrite) {
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    for (const std::string output : {"--show-output", "--nocapture"}) {
      std::vector<std::string> args{"--exact", "errno_left::at_eintr_before_printing", output};
      args.insert(args.end(), mode.begin(), mode.end());
      if (!mode.empty() && mode.back() == "process") args.insert(args.end(), {"--timeout", "10"});
      const Ran ran = drive(FRONT, args);
      const std::string where = mode_name(mode) + " " + output;
      EXPECT_EQ(ran.status, 0) << where << ran.out;
      EXPECT_EQ(count(ran.out, "printed once\n"), 1U) << where << ran.out.substr(0, 300);
      EXPECT_EQ(count(ran.out, "and once more\n"), 1U) << where << ran.out.substr(0, 300);
    }
  }
}

// Runs `program` with `args` traced by this process, as a debugger runs
// it, and continues it through every stop; standard output goes to `out`.
// The exit status, or -1.
int run_traced(const std::string& program, const std::vector<std::string>& args,
               const std::string& out) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A leak checker stops the world with ptrace, which a traced process
  // cannot have: it is left out.
  std::string no_leak_check = qor::check::testing::leaks_unchecked;
  std::vector<char*> env{no_leak_check.data()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("ASAN_OPTIONS=")) env.push_back(*entry);
  }
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* file = std::freopen(out.c_str(), "w", stdout);
    if (file == nullptr || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -1;
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    // The signal to deliver travels in ptrace's data pointer.
    ::ptrace(
        PTRACE_CONT, pid, nullptr,
        reinterpret_cast<void*>(static_cast<long>(signal)));  // NOLINT(performance-no-int-to-ptr)
  }
  return -1;
}

// Under a debugger the checks run in the runner's own process, the one the
// debugger follows, not in a worker process.
TEST(Debugger, ChecksRunInTheTracedProcess) {
  const std::string out = temporary_path("qor-front-traced");
  const int status = run_traced(FRONT, {"--exact", "traced::runs_where_the_debugger_is"}, out);
  const std::string report = read_file(out);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("test traced::runs_where_the_debugger_is ... ok\n"), std::string::npos)
      << report;
  // Not traced, the same check runs in the worker process and fails there.
  const Ran untraced = drive(FRONT, {"--exact", "traced::runs_where_the_debugger_is"});
  EXPECT_EQ(untraced.status, 101) << untraced.out;
  std::filesystem::remove(out);
}

// A report going to a pipe reaches it while the run goes on, line by line
// as the checks end: each check here runs until the reader has seen the
// lines before it, the header first. In every mode.
TEST(ReportToAPipe, ArrivesWhileTheRunGoesOn) {
  const std::string first = temporary_path("qor-front-first");
  const std::string second = temporary_path("qor-front-second");
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::filesystem::remove(first);
    std::filesystem::remove(second);
    std::string command = "QOR_FIRST_FILE=" + shell_quote(first) +
                          " QOR_SECOND_FILE=" + shell_quote(second) + " timeout -k 5 90 " +
                          shell_quote(FRONT) +
                          " --exact handshake::first handshake::third --test-threads 1";
    for (const std::string& arg : mode)
      command += " " + arg;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    std::vector<std::string> made;
    const std::vector<std::pair<std::string, std::string>> steps{
        {"running 2 tests\n", first}, {"test handshake::first ... ok\n", second}};
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
      report += line.data();
      for (const auto& [seen, file] : steps) {
        if (report.find(seen) != std::string::npos && !std::filesystem::exists(file)) {
          const std::ofstream created(file);
          made.push_back(seen);
        }
      }
    }
    const int status = ::pclose(pipe);
    EXPECT_EQ(made.size(), 2U) << mode_name(mode) << report;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode_name(mode) << report;
    EXPECT_NE(report.find("test handshake::third ... ok\n"), std::string::npos)
        << mode_name(mode) << report;
  }
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

// Checks running past --warn-after are told of while the report goes
// straight out (--nocapture), with nothing else to write, also one that
// starts once the others were told of: the checks here run until the reader
// has seen the notices before them. The first ends first, so that the
// calling thread, which ran it, runs the third.
TEST(SlowNotice, GivenWhileNothingElseIsWritten) {
  const std::string first = temporary_path("qor-front-notice-first");
  const std::string second = temporary_path("qor-front-notice-second");
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--force-run-in-process"}}) {
    std::filesystem::remove(first);
    std::filesystem::remove(second);
    std::string command = "QOR_FIRST_FILE=" + shell_quote(first) +
                          " QOR_SECOND_FILE=" + shell_quote(second) + " timeout -k 5 90 " +
                          shell_quote(FRONT) +
                          " handshake:: --nocapture --warn-after 1 --test-threads 2";
    for (const std::string& arg : mode)
      command += " " + arg;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    const auto notice = [&](const std::string& name) {
      return report.find("test handshake::" + name + " has been running for over 1 second\n") !=
             std::string::npos;
    };
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
      report += line.data();
      if (notice("first") && notice("second") && !std::filesystem::exists(first)) {
        const std::ofstream created(first);
      }
      if (notice("third") && !std::filesystem::exists(second)) {
        const std::ofstream created(second);
      }
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode_name(mode) << report;
    for (const std::string name : {"first", "second", "third"}) {
      EXPECT_NE(report.find("test handshake::" + name + " ... ok\n"), std::string::npos)
          << mode_name(mode) << report;
    }
  }
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

// Where no worker process can be started, the checks run in the runner's
// own process, and one that ends it still fails by name with the report
// completed.
TEST(NoWorkerProcess, ACheckThatEndsTheRunnerIsNamed) {
  const Ran ran =
      drive(qor::check::testing::refuse,
            {"fork", "--", "env", qor::check::testing::leaks_unchecked, FRONT, "--exact",
             "ending::exits_with_3", "plain::passes", "--test-threads", "1"});
  EXPECT_EQ(ran.status, 101) << ran.out;
  EXPECT_NE(ran.err.find("note: cannot start a worker process ("), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("error: the process was ended by check 'ending::exits_with_3' while it "
                         "ran\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.out.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored;"),
            std::string::npos)
      << ran.out;
}

// Standard output that takes nothing (every write returns 0) fails the run
// with the reason, in every mode, and the run ends.
TEST(Writes, ThatTakeNothingFailTheRun) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's runtime must come before a preloaded library";
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    // Bounded well within the test's time: a runner that keeps trying
    // never ends.
    std::vector<std::string> command{
        "-k",  "1",       "20",           "env", "LD_PRELOAD=" + WRITE_SHIM, "QOR_SHIM_MODE=zero",
        FRONT, "--exact", "plain::passes"};
    command.insert(command.end(), mode.begin(), mode.end());
    const Ran ran = drive("timeout", command);
    EXPECT_EQ(ran.status, 101) << mode_name(mode);
    EXPECT_EQ(ran.err, "error: cannot write the report: Input/output error\n") << mode_name(mode);
  }
}

// Writes to standard output that signals interrupt, or that take a byte at
// a time, still give the whole report, what the checks print included: the
// report's and the check's own writes alike, in every mode.
TEST(Writes, InterruptedOrShortGiveTheWholeReport) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's runtime must come before a preloaded library";
  const auto steady = [](const std::string& report) {
    return std::regex_replace(without_time(report), std::regex(":[0-9]+:[0-9]+:"), ":L:C:");
  };
  for (const std::vector<std::string>& mode : EVERY_MODE) {
    std::vector<std::string> args{FRONT,
                                  "--exact",
                                  "errno_left::at_eintr_before_printing",
                                  "plain::fails",
                                  "plain::passes",
                                  "--show-output",
                                  "--test-threads",
                                  "1"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Ran plain = drive("env", args);
    EXPECT_EQ(plain.status, 101) << mode_name(mode);
    EXPECT_NE(plain.out.find("printed once\n"), std::string::npos) << plain.out;
    for (const std::string shim : {"eintr", "short"}) {
      std::vector<std::string> command{"LD_PRELOAD=" + WRITE_SHIM, "QOR_SHIM_MODE=" + shim};
      command.insert(command.end(), args.begin(), args.end());
      const Ran ran = drive("env", command);
      EXPECT_EQ(ran.status, 101) << shim << " " << mode_name(mode);
      EXPECT_EQ(ran.err, "") << shim << " " << mode_name(mode);
      EXPECT_EQ(steady(ran.out), steady(plain.out)) << shim << " " << mode_name(mode);
    }
  }
}

}  // namespace
