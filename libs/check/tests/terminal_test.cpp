// The status line as a person at a terminal sees it: the fixture run in a
// pseudo-terminal (`script`), its status lines taken out of what it showed
// and the rest compared, line by line, with the same run without them (on
// the terminal with --status-line never, and through a pipe); the lines fit
// the terminal; and where a status line could not be erased, or is not
// wanted, there is none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "drive.hpp"
#include "terminal.hpp"

namespace {

using qor::check::testing::apart;
using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::shell_quote;
using qor::check::testing::Shown;

const std::string FIXTURE = QOR_FIXTURE;
const std::string SLEEPER = "status::sleeps_a_moment_under_a_name_too_long_for_a_narrow_terminal";
constexpr std::string_view ERASE = qor::check::testing::erase_line;

Ran on_terminal(const std::vector<std::string>& args, unsigned columns = 200,
                const std::string& environment = "TERM=xterm") {
  return qor::check::testing::on_terminal(FIXTURE, args, columns, environment);
}

// The report with what varies from run to run masked.
std::string masked(const std::string& report) {
  return std::regex_replace(report, std::regex(R"(finished in [0-9]+\.[0-9]{2}s)"),
                            "finished in T");
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> all = lines(text);
  std::ranges::sort(all);
  return all;
}

// In full, or, where that leaves a check's name too little room, without
// the counts' words.
const std::regex STATUS_GRAMMAR(
    R"(\[([0-9]+s|[0-9]+m[0-9]{2}s|[0-9]+h[0-9]{2}m[0-9]{2}s)\] ([0-9]+)/([0-9]+))"
    R"(( done, [0-9]+ failed(, running .+|, [0-9]+ running)?|(, [0-9]+ failed)?, running .+))");

// Every status line reads as the grammar says, counts `total` checks, and
// none is left on the screen: the report ends with its line.
void expect_well_formed(const Shown& shown, std::size_t total, const std::string& what) {
  EXPECT_FALSE(shown.statuses.empty()) << what;
  for (const std::string& status : shown.statuses) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(status, m, STATUS_GRAMMAR)) << what << ": " << status;
    EXPECT_EQ(std::stoul(m[3]), total) << what << ": " << status;
  }
  EXPECT_TRUE(shown.report.ends_with("\n\n")) << what << ": " << shown.report;
  EXPECT_EQ(shown.report.find('\r'), std::string::npos) << what;
  EXPECT_EQ(shown.report.find("\x1b[K"), std::string::npos) << what;
}

// On a terminal the status line shows while the checks run, in every mode
// of running them and both console formats, and the report around it is
// the one the same run shows with the line turned off, line by line:
// colours and escapes included.
TEST(StatusLine, ShowsOnATerminalAndTheReportReadsAsWithoutIt) {
  struct Row {
    std::vector<std::string> args;
  };
  const std::vector<std::string> selection{"basic::", "status::", "--test-threads", "1"};
  const std::vector<Row> rows{
      {{}},
      {{"--format", "terse"}},
      {{"--isolation", "process"}},
      {{"--report-time", "--show-output"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = selection;
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string what;
    for (const std::string& arg : args)
      what += arg + " ";
    const Ran with = on_terminal(args);
    args.emplace_back("--status-line");
    args.emplace_back("never");
    const Ran without = on_terminal(args);
    EXPECT_EQ(with.status, 101) << what << with.err;
    EXPECT_EQ(without.status, 101) << what;
    const Shown shown = apart(with.out);
    const Shown plain = apart(without.out);
    expect_well_formed(shown, 10, what);
    EXPECT_TRUE(plain.statuses.empty()) << what;
    // The sleeper runs alone long enough to be named.
    EXPECT_TRUE(std::ranges::any_of(
        shown.statuses,
        [&](const std::string& status) { return status.ends_with(", running " + SLEEPER); }))
        << what << with.out;
    if (!std::ranges::any_of(row.args, [](const std::string& a) { return a == "--report-time"; })) {
      EXPECT_EQ(lines(masked(shown.report)), lines(masked(plain.report))) << what;
    } else {
      // Each check's time varies: the lines but those agree.
      const auto untimed = [](const std::string& report) {
        return lines(
            std::regex_replace(masked(report), std::regex(R"( <[0-9]+\.[0-9]{3}s>)"), " <T>"));
      };
      EXPECT_EQ(untimed(shown.report), untimed(plain.report)) << what;
    }
  }
}

// Each status line counts as done exactly the checks whose result lines
// stand above it, and no line names a check that has ended.
TEST(StatusLine, CountsWhatTheReportAboveItShows) {
  const Ran ran = on_terminal({"basic::", "status::", "--test-threads", "1", "--color", "never"});
  const std::regex result(R"(test (\S+)( - should panic)? \.\.\. (ok|FAILED|ignored).*)");
  std::size_t above = 0;
  std::vector<std::string> ended;
  std::size_t from = 0;
  std::size_t checked = 0;
  for (std::size_t at = ran.out.find(ERASE); at != std::string::npos;
       at = ran.out.find(ERASE, from)) {
    const std::string before = ran.out.substr(from, at - from);
    for (const std::string& line : lines(std::regex_replace(before, std::regex("\r"), ""))) {
      std::smatch m;
      if (std::regex_match(line, m, result)) {
        ++above;
        ended.push_back(m[1]);
      }
    }
    const std::size_t eol = ran.out.rfind('\n', at);
    const std::string status =
        ran.out.substr(eol == std::string::npos || eol < from ? from : eol + 1,
                       at - (eol == std::string::npos || eol < from ? from : eol + 1));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(status, m, STATUS_GRAMMAR)) << status;
    EXPECT_EQ(std::stoul(m[2]), above) << status << "\n" << ran.out;
    for (const std::string& name : ended)
      EXPECT_FALSE(status.ends_with(", running " + name)) << status;
    ++checked;
    from = at + ERASE.size();
  }
  EXPECT_GE(checked, 1U) << ran.out;
  EXPECT_EQ(above, 10U) << ran.out;
}

// Through a pipe the same run reads the same: the lines of the report on a
// terminal, its status lines taken out, are the pipe's, in order on one
// thread and as a whole on several.
TEST(StatusLine, TheReportIsThePipes) {
  for (const std::string threads : {"1", "4"}) {
    const std::vector<std::string> args{"basic::", "--skip", "odd_output",     "status::",
                                        "--color", "never",  "--test-threads", threads};
    const Ran terminal = on_terminal(args);
    const Ran pipe = drive(FIXTURE, args);
    const Shown shown = apart(terminal.out);
    expect_well_formed(shown, 9, threads);
    if (threads == "1") {
      EXPECT_EQ(lines(masked(shown.report)), lines(masked(pipe.out)));
    } else {
      EXPECT_EQ(sorted_lines(masked(shown.report)), sorted_lines(masked(pipe.out)));
    }
  }
}

// A status line never reaches the terminal's last column, so it never
// wraps: a column short of the width, 80 columns where the terminal tells
// none; a name too long keeps both its ends, its module and its last part,
// which tell checks apart.
TEST(StatusLine, FitsTheTerminalsWidth) {
  struct Row {
    unsigned columns;
    std::size_t widest;
    bool whole_name;
  };
  for (const Row row : {Row{40, 39, false}, Row{0, 79, false}, Row{200, 199, true}}) {
    const Ran ran = on_terminal({"basic::passes", "status::"}, row.columns);
    const Shown shown = apart(ran.out);
    expect_well_formed(shown, 2, std::to_string(row.columns));
    bool named = false;
    for (const std::string& status : shown.statuses) {
      EXPECT_LE(status.size(), row.widest) << row.columns << ": " << status;
      const std::size_t at = status.find(", running ");
      if (at == std::string::npos) continue;
      const std::string shown_name = status.substr(at + std::string_view(", running ").size());
      std::string start = shown_name;
      std::string end = shown_name;
      if (const std::size_t dots = shown_name.find("..."); dots != std::string::npos) {
        EXPECT_FALSE(row.whole_name) << status;
        start = shown_name.substr(0, dots);
        end = shown_name.substr(dots + 3);
      }
      const auto names = [&](std::string_view name) {
        return name.starts_with(start) && name.ends_with(end);
      };
      EXPECT_TRUE(names(SLEEPER) || names("basic::passes")) << status;
      named =
          named || (names(SLEEPER) && start.starts_with("status::") && end.ends_with("_terminal"));
    }
    EXPECT_TRUE(named) << row.columns << ": " << ran.out;
  }
}

// No status line where it cannot be erased or would mix with what is not
// the report: in a pipe, in the JSON and JUnit formats, on a terminal that
// takes no escapes (TERM dumb or unset), with --nocapture (the checks write
// there themselves), with the checks in the report's own process (where a
// crash would lose what waits for the line), where CI is set, nor when it
// is turned off; always draws it whatever TERM and CI say, the rest still
// holding; NO_COLOR and a JUnit file beside the report change nothing.
TEST(StatusLine, NoneWhereItCannotBeErasedOrIsTurnedOff) {
  struct Row {
    std::string what;
    std::vector<std::string> args;
    std::string environment;
    bool terminal;
    bool shown;
    std::string summary;  // what shows that the run was reported
  };
  const std::string passed = "1 passed; 0 failed";
  const std::vector<Row> rows{
      {"a pipe", {}, "TERM=xterm", false, false, passed},
      {"json", {"--format", "json"}, "TERM=xterm", true, false, R"("passed": 1, "failed": 0)"},
      {"junit", {"--format", "junit"}, "TERM=xterm", true, false, R"(tests="1" failures="0")"},
      {"TERM=dumb", {}, "TERM=dumb", true, false, passed},
      {"no TERM", {}, "-u TERM", true, false, passed},
      {"turned off", {"--status-line", "never"}, "TERM=xterm", true, false, passed},
      {"terse turned off", {"-q", "--status-line=never"}, "TERM=xterm", true, false, passed},
      {"--nocapture", {"--nocapture"}, "TERM=xterm", true, false, passed},
      {"RUST_TEST_NOCAPTURE", {}, "TERM=xterm RUST_TEST_NOCAPTURE=1", true, false, passed},
      {"in this process", {"--force-run-in-process"}, "TERM=xterm", true, false, passed},
      {"in this process, terse",
       {"--force-run-in-process", "-q"},
       "TERM=xterm",
       true,
       false,
       passed},
      // Where CI is set, as CI servers do, whose logs keep every drawing.
      {"CI", {}, "TERM=xterm CI=true", true, false, passed},
      {"CI empty", {}, "TERM=xterm CI=", true, false, passed},
      {"CI, auto", {"--status-line", "auto"}, "TERM=xterm CI=1", true, false, passed},
      {"auto", {"--status-line", "auto"}, "TERM=xterm", true, true, passed},
      // always: on any terminal, whatever CI and TERM say; never where it
      // would mix with the checks' own output, nor in a pipe.
      {"always, CI", {"--status-line", "always"}, "TERM=xterm CI=true", true, true, passed},
      {"always, TERM=dumb", {"--status-line", "always"}, "TERM=dumb", true, true, passed},
      {"always, no TERM", {"--status-line", "always"}, "-u TERM", true, true, passed},
      {"always, a pipe", {"--status-line", "always"}, "TERM=xterm", false, false, passed},
      {"always, --nocapture",
       {"--status-line", "always", "--nocapture"},
       "TERM=xterm",
       true,
       false,
       passed},
      {"always, json",
       {"--status-line", "always", "--format", "json"},
       "TERM=xterm",
       true,
       false,
       R"("passed": 1, "failed": 0)"},
      {"NO_COLOR", {}, "TERM=xterm NO_COLOR=1", true, true, passed},
      {"a JUnit file beside", {}, "TERM=xterm XML_OUTPUT_FILE=/dev/null", true, true, passed},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"status::"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Ran ran;
    if (row.terminal) {
      ran = on_terminal(args, 200, row.environment);
    } else {
      std::string command = "env " + row.environment + " " + shell_quote(FIXTURE);
      for (const std::string& arg : args)
        command += " " + shell_quote(arg);
      ran = drive("bash", {"-c", command});
    }
    EXPECT_EQ(ran.status, 0) << row.what << ran.err;
    EXPECT_NE(ran.out.find(row.summary), std::string::npos) << row.what << ": " << ran.out;
    EXPECT_EQ(ran.out.find("\x1b[K") != std::string::npos, row.shown)
        << row.what << ": " << ran.out;
    EXPECT_EQ(ran.out.find(" done, 0 failed") != std::string::npos, row.shown)
        << row.what << ": " << ran.out;
  }
}

// The line is drawn at most ten times a second: never more often than the
// run's time (measured here, from outside) allows.
TEST(StatusLine, DrawnAtMostTenTimesASecond) {
  const auto start = std::chrono::steady_clock::now();
  const Ran ran = on_terminal({"basic::", "status::", "slow::", "--test-threads", "2"});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const Shown shown = apart(ran.out);
  expect_well_formed(shown, 11, "drawn");
  // The first drawing comes at once, each later one 100 ms after the last
  // write at the soonest.
  EXPECT_LE(shown.statuses.size(), 1 + static_cast<std::size_t>(took.count() / 100))
      << took.count() << " ms: " << ran.out;
  // Two seconds of the slow check: the elapsed time moved it on.
  EXPECT_GE(shown.statuses.size(), 3U) << ran.out;
}

}  // namespace
