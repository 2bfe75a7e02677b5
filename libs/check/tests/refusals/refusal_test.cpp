// The runner on a machine that refuses it something: no pidfds, no new
// process (none at all, or none after the first few), no new thread, no
// /proc. Driven as a process under qor-refuse (a seccomp filter) or in
// namespaces whose /proc is empty, the run goes on: what the runner works
// around is told once, in one line on standard error, and the verdict
// stays true: the status, the summary and every check's result are those
// the checks earn where they can run, and a check that could not run
// fails, saying why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drive.hpp"
#include "machine.hpp"
#include "terminal.hpp"

namespace {

using qor::check::testing::again;
using qor::check::testing::drive;
using qor::check::testing::joined;
using qor::check::testing::leaks_unchecked;
using qor::check::testing::lines;
using qor::check::testing::outlived;
using qor::check::testing::Ran;
using qor::check::testing::refuse;
using qor::check::testing::without_proc;

const std::string FIXTURE = QOR_FIXTURE;
const std::string HOSTILE = QOR_HOSTILE;
// Preloaded, it hides /proc's lists of children.
const std::string UNLISTED = QOR_UNLISTED;

using qor::check::testing::address_sanitized;
using qor::check::testing::thread_sanitized;

std::string temporary_path(const std::string& stem) {
  return (std::filesystem::temp_directory_path() /
          (stem + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
      .string();
}

enum class Verdict { Ok, Failed, Ignored };

// A check's expected result: its verdict and, when it fails, a piece of
// what its failure says.
struct Result {
  std::string check;
  Verdict verdict = Verdict::Ok;
  std::string says;
};

Result passes(std::string check) { return {std::move(check), Verdict::Ok, {}}; }
Result fails(std::string check, std::string says) {
  return {std::move(check), Verdict::Failed, std::move(says)};
}

using Results = std::vector<Result>;

Results operator+(Results a, const Results& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fixture's basic checks as they end wherever they run.
const Results BASIC{
    passes("basic::expected_failure_fails"),
    fails("basic::expected_failure_passes", "check did not fail as expected"),
    fails("basic::fails_condition", "assertion failed: 1 + 1 == 3"),
    fails("basic::fails_equal", "assertion `left == right` failed\n  left: 1\n right: 2"),
    {"basic::ignored", Verdict::Ignored, {}},
    fails("basic::odd_output", R"(  left: "tab\there")"),
    passes("basic::passes"),
    fails("basic::throws_non_standard", "a non-standard exception escaped the check"),
    fails("basic::throws_standard", "index 7 outside the buffer"),
};
const Result ABORTS = fails("crash::aborts", "killed by signal 6 (SIGABRT)");
// In the default mode a crash is told as the sanitizers end the process,
// so only an abort reads alike with them and without. This check sorts
// after it: on one thread it runs in the worker process after the crash.
const Result IMITATES = fails("crash::imitates_its_failure_line", "assertion failed: 1 + 1 == 3");
// In a check's own process the status is the check's.
const Result EXITS = fails("crash::exits", "exited with status 3");
const Result LEAVES = fails("crash::leaves_a_process", "left 1 process running");
// Pass only when both run at the same time: so threads did start.
const Results MEET{passes("parallel::meets_a"), passes("parallel::meets_b")};
// The hostile checks that close, replace or reuse the runner's descriptors,
// and those that leave a changed stream or find a fresh one.
const Results DESCRIPTORS{
    passes("descriptors::closes_3"),
    passes("descriptors::closes_every_descriptor_from_3_and_opens_a_file"),
    passes("descriptors::dup2s_over_3"),
    passes("descriptors::opens_a_file"),
};
const Results STREAMS{passes("state::leaves_cout_in_hex"), passes("state::sees_a_fresh_stream")};

// Every check that would run fails with `says`: nothing could start it.
Results none_could_start(const Results& results, const std::string& says) {
  Results failed;
  for (const Result& r : results)
    failed.push_back(r.verdict == Verdict::Ignored ? r : fails(r.check, says));
  return failed;
}

// A regular expression for `text` as it stands.
std::string literal(const std::string& text) {
  static const std::regex SPECIAL(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, SPECIAL, R"(\$&)");
}

// A note line whose reason (inside its parentheses) only has to end with
// `reason`: C++ libraries word a failed thread's error differently.
std::string note(const std::string& head, const std::string& reason, const std::string& tail) {
  return literal("note: " + head + " (") + "[^\n]*" + literal(reason + ")" + tail) + "\n";
}

const std::string NO_PIDFDS =
    literal("note: this kernel has no pidfds; the runner polls for the end of its processes\n");
const std::string NO_WORKER_THREADS =
    note("started 1 of 4 worker threads", again, "; the checks run on those");
// Under isolation only: the default mode does not look for what a check
// leaves.
const std::string NO_CHILDREN_LISTED = literal(
    "note: /proc lists no process's children here; what a check leaves outside its process "
    "group fails it but cannot be ended\n");

enum class Refused {
  Pidfd,
  Fork,
  ForkAfterOne,
  ForkAfterTwo,
  Threads,
  PidfdAndThreads,
  Proc,
  ChildLists
};

std::ostream& operator<<(std::ostream& os, Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok: return os << "ok";
    case Verdict::Failed: return os << "FAILED";
    case Verdict::Ignored: return os << "ignored";
  }
  return os << "verdict " << static_cast<int>(verdict);
}

std::ostream& operator<<(std::ostream& os, Refused refusal) {
  switch (refusal) {
    case Refused::Pidfd: return os << "pidfd";
    case Refused::Fork: return os << "fork";
    case Refused::ForkAfterOne: return os << "fork-after=1";
    case Refused::ForkAfterTwo: return os << "fork-after=2";
    case Refused::Threads: return os << "threads";
    case Refused::PidfdAndThreads: return os << "pidfd threads";
    case Refused::Proc: return os << "proc";
    case Refused::ChildLists: return os << "lists of children";
  }
  return os << "refusal " << static_cast<int>(refusal);
}

struct Row {
  std::string name;  // of the test case
  Refused refusal;
  bool isolated;  // --isolation process
  std::string program;
  std::vector<std::string> args;  // the selection and options, isolation aside
  Results results;                // of every check selected
  int status;
  std::string summary;  // the summary line up to "filtered out;"
  std::string err;      // a regular expression for the whole of standard error
  // Set where the runner is known to fall short: why the row is skipped.
  std::string known_gap = {};
};

std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.refusal << (row.isolated ? ", isolated" : ", default mode");
}

// A check's failure block in the pretty report.
std::string failure_block(const std::string& out, const std::string& check) {
  const std::string head = "\n---- " + check + " stdout ----\n";
  const auto at = out.find(head);
  if (at == std::string::npos) return {};
  const auto from = at + head.size();
  auto to = out.find("\n---- ", from);
  to = std::min(to, out.find("\nfailures:\n", from));
  return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Sanitizers' own words on standard error that do not concern the run: the
// thread sanitizer cannot read its executable's name without /proc.
std::string without_sanitizer_warnings(const std::string& err) {
  if (!thread_sanitized) return err;
  static const std::regex WARNING("==[0-9]+==WARNING: reading executable name failed[^\n]*\n");
  return std::regex_replace(err, WARNING, "");
}

class Refusal : public ::testing::TestWithParam<Row> {};

TEST_P(Refusal, OneNoteAndATrueVerdict) {
  const Row& row = GetParam();
  if (!row.known_gap.empty()) GTEST_SKIP() << row.known_gap;
  const std::string fd_file = temporary_path("qor-refused-fd");
  std::vector<std::string> command{
      "QOR_FD_FILE=" + fd_file,
      "QOR_LEFTOVER_NAME=qor-refused",
  };
  const bool processes_refused = row.refusal == Refused::Fork ||
                                 row.refusal == Refused::ForkAfterOne ||
                                 row.refusal == Refused::ForkAfterTwo;
  if (processes_refused) command.push_back(leaks_unchecked);
  if (row.refusal == Refused::Proc) {
    // The address sanitizer finds the main thread's stack in
    // /proc/self/maps; without it, it reports unwinding an exception as a
    // stack error.
    if (address_sanitized) GTEST_SKIP() << "the address sanitizer needs /proc";
    const auto prefix = without_proc();
    if (!prefix) GTEST_SKIP() << "no mount namespace can be made here, as root or as a user";
    command.insert(command.end(), prefix->begin(), prefix->end());
  } else if (row.refusal == Refused::ChildLists) {
    if (address_sanitized || thread_sanitized) {
      GTEST_SKIP() << "the sanitizers' interceptors must come before any preloaded one";
    }
    command.push_back("LD_PRELOAD=" + UNLISTED);
  } else {
    std::istringstream words(testing::PrintToString(row.refusal));
    command.push_back(refuse);
    for (std::string word; words >> word;)
      command.push_back(word);
    command.emplace_back("--");
  }
  command.push_back(row.program);
  command.insert(command.end(), row.args.begin(), row.args.end());
  if (row.isolated) command.insert(command.end(), {"--isolation", "process"});
  const Ran ran = drive("env", command);

  EXPECT_EQ(ran.status, row.status);
  EXPECT_TRUE(std::regex_match(without_sanitizer_warnings(ran.err), std::regex(row.err)))
      << "standard error is not " << row.err;
  // The row's own sum first: its summary counts its results.
  std::map<Verdict, std::size_t> counts;
  for (const Result& r : row.results)
    ++counts[r.verdict];
  const std::string sum = std::to_string(counts[Verdict::Ok]) + " passed; " +
                          std::to_string(counts[Verdict::Failed]) + " failed; " +
                          std::to_string(counts[Verdict::Ignored]) + " ignored;";
  ASSERT_NE(row.summary.find(sum), std::string::npos) << "the row's results make " << sum;
  EXPECT_NE(ran.out.find("\ntest result: " + row.summary + " 0 measured; "), std::string::npos)
      << "no summary " << row.summary;

  // Every check selected has one result line, and it is the one expected.
  static const std::regex RESULT_LINE(
      R"(test (\S+)(?: - should panic)? \.\.\. (ok|FAILED|ignored)\b.*)");
  std::map<std::string, std::vector<Verdict>> seen;
  for (const std::string& line : lines(ran.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, RESULT_LINE)) continue;
    seen[m[1]].push_back(m[2] == "ok"       ? Verdict::Ok
                         : m[2] == "FAILED" ? Verdict::Failed
                                            : Verdict::Ignored);
  }
  std::vector<std::string> failed;
  for (const Result& r : row.results) {
    const auto found = seen.find(r.check);
    EXPECT_TRUE(found != seen.end() && found->second == std::vector<Verdict>{r.verdict})
        << r.check << " is not reported once as " << r.verdict;
    if (found != seen.end()) seen.erase(found);
    if (r.verdict != Verdict::Failed) continue;
    failed.push_back(r.check);
    EXPECT_NE(failure_block(ran.out, r.check).find(r.says), std::string::npos)
        << r.check << "'s failure does not say \"" << r.says << '"';
  }
  for (const auto& [check, verdicts] : seen)
    ADD_FAILURE() << check << " is reported but was not selected";
  // The closing list names the failed checks, in order of their names.
  std::ranges::sort(failed);
  std::string list = "\nfailures:\n";
  for (const std::string& check : failed)
    list += "    " + check + "\n";
  if (!failed.empty()) {
    EXPECT_NE(ran.out.find(list + "\ntest result: "), std::string::npos)
        << "the closing list is not" << list;
  }
  if (HasFailure()) {
    ADD_FAILURE() << "the run: " << joined(command) << "\nstatus " << ran.status
                  << "\nstandard error:\n"
                  << ran.err << "standard output:\n"
                  << ran.out;
  }
  std::filesystem::remove(fd_file);
}

INSTANTIATE_TEST_SUITE_P(
    Machine, Refusal,
    ::testing::Values(
        // No pidfds: the ends of processes are polled for; crashes, a
        // time-out and a process left behind are still seen.
        Row{.name = "pidfd_default",
            .refusal = Refused::Pidfd,
            .isolated = false,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::imitates_its_failure_line",
                     "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, IMITATES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = NO_PIDFDS},
        Row{.name = "pidfd_isolated",
            .refusal = Refused::Pidfd,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::exits", "crash::leaves_a_process",
                     "crash::hangs", "--timeout", "1", "--test-threads", "4"},
            .results = BASIC +
                       Results{ABORTS, EXITS, LEAVES, fails("crash::hangs", "timed out after 1 s")},
            .status = 101,
            .summary = "FAILED. 2 passed; 10 failed; 1 ignored;",
            .err = NO_PIDFDS},
        // No process at all: the default mode runs the checks in the
        // report's process, on threads; under isolation no check can start.
        Row{.name = "fork_default",
            .refusal = Refused::Fork,
            .isolated = false,
            .program = FIXTURE,
            .args = {"basic::", "parallel::", "--test-threads", "4"},
            .results = BASIC + MEET,
            .status = 101,
            .summary = "FAILED. 4 passed; 6 failed; 1 ignored;",
            .err = note("cannot start a worker process", "fork: " + again,
                        "; the checks run in this process")},
        Row{.name = "fork_isolated",
            .refusal = Refused::Fork,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4"},
            .results = none_could_start(BASIC + Results{ABORTS, LEAVES},
                                        "could not start the check's process: fork: " + again),
            .status = 101,
            .summary = "FAILED. 0 passed; 10 failed; 1 ignored;",
            .err = note("started 0 of 4 keeper processes", "fork: " + again,
                        "; the checks run on those")},
        // The first worker process only: after the crash that ends it, the
        // checks whose results it took with it run again in the report's
        // own process, an ignored one reported as ignored.
        Row{.name = "fork_after_1_default",
            .refusal = Refused::ForkAfterOne,
            .isolated = false,
            .program = FIXTURE,
            .args = {"--exact", "basic::ignored", "basic::passes", "crash::aborts",
                     "--test-threads", "1"},
            .results =
                Results{{"basic::ignored", Verdict::Ignored, {}}, passes("basic::passes"), ABORTS},
            .status = 101,
            .summary = "FAILED. 1 passed; 1 failed; 1 ignored;",
            .err = note("cannot start a worker process", "fork: " + again,
                        "; the checks run in this process")},
        // Two keepers of four: the checks run on those two.
        Row{.name = "fork_after_2_isolated",
            .refusal = Refused::ForkAfterTwo,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, LEAVES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = note("started 2 of 4 keeper processes", "fork: " + again,
                        "; the checks run on those")},
        // No thread: one worker, the calling thread, runs every check.
        Row{.name = "threads_default",
            .refusal = Refused::Threads,
            .isolated = false,
            .program = FIXTURE,
            .args = {"basic::", "--test-threads", "4"},
            .results = BASIC,
            .status = 101,
            .summary = "FAILED. 2 passed; 6 failed; 1 ignored;",
            .err = NO_WORKER_THREADS},
        // A crash ends the worker process, and the checks after it run in
        // a new one, which cannot start threads either: told already.
        Row{.name = "threads_default_after_a_crash",
            .refusal = Refused::Threads,
            .isolated = false,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::imitates_its_failure_line",
                     "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, IMITATES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = NO_WORKER_THREADS},
        Row{.name = "threads_isolated",
            .refusal = Refused::Threads,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, LEAVES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = NO_WORKER_THREADS},
        Row{.name = "pidfd_and_threads_isolated",
            .refusal = Refused::PidfdAndThreads,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, LEAVES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = NO_PIDFDS + NO_WORKER_THREADS},
        // No /proc: a check that closes every descriptor of the worker's
        // cannot be heard, and fails saying so; the others pass.
        Row{.name = "proc_default",
            .refusal = Refused::Proc,
            .isolated = false,
            .program = HOSTILE,
            .args = {"descriptors::", "state::", "crash::aborts", "--test-threads", "1"},
            .results = Results{DESCRIPTORS[0],
                               fails("descriptors::closes_every_descriptor_from_3_and_opens_a_file",
                                     "closed the descriptors the runner reports on"),
                               DESCRIPTORS[2], DESCRIPTORS[3]} +
                       STREAMS + Results{ABORTS},
            .status = 101,
            .summary = "FAILED. 5 passed; 2 failed; 0 ignored;",
            .err = ""},
        // What stays in the check's process group is ended, and nothing
        // outlives the run.
        Row{.name = "proc_isolated",
            .refusal = Refused::Proc,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, LEAVES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = NO_CHILDREN_LISTED},
        // What leaves the group cannot be named, so it may outlive the run
        // (here only until the namespace ends), but its check fails.
        Row{.name = "proc_isolated_new_session",
            .refusal = Refused::Proc,
            .isolated = true,
            .program = HOSTILE,
            .args = {"descriptors::", "session::leaves_a_process_in_a_new_session",
                     "--test-threads", "1"},
            .results = DESCRIPTORS + Results{fails("session::leaves_a_process_in_a_new_session",
                                                   "left 1 process running")},
            .status = 101,
            .summary = "FAILED. 4 passed; 1 failed; 0 ignored;",
            .err = NO_CHILDREN_LISTED + "(" + literal(outlived) + ")?"},
        // With /proc but without its lists of children, as a kernel may be
        // built: the runner says so, and a process a check leaves in its
        // group is ended and fails it as without /proc.
        Row{.name = "unlisted_isolated",
            .refusal = Refused::ChildLists,
            .isolated = true,
            .program = FIXTURE,
            .args = {"basic::", "crash::aborts", "crash::leaves_a_process", "--test-threads", "4"},
            .results = BASIC + Results{ABORTS, LEAVES},
            .status = 101,
            .summary = "FAILED. 2 passed; 8 failed; 1 ignored;",
            .err = NO_CHILDREN_LISTED},
        // Only the check that left it fails: on one keeper, the checks
        // that run after it do not.
        Row{.name = "proc_isolated_daemon",
            .refusal = Refused::Proc,
            .isolated = true,
            .program = HOSTILE,
            .args = {"descriptors::", "state::", "escape::drops_the_subreaper_and_leaves_a_daemon",
                     "--test-threads", "1"},
            .results = DESCRIPTORS + STREAMS +
                       Results{fails("escape::drops_the_subreaper_and_leaves_a_daemon",
                                     "left 1 process running")},
            .status = 101,
            .summary = "FAILED. 6 passed; 1 failed; 0 ignored;",
            .err = NO_CHILDREN_LISTED + "(" + literal(outlived) + ")?"}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// On a terminal, the note of the worker threads that could not start,
// written by the worker process in the default mode and by the report's in
// isolation, erases the status line first: the line the note stands on
// shows the note alone, and no piece of the status line stays above it.
TEST(RefusalOnATerminal, TheNoteErasesTheStatusLineFirst) {
  for (const bool isolated : {false, true}) {
    std::vector<std::string> args{
        "threads", "--", FIXTURE, "basic::", "--test-threads", "4", "--color", "never"};
    if (isolated) args.insert(args.end(), {"--isolation", "process"});
    const Ran ran = qor::check::testing::on_terminal(refuse, args);
    const std::string& tty = ran.out;
    const std::size_t at = tty.find("note: started 1 of 4 worker threads");
    ASSERT_NE(at, std::string::npos) << isolated << ":\n" << tty;
    // A status line was drawn before the note.
    EXPECT_NE(tty.substr(0, at).find(" done, 0 failed"), std::string::npos) << isolated << tty;
    // What the line shows before the note: what follows its last erase.
    const std::size_t eol = tty.rfind('\n', at);
    std::string before = tty.substr(eol == std::string::npos ? 0 : eol + 1,
                                    at - (eol == std::string::npos ? 0 : eol + 1));
    const std::size_t erased = before.rfind(qor::check::testing::erase_line);
    if (erased != std::string::npos)
      before.erase(0, erased + qor::check::testing::erase_line.size());
    EXPECT_EQ(before, "") << isolated << ":\n" << tty;
    EXPECT_NE(tty.find("test result: FAILED. 2 passed; 6 failed; 1 ignored;"), std::string::npos)
        << isolated << tty;
  }
}

}  // namespace
