// qor-refuse and the empty /proc, before the runner is tried under them:
// exactly what is named is refused, with the error the machine would give,
// and nothing else; wrong usage runs nothing; an empty /proc hides every
// process, and its namespace tells what outlived the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive.hpp"
#include "machine.hpp"

namespace {

using qor::check::testing::again;
using qor::check::testing::drive;
using qor::check::testing::joined;
using qor::check::testing::leaks_unchecked;
using qor::check::testing::lines;
using qor::check::testing::outlived;
using qor::check::testing::Ran;
using qor::check::testing::refuse;
using qor::check::testing::refuse_probe;
using qor::check::testing::without_proc;

// What the probe finds under each set of refusals: exactly what was refused
// fails, with the error the machine would give, and nothing else does.
TEST(RefusalTool, RefusesWhatItIsToldAndNothingElse) {
  struct Row {
    std::vector<std::string> refusals;
    std::string pidfd = "ok";
    std::string fork = "ok";
    std::string child_fork = "ok";
    std::string spawn = "ok";
    std::string thread = "ok";
  };
  const std::string nosys = "Function not implemented";
  const std::string untried = "not tried";
  const std::vector<Row> rows{
      {.refusals = {}},
      {.refusals = {"pidfd"}, .pidfd = nosys},
      {.refusals = {"fork"}, .fork = again, .child_fork = untried, .spawn = again},
      {.refusals = {"threads"}, .thread = again},
      {.refusals = {"fork", "threads"},
       .fork = again,
       .child_fork = untried,
       .spawn = again,
       .thread = again},
      {.refusals = {"pidfd", "fork"},
       .pidfd = nosys,
       .fork = again,
       .child_fork = untried,
       .spawn = again},
      {.refusals = {"fork-after=0"}, .fork = again, .child_fork = untried, .spawn = again},
      // The probe's first process may start its own; the probe's second is
      // refused.
      {.refusals = {"fork-after=1"}, .spawn = again},
      {.refusals = {"fork-after=2"}},
      {.refusals = {"pidfd", "fork-after=1", "threads"},
       .pidfd = nosys,
       .spawn = again,
       .thread = again},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{leaks_unchecked, refuse};
    args.insert(args.end(), row.refusals.begin(), row.refusals.end());
    args.insert(args.end(), {"--", refuse_probe});
    const Ran ran = drive("env", args);
    const std::string where = "refusing [" + joined(row.refusals) + "]";
    EXPECT_EQ(ran.status, 0) << where << ": " << ran.err;
    EXPECT_EQ(ran.err, "") << where;
    EXPECT_EQ(ran.out, "pidfd_open: " + row.pidfd + "\nfork: " + row.fork +
                           "\nfork in the child: " + row.child_fork +
                           "\nposix_spawn: " + row.spawn + "\nthread: " + row.thread + "\n")
        << where;
  }
}

// A refusal it does not know, or no command, runs nothing (status 125); a
// command it cannot run is 127, as env has it; otherwise the command's own
// status comes back.
TEST(RefusalTool, RunsNothingOnWrongUsageAndPassesTheStatusOn) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  const std::vector<Row> rows{
      {{"fork", "--", "sh", "-c", "exit 7"}, 7, ""},
      {{"--", "sh", "-c", "echo ran; exit 3"}, 3, ""},
      {{"forks", "--", "sh", "-c", "echo ran"}, 125, "qor-refuse: unknown refusal 'forks'"},
      {{"fork-after=x", "--", "sh", "-c", "echo ran"},
       125,
       "qor-refuse: not a count in 'fork-after=x'"},
      {{"fork", "fork-after=1", "--", "sh", "-c", "echo ran"},
       125,
       "qor-refuse: fork and fork-after exclude each other"},
      {{"fork", "sh", "-c", "echo ran"}, 125, "qor-refuse: unknown refusal 'sh'"},
      {{"fork", "--"}, 125, "qor-refuse: no command after '--'"},
      {{"--", "/nonexistent/command"},
       127,
       "qor-refuse: /nonexistent/command: No such file or directory"},
  };
  for (const Row& row : rows) {
    const Ran ran = drive(refuse, row.args);
    const std::string where = joined(row.args);
    EXPECT_EQ(ran.status, row.status) << where << ": " << ran.err;
    EXPECT_EQ(ran.out, row.status == 3 ? "ran\n" : "") << where;
    const std::vector<std::string> err = lines(ran.err);
    EXPECT_EQ(err.empty() ? std::string() : err.front(), row.err) << where;
  }
}

TEST(RefusalTool, EmptyProcHidesEveryProcess) {
  const auto prefix = without_proc();
  if (!prefix) GTEST_SKIP() << "no mount namespace can be made here, as root or as a user";
  std::vector<std::string> args(prefix->begin() + 1, prefix->end());
  args.insert(args.end(), {"sh", "-c", "ls -A /proc; test -e /proc/self/stat || echo hidden"});
  const Ran ran = drive(prefix->front(), args);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "hidden\n");
  EXPECT_EQ(ran.err, "");
  // The namespace's first process tells what outlives the command.
  std::vector<std::string> leaving(prefix->begin() + 1, prefix->end());
  leaving.insert(leaving.end(), {"sh", "-c", "sleep 60 & exit 4"});
  const Ran left = drive(prefix->front(), leaving);
  EXPECT_EQ(left.status, 4);
  EXPECT_EQ(left.err, outlived);
}

}  // namespace
