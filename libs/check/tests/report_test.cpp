// The reporters and their ReportSink fed synthetic runs: what the fixture run
// cannot show easily (flush policy, failed writes, number forms, odd text,
// a terminal, retried checks and checks that never ran in every format), the
// table of formats and the fan-out to several reporters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <locale>
#include <ranges>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "qor/check/options.hpp"
#include "report.hpp"
#include "report_text.hpp"

namespace {

using qor::check::testing::Memory;
using namespace qor::check::detail;
using qor::check::Descriptor;
using namespace std::literals;

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    std::array<int, 2> ends{};
    EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() { close_read(), close_write(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
  // What waits in the pipe now, without blocking.
  [[nodiscard]] std::string waiting() const {
    std::string text;
    std::array<char, 4096> chunk{};
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t got = 0; (got = ::read(read, chunk.data(), chunk.size())) > 0;)
      text.append(chunk.data(), static_cast<std::size_t>(got));
    ::fcntl(read, F_SETFL, flags);
    return text;
  }
};

// A pseudo-terminal in raw mode: the runner's standard output as a person
// sees it, without the line discipline's changes to what is written.
class Terminal {
 public:
  Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    std::array<char, 64> name{};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name.data(), name.size()) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // The end a program writes to.
  [[nodiscard]] int fd() const { return slave_; }
  // Everything shown so far: read up to a mark written after it.
  [[nodiscard]] std::string shown() const {
    static constexpr std::string_view MARK = "<end of the test>";
    EXPECT_EQ(::write(slave_, MARK.data(), MARK.size()), static_cast<ssize_t>(MARK.size()));
    std::string text;
    std::array<char, 4096> chunk{};
    pollfd wait{.fd = master_, .events = POLLIN, .revents = 0};
    while (!text.ends_with(MARK) && ::poll(&wait, 1, 5000) == 1) {
      const ssize_t got = ::read(master_, chunk.data(), chunk.size());
      if (got <= 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(text.ends_with(MARK)) << text;
    if (text.ends_with(MARK)) text.resize(text.size() - MARK.size());
    return text;
  }

 private:
  int master_;
  int slave_ = -1;
};

// SIGPIPE ignored while it lives, as the runner has it.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

constexpr Descriptor describe(std::string_view name, std::uint32_t line) {
  return Descriptor{.name = name,
                    .source_file = "src/unit.cpp",
                    .start_line = line,
                    .start_col = 11,
                    .end_line = line,
                    .end_col = 17};
}

Outcome passed(double seconds, std::string output = {}) {
  Outcome outcome;
  outcome.seconds = seconds;
  outcome.output = std::move(output);
  return outcome;
}

Outcome failed(FailureKind kind, std::string message, std::string place, std::string output,
               double seconds) {
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.kind = kind;
  outcome.message = std::move(message);
  outcome.place = std::move(place);
  outcome.output = std::move(output);
  outcome.seconds = seconds;
  return outcome;
}

// Everything `write` puts into a ReportSink, once flushed.
std::string written(const std::function<void(ReportSink&)>& write) {
  const Memory file;
  ReportSink out(file.fd(), false);
  write(out);
  out.flush();
  EXPECT_FALSE(out.error()) << *out.error();
  return file.text();
}

// The whole text a reporter of `format` writes for `events`.
std::string report(std::string_view format, const ReportSettings& settings,
                   const std::function<void(Reporter&)>& events) {
  return written([&](ReportSink& out) { events(*make_reporter(format, settings, out)); });
}

// One run's results, reported to the end as the runner reports them.
struct Results {
  std::vector<Result> results;
  Summary summary;

  void add(const Descriptor& check, Outcome outcome) {
    switch (outcome.status) {
      case Status::Ok:
        ++summary.passed;
        if (!outcome.failed_tries.empty()) ++summary.flaky;
        break;
      case Status::Failed: ++summary.failed; break;
      case Status::Ignored: ++summary.ignored; break;
    }
    summary.results.push_back({&check, std::move(outcome)});
  }

  std::string report(std::string_view format, const ReportSettings& settings) const {
    return ::report(format, settings, [&](Reporter& reporter) {
      reporter.run_start(summary.results.size(), std::nullopt);
      for (const Result& result : summary.results) {
        reporter.check_start(*result.check);
        reporter.check_end(*result.check, result.outcome);
      }
      reporter.run_end(summary);
    });
  }
};

// The JUnit document with the time stamp and host name, which vary, blanked.
std::string masked(const std::string& junit) {
  return std::regex_replace(junit, std::regex(R"( timestamp="[^"]*" hostname="[^"]*")"),
                            R"( timestamp="T" hostname="H")");
}

// ---- ReportSink ----

TEST(ReportSink, WritesAtTheEventThatFillsABlockOrAtOnceWhenImmediate) {
  const Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write, F_SETPIPE_SZ, 1 << 20), 1 << 17);
  ReportSink out(pipe.write, false);
  EXPECT_FALSE(out.pending_since());
  const auto before = ReportSink::clock::now();
  out << "first ";
  const auto after = ReportSink::clock::now();
  out.event_done();
  EXPECT_EQ(pipe.waiting(), "");
  ASSERT_TRUE(out.pending_since());
  EXPECT_GE(*out.pending_since(), before);
  EXPECT_LE(*out.pending_since(), after);
  // The oldest byte sets the time, not the latest.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  out << std::string((64 << 10) - 7, 'x');
  EXPECT_LE(*out.pending_since(), after);
  out.event_done();
  EXPECT_EQ(pipe.waiting(), "");  // one byte short of a block
  out << '\n';
  EXPECT_EQ(pipe.waiting(), "");  // written at the end of the event only
  out.event_done();
  EXPECT_EQ(pipe.waiting(), "first " + std::string((64 << 10) - 7, 'x') + "\n");
  EXPECT_FALSE(out.pending_since());

  out << "flushed on demand";
  out.flush();
  EXPECT_EQ(pipe.waiting(), "flushed on demand");

  ReportSink now(pipe.write, true);
  now << "a line\n";
  EXPECT_EQ(pipe.waiting(), "");
  now.event_done();
  EXPECT_EQ(pipe.waiting(), "a line\n");
  EXPECT_FALSE(now.pending_since());
  {
    ReportSink last(pipe.write, false);
    last << "left at the end";
  }
  EXPECT_EQ(pipe.waiting(), "left at the end");
}

// Every byte arrives, in order, through a pipe much smaller than the text:
// writes that take part of the buffer, a non-blocking descriptor that says
// EAGAIN, and a blocking one whose writes signals interrupt.
TEST(ReportSink, WritesEverythingThroughPartialWritesEagainAndSignals) {
  static std::atomic<int> interrupts{0};
  struct sigaction count {};
  count.sa_handler = [](int) { interrupts.fetch_add(1, std::memory_order_relaxed); };
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &saved), 0);  // no SA_RESTART

  std::string text;
  for (std::uint64_t i = 0; text.size() < (std::size_t{1} << 20); ++i)
    text += std::to_string(i * 7919) + ' ';
  for (const bool blocking : {false, true}) {
    Pipe pipe;
    ::fcntl(pipe.write, F_SETPIPE_SZ, 4096);
    if (!blocking) ::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
    interrupts = 0;
    std::atomic<bool> writing{true};
    std::string got;
    std::thread reader([&] {
      // A blocking write is interrupted a few times before anything drains.
      while (blocking && interrupts.load() < 5)
        std::this_thread::yield();
      std::array<char, 1024> chunk{};
      for (ssize_t n = 0; (n = ::read(pipe.read, chunk.data(), chunk.size())) > 0;) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
        // Slow at first, so the writer meets a full pipe many times.
        if (got.size() < (std::size_t{64} << 10))
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const pthread_t writer = ::pthread_self();
    std::thread signals([&] {
      while (blocking && writing.load()) {
        ::pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    ReportSink out(pipe.write, false);
    out << text;
    out.flush();
    writing = false;
    signals.join();
    EXPECT_FALSE(out.error()) << (blocking ? "blocking: " : "non-blocking: ") << *out.error();
    pipe.close_write();
    reader.join();
    EXPECT_TRUE(got == text) << (blocking ? "blocking" : "non-blocking") << ": " << got.size()
                             << " of " << text.size() << " bytes";
  }
  ::sigaction(SIGUSR1, &saved, nullptr);
}

// A write that fails is remembered with its reason; the text is dropped
// and nothing is written after it, even where writing would work again.
TEST(ReportSink, FailedWriteIsRememberedAndEndsWriting) {
  const IgnoredSigpipe ignored;
  struct Row {
    std::string what;
    std::function<int()> open;
    std::string reason;
  };
  Pipe gone;
  gone.close_read();
  const std::vector<Row> rows{
      {"a pipe whose reader is gone", [&] { return ::dup(gone.write); }, "Broken pipe"},
      {"a full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "No space left on device"},
  };
  for (const Row& row : rows) {
    const int fd = row.open();
    ASSERT_GE(fd, 0) << row.what;
    ReportSink out(fd, true);
    out << "the report";
    out.event_done();
    ASSERT_TRUE(out.error()) << row.what;
    EXPECT_EQ(*out.error(), row.reason) << row.what;
    EXPECT_FALSE(out.pending_since()) << row.what;
    // The same descriptor now leads to a working pipe: still nothing goes.
    const Pipe working;
    ASSERT_EQ(::dup3(working.write, fd, O_CLOEXEC), fd);
    out << "more of it";
    EXPECT_FALSE(out.pending_since()) << row.what;
    out.event_done();
    out.flush();
    EXPECT_EQ(working.waiting(), "") << row.what;
    EXPECT_EQ(*out.error(), row.reason) << row.what;
    ::close(fd);
  }
  // A destructor that meets a failing write does not throw.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  EXPECT_NO_THROW({
    ReportSink out(full, false);
    out << "lost";
  });
  ::close(full);
}

// With a guard, each write goes to the descriptor the guard gives at that
// moment, descriptor 0 as well as any other; -1 from it fails the write, and
// nothing is written after that, even where the guard gives one again.
TEST(ReportSink, WritesWhereItsGuardSaysAtEachWrite) {
  struct Current {
    int fd = -1;
  };
  const Pipe first;
  const Pipe second;
  Current current{first.write};
  ReportSink out(first.write, true);
  out.guard([](void* context) { return static_cast<Current*>(context)->fd; }, &current);
  out << "to the first";
  out.event_done();
  current.fd = second.write;
  out << "to the second";
  out.event_done();
  EXPECT_EQ(first.waiting(), "to the first");
  EXPECT_EQ(second.waiting(), "to the second");

  const Pipe input;
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(input.write, STDIN_FILENO), STDIN_FILENO);
  current.fd = STDIN_FILENO;
  out << "to descriptor 0";
  out.event_done();
  ASSERT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
  ::close(saved);
  EXPECT_FALSE(out.error()) << *out.error();
  EXPECT_EQ(input.waiting(), "to descriptor 0");

  current.fd = -1;
  out << "lost";
  out.event_done();
  ASSERT_TRUE(out.error());
  EXPECT_EQ(*out.error(), "Bad file descriptor");
  current.fd = first.write;
  out << "after the failure";
  out.event_done();
  out.flush();
  EXPECT_EQ(first.waiting(), "");
}

// A locale with digit grouping and a comma for the point, and std::cout in
// hex, reach no number of any report.
TEST(ReportSink, NumbersIgnoreLocaleAndStreamState) {
  struct Grouping : std::numpunct<char> {
    [[nodiscard]] char do_decimal_point() const override { return ','; }
    [[nodiscard]] char do_thousands_sep() const override { return '\''; }
    [[nodiscard]] std::string do_grouping() const override { return "\3"; }
  };
  const std::locale saved = std::locale::global(std::locale(std::locale(), new Grouping));
  const std::ios::fmtflags flags = std::cout.flags();
  std::cout << std::hex << std::showbase << std::setprecision(1);
  const Descriptor check = describe("unit::passes", 3);
  Results run;
  run.add(check, passed(1234.5));
  run.summary.filtered_out = 1234567;
  run.summary.seconds = 1234.5;
  const ReportSettings settings{.report_time = true, .suite = "unit"};
  const std::string pretty = run.report("pretty", settings);
  const std::string json = run.report("json", settings);
  const std::string junit = run.report("junit", settings);
  std::cout.flags(flags);
  std::locale::global(saved);
  EXPECT_NE(pretty.find("test unit::passes ... ok <1234.500s>\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("1 passed; 0 failed; 0 ignored; 0 measured; 1234567 filtered out; "
                        "finished in 1234.50s"),
            std::string::npos)
      << pretty;
  EXPECT_NE(json.find(R"("filtered_out": 1234567, "exec_time": 1234.5 })"), std::string::npos)
      << json;
  EXPECT_NE(junit.find(R"( tests="1" failures="0" errors="0" skipped="0" time="1234.500000" )"),
            std::string::npos)
      << junit;
}

// ---- JSON ----

TEST(JsonReport, ExecTimeIsTheShortestExactDecimalWithoutExponent) {
  struct Row {
    double seconds;
    std::string text;
  };
  const std::vector<Row> rows{
      {5.345e-05, "0.00005345"},
      {0, "0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e-7, "0.0000001"},
      {2.5e-10, "0.00000000025"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(written([&](ReportSink& out) { write_shortest(out, row.seconds); }), row.text)
        << row.seconds;
  }

  // Across magnitudes: plain decimal, reads back exactly, and has the
  // significant digits of the shortest form in any notation.
  const auto digits = [](std::string_view text) {
    std::string kept;
    for (const char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') kept += c;
    kept.erase(0, kept.find_first_not_of('0'));
    kept.erase(kept.find_last_not_of('0') + 1);
    return kept;
  };
  for (double seconds = 1.234567e-9; seconds < 1e5; seconds = seconds * 1.7 + 1.1e-11) {
    const std::string text = written([&](ReportSink& out) { write_shortest(out, seconds); });
    ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), seconds) << text;
    std::array<char, 64> any{};
    const auto end = std::to_chars(any.data(), any.data() + any.size(), seconds).ptr;
    EXPECT_EQ(digits(text), digits(std::string_view(any.data(), end))) << text;
  }

  Results run;
  const Descriptor check = describe("unit::fast", 3);
  run.add(check, passed(5.345e-05));
  run.summary.seconds = 7.5e-05;
  const std::string json = run.report("json", {.report_time = true, .suite = "unit"});
  EXPECT_NE(json.find(R"("event": "ok", "exec_time": 0.00005345 })"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("exec_time": 0.000075 })"), std::string::npos) << json;
}

TEST(JsonReport, StringsEscapeControlsQuotesAndBrokenUtf8) {
  struct Row {
    std::string text;
    std::string json;
  };
  const std::vector<Row> rows{
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul \0 bell \a esc \x1b del \x7f"sv),
       R"("nul \u0000 bell \u0007 esc \u001b del \u007f")"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xff, cut \xE2\x82, overlong \xC0\xAF",
       R"("bad \ufffd, cut \ufffd\ufffd, overlong \ufffd\ufffd")"},
      {"lone \x80 and \xBF", R"("lone \ufffd and \ufffd")"},
      {"\"at both ends\"", R"("\"at both ends\"")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(written([&](ReportSink& out) { write_json_string(out, row.text); }), row.json)
        << row.json;
  }
}

// ---- JUnit ----

// The failure's message is the one line a summary table shows, its type
// the kind of failure; the body keeps the whole text. The compared values
// come from the outcome's own field, never from the message's lines, and
// every kind of failure says where, when the outcome knows it.
// A failed check's line carries what it printed, then the note of a check
// that did not fail as expected, or the reason of one that exceeded its
// time limit.
TEST(JsonReport, AFailureCarriesItsNoteOrItsReason) {
  const Descriptor check = describe("unit::fails", 6);
  Outcome note = failed(FailureKind::Assert, "check did not fail as expected at src/unit.cpp:6:11",
                        "src/unit.cpp:6:11", "printed first\n", 0.5);
  note.note = true;
  Outcome timed = failed(FailureKind::Assert, "time limit exceeded", "", "printed first\n", 1.5);
  timed.time_limit_exceeded = true;
  const std::string head = R"({ "type": "test", "name": "unit::fails", "event": "failed", )";
  struct Row {
    Outcome outcome;
    std::string line;
  };
  const std::vector<Row> rows{
      {note, head + R"("exec_time": 0.5, "stdout": "printed first\n", )"
                    R"("message": "check did not fail as expected at src/unit.cpp:6:11" })"},
      {timed, head + R"("exec_time": 1.5, "stdout": "printed first\n", )"
                     R"("reason": "time limit exceeded" })"},
  };
  for (const Row& row : rows) {
    Results run;
    run.add(check, row.outcome);
    const std::string json = run.report("json", {.report_time = true, .suite = "unit"});
    EXPECT_NE(json.find(row.line + "\n"), std::string::npos) << row.line << "\n" << json;
  }
}

TEST(JunitReport, FailureMessageIsTheGistAndTypeTheKind) {
  const std::string place = "libs/driver/selfcheck/checks.cpp:51:3";
  const std::string at = " at " + place;
  struct Row {
    FailureKind kind;
    std::string message;
    std::optional<qor::check::Compared> compared;
    std::string place;
    bool note;
    std::string gist;
    std::string type;
  };
  const std::vector<Row> rows{
      {FailureKind::Assert, "assertion `left == right` failed\n  left: 1024\n right: 2048",
       qor::check::Compared{"1024", "2048"}, place, false,
       "assertion `left == right` failed (left: 1024, right: 2048)" + at, "assert"},
      {FailureKind::Assert,
       "assertion `left == right` failed\n  left: \"tab\\there\"\n right: \"x\"",
       qor::check::Compared{R"("tab\there")", R"("x")"}, place, false,
       "assertion `left == right` failed (left: &quot;tab\\there&quot;, right: &quot;x&quot;)" + at,
       "assert"},
      // The values as the assertion handed them over, whatever the message
      // says; lines that look like values are only text.
      {FailureKind::Assert, "values differ", qor::check::Compared{"[1, 2]", "[1, 3]"}, place, false,
       "values differ (left: [1, 2], right: [1, 3])" + at, "assert"},
      {FailureKind::Assert, "assertion failed: ok\n  left: printed\n right: by the check",
       std::nullopt, place, false, "assertion failed: ok" + at, "assert"},
      {FailureKind::Assert, "assertion failed: 1 + 1 == 3", std::nullopt, place, false,
       "assertion failed: 1 + 1 == 3" + at, "assert"},
      {FailureKind::Assert, "decoding returned an error\n  left: only one label", std::nullopt,
       place, false, "decoding returned an error" + at, "assert"},
      {FailureKind::Exception, "index 7 outside the buffer", std::nullopt, place, false,
       "index 7 outside the buffer" + at, "exception"},
      {FailureKind::Signal, "killed by signal 11 (SIGSEGV)", std::nullopt, place, false,
       "killed by signal 11 (SIGSEGV)" + at, "signal"},
      {FailureKind::Timeout, "timed out after 2 s", std::nullopt, place, false,
       "timed out after 2 s" + at, "timeout"},
      {FailureKind::Exit, "exited with status 3", std::nullopt, place, false,
       "exited with status 3" + at, "exit"},
      {FailureKind::Exit, "left 2 processes running", std::nullopt, place, false,
       "left 2 processes running" + at, "exit"},
      // Without a place, nothing is made up.
      {FailureKind::Signal, "killed by signal 6 (SIGABRT)", std::nullopt, "", false,
       "killed by signal 6 (SIGABRT)", "signal"},
      {FailureKind::Assert, "assertion failed: ready", qor::check::Compared{"1", "2"}, "", false,
       "assertion failed: ready (left: 1, right: 2)", "assert"},
      {FailureKind::Assert, "check did not fail as expected" + at, std::nullopt, place, true,
       "check did not fail as expected" + at, "assert"},
  };
  const Descriptor check = describe("unit::fails", 51);
  for (const Row& row : rows) {
    Outcome outcome = failed(row.kind, row.message, row.place, "printed first\n", 0.5);
    outcome.compared = row.compared;
    outcome.note = row.note;
    if (!row.note) {
      outcome.output += "check 'unit::fails' failed at " + place + ":\n" + row.message + "\n";
    }
    Results run;
    run.add(check, std::move(outcome));
    const std::string junit = run.report("junit", {.suite = "unit"});
    const std::string body = row.note ? "printed first\nnote: " + row.message
                                      : "printed first\ncheck 'unit::fails' failed at " + place +
                                            ":\n" + row.message + "\n";
    EXPECT_NE(junit.find("<failure message=\"" + row.gist + "\" type=\"" + row.type + "\">" + body +
                         "</failure>"),
              std::string::npos)
        << row.message << "\n"
        << junit;
  }
}

// UTF-8 behind a byte-order mark, whatever the text: other characters as
// they are, bytes that are not UTF-8 and what XML 1.0 cannot carry
// replaced, markup escaped, and carriage returns as references, so that a
// parser reads back what the check printed.
TEST(JunitReport, DocumentIsUtf8BehindAByteOrderMarkAndEscapesOddText) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string fffd = "\xEF\xBF\xBD";
  const Descriptor check = describe("odd::caf\xC3\xA9<&>\"'\r", 3);
  const std::string odd =
      "e-acute \xC3\xA9 euro \xE2\x82\xAC han \xE6\xA4\x9C\xE6\x9F\xBB face \xF0\x9F\x98\x80 "
      "fffd \xEF\xBF\xBD bad \xff cut \xE2\x82 nonchar \xEF\xBF\xBE\xEF\xBF\xBF ctl \x01\x1b "
      "tab\there\r\nmarkup <a>&amp; ]]> \"q\"";
  Results run;
  run.add(check, failed(FailureKind::Assert, odd, "src/unit.cpp:3:5", odd, 0));
  const std::string junit = run.report("junit", {.suite = "su\xC3\xAFte\r"});
  EXPECT_TRUE(junit.starts_with(bom + R"(<?xml version="1.0" encoding="UTF-8"?>)" + "\n")) << junit;
  // One mark, and UTF-8 throughout.
  EXPECT_EQ(junit.find(bom, 1), std::string::npos);
  for (std::size_t i = 0; i < junit.size();) {
    const std::size_t length = qor::diagnostic::utf8_sequence_length(junit, i);
    ASSERT_NE(length, 0U) << "not UTF-8 at byte " << i << ": " << junit;
    i += length;
  }
  // A raw carriage return would be read back as a line feed.
  EXPECT_EQ(junit.find('\r'), std::string::npos) << junit;
  EXPECT_NE(junit.find("<testsuite name=\"su\xC3\xAFte&#xD;\" "), std::string::npos) << junit;
  EXPECT_NE(
      junit.find("<testcase classname=\"odd\" name=\"caf\xC3\xA9&lt;&amp;&gt;&quot;'&#xD;\" "),
      std::string::npos)
      << junit;
  const std::string text =
      "e-acute \xC3\xA9 euro \xE2\x82\xAC han \xE6\xA4\x9C\xE6\x9F\xBB face \xF0\x9F\x98\x80 "
      "fffd " +
      fffd + " bad " + fffd + " cut " + fffd + fffd + " nonchar " + fffd + fffd +
      " ctl \\u{1}\\u{1b} tab";
  // In the body, tab and line feed stay; in the attribute, they are
  // references and only the first line is kept.
  EXPECT_NE(junit.find(text + "\there&#xD;\nmarkup &lt;a&gt;&amp;amp; ]]&gt; \"q\"</failure>"),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find("<failure message=\"" + text + "&#x9;here&#xD; at src/unit.cpp:3:5\""),
            std::string::npos)
      << junit;
}

// --fail-fast's unstarted checks: pretty and JSON say nothing of them, as
// the harness does; JUnit counts them and says why each did not run.
TEST(JunitReport, ChecksFailFastKeptFromStartingAreSkippedWithTheReason) {
  const Descriptor broken = describe("unit::broken", 3);
  const Descriptor passes = describe("unit::passes", 4);
  const Descriptor later = describe("unit::later", 5);
  const Descriptor last = describe("other::last", 6);
  Results run;
  run.add(passes, passed(0.25));
  run.add(broken, failed(FailureKind::Assert, "assertion failed: ok", "src/unit.cpp:3:5", "", 0.5));
  run.summary.seconds = 1;
  const Results ran_all = run;
  run.summary.not_run = {&later, &last};
  const std::string junit = masked(run.report("junit", {.suite = "unit"}));
  EXPECT_NE(junit.find(R"(<testsuite name="unit" tests="4" failures="1" errors="0" skipped="2" )"
                       R"(time="0.750000" )"),
            std::string::npos)
      << junit;
  const std::string skipped =
      R"(time="0.000000"><skipped message="not run: an earlier check failed and --fail-fast )"
      R"(stopped the run"/></testcase>)";
  EXPECT_NE(junit.find(R"(<testcase classname="unit" name="later" )" + skipped +
                       R"(<testcase classname="other" name="last" )" + skipped +
                       "</testsuite></testsuites>\n"),
            std::string::npos)
      << junit;
  for (const std::string_view format : {"pretty", "terse", "json"}) {
    EXPECT_EQ(run.report(format, {}), ran_all.report(format, {})) << format;
  }
}

TEST(JunitReport, SkipReasonsAndMicrosecondTimesSummedIntoTheSuite) {
  const Descriptor reason = describe("unit::needs_a_device", 3);
  const Descriptor bare = describe("unit::later", 4);
  const Descriptor fast = describe("unit::fast", 5);
  const Descriptor slow = describe("unit::slow", 6);
  Descriptor ignored_reason = reason;
  ignored_reason.ignore_message = "needs a \"device\"";
  Results run;
  Outcome skipped;
  skipped.status = Status::Ignored;
  run.add(ignored_reason, skipped);
  run.add(bare, skipped);
  run.add(fast, passed(5.4e-05));
  run.add(slow, passed(1.2500004));
  run.summary.seconds = 9;  // the wall time is not what the suite says
  const std::string junit = masked(run.report("junit", {.suite = "unit"}));
  EXPECT_NE(junit.find(R"(<testsuite name="unit" tests="4" failures="0" errors="0" skipped="2" )"
                       R"(time="1.250054" timestamp="T" hostname="H">)"),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find(R"(<testcase classname="unit" name="needs_a_device" time="0.000000">)"
                       R"(<skipped message="needs a &quot;device&quot;"/></testcase>)"),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find(
                R"(<testcase classname="unit" name="later" time="0.000000"><skipped/></testcase>)"),
            std::string::npos);
  EXPECT_NE(junit.find(R"(<testcase classname="unit" name="fast" time="0.000054"/>)"),
            std::string::npos);
  EXPECT_NE(junit.find(R"(<testcase classname="unit" name="slow" time="1.250000"/>)"),
            std::string::npos);
}

// ---- Every format ----

// A check that passed on its second try, one that failed all three, one
// that passed at once: each format says which is which.
class Retried : public ::testing::Test {
 protected:
  Retried() {
    Outcome flaky = passed(0.25);
    flaky.failed_tries.push_back(failed(FailureKind::Assert, "assertion failed: ready",
                                        "src/unit.cpp:9:5",
                                        "try 1\ncheck 'unit::flaky' failed at src/unit.cpp:9:5:\n"
                                        "assertion failed: ready\n",
                                        0.125));
    run.add(flaky_check, std::move(flaky));
    const auto boom = [](int i, double seconds) {
      const std::string n = std::to_string(i);
      return failed(FailureKind::Exception, "boom " + n, "src/unit.cpp:20:11",
                    "check 'unit::broken' failed at src/unit.cpp:20:11:\nboom " + n + "\n",
                    seconds);
    };
    Outcome broken = boom(3, 0.5);
    broken.failed_tries = {boom(1, 0.25), boom(2, 0.125)};
    run.add(broken_check, std::move(broken));
    run.add(passes_check, passed(5.345e-05));
    run.summary.seconds = 1.5;
  }

  const Descriptor flaky_check = describe("unit::flaky", 9);
  const Descriptor broken_check = describe("unit::broken", 20);
  const Descriptor passes_check = describe("unit::passes", 30);
  const ReportSettings settings{.report_time = true, .tries = 3, .suite = "unit"};
  Results run;
};

// The summary line keeps the harness's shape, which tools read with this
// pattern; the flaky checks are named before it, as the failed ones are.
const std::regex SUMMARY_LINE(
    R"(\ntest result: (ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored; (\d+) measured; )"
    R"((\d+) filtered out; finished in ([0-9.]+)s\n)");

TEST_F(Retried, PrettyNotesTheTriesOnTheLineAndNamesTheFlakyCheckBeforeTheSummary) {
  const std::string pretty = run.report("pretty", settings);
  EXPECT_EQ(pretty,
            "\nrunning 3 tests\n"
            "test unit::flaky ... ok <0.250s> (flaky: passed on try 2 of 3)\n"
            "test unit::broken ... FAILED <0.500s> (failed 3 of 3 tries)\n"
            "test unit::passes ... ok <0.000s>\n"
            "\nfailures:\n\n"
            "---- unit::broken stdout ----\n"
            "check 'unit::broken' failed at src/unit.cpp:20:11:\nboom 3\n\n"
            "\nfailures:\n    unit::broken\n"
            "\nflaky:\n    unit::flaky\n"
            "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 1.50s\n\n");
  const std::string terse = run.report("terse", settings);
  EXPECT_NE(terse.find("\nflaky:\n    unit::flaky\n"
                       "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 "
                       "filtered out; finished in 1.50s\n"),
            std::string::npos)
      << terse;
  for (const std::string& console : {pretty, terse}) {
    std::smatch read;
    ASSERT_TRUE(std::regex_search(console, read, SUMMARY_LINE)) << console;
    EXPECT_EQ(read[1], "FAILED");
    EXPECT_EQ(read[2], "2");
    EXPECT_EQ(read[3], "1");
  }
  // No flaky check, no flaky section; no retry, no count on the line.
  Results alone;
  alone.add(passes_check, passed(0));
  EXPECT_EQ(alone.report("pretty", {}),
            "\nrunning 1 test\ntest unit::passes ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 "
            "ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n");
  Results plain;
  plain.add(passes_check, passed(0));
  plain.add(broken_check, failed(FailureKind::Exception, "boom", "src/unit.cpp:20:11", "", 0));
  const std::string once = plain.report("pretty", {.tries = 3, .suite = "unit"});
  EXPECT_EQ(once,
            "\nrunning 2 tests\ntest unit::passes ... ok\ntest unit::broken ... FAILED\n"
            "\nfailures:\n\nfailures:\n    unit::broken\n"
            "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
  EXPECT_TRUE(std::regex_search(once, SUMMARY_LINE)) << once;
}

// Before a passing try, one that crashed, timed out or exited is a
// <flakyError>, one that failed an assertion or threw a <flakyFailure>, in
// the order of the tries; before a failing last try every earlier one is a
// <rerunError>, whatever its kind (see the reporter on junitxml-to-javascript).
TEST_F(Retried, JunitTellsFlakyErrorsFromFlakyFailures) {
  Results tries;
  Outcome flaky = passed(0.5);
  for (const FailureKind kind : {FailureKind::Signal, FailureKind::Assert, FailureKind::Timeout,
                                 FailureKind::Exception, FailureKind::Exit}) {
    flaky.failed_tries.push_back(failed(kind, "try", "src/unit.cpp:9:5", "", 0.125));
  }
  tries.add(flaky_check, std::move(flaky));
  Outcome broken = failed(FailureKind::Signal, "last", "src/unit.cpp:20:11", "", 0.5);
  broken.failed_tries = {failed(FailureKind::Assert, "first", "src/unit.cpp:20:11", "", 0.25),
                         failed(FailureKind::Timeout, "second", "src/unit.cpp:20:11", "", 0.25)};
  tries.add(broken_check, std::move(broken));
  const std::string junit = tries.report("junit", settings);
  std::vector<std::string> elements;
  const std::regex element("<(flakyFailure|flakyError|rerunFailure|rerunError|failure) ");
  for (auto it = std::sregex_iterator(junit.begin(), junit.end(), element);
       it != std::sregex_iterator(); ++it)
    elements.push_back((*it)[1]);
  EXPECT_EQ(elements,
            (std::vector<std::string>{"flakyError", "flakyFailure", "flakyError", "flakyFailure",
                                      "flakyError", "failure", "rerunError", "rerunError"}))
      << junit;
}

TEST_F(Retried, JsonCountsTheRetriesOfEveryRetriedCheckAndTheFlakyOnesOfTheSuite) {
  EXPECT_EQ(run.report("json", settings),
            R"({ "type": "suite", "event": "started", "test_count": 3 }
{ "type": "test", "event": "started", "name": "unit::flaky" }
{ "type": "test", "name": "unit::flaky", "event": "ok", "exec_time": 0.25, "retries": 1 }
{ "type": "test", "event": "started", "name": "unit::broken" }
{ "type": "test", "name": "unit::broken", "event": "failed", "exec_time": 0.5, "retries": 2, "stdout": "check 'unit::broken' failed at src/unit.cpp:20:11:\nboom 3\n" }
{ "type": "test", "event": "started", "name": "unit::passes" }
{ "type": "test", "name": "unit::passes", "event": "ok", "exec_time": 0.00005345 }
{ "type": "suite", "event": "failed", "passed": 2, "failed": 1, "ignored": 0, "measured": 0, "filtered_out": 0, "exec_time": 1.5, "flaky": 1 }
)");
  // Without a flaky check the suite's line is the harness's own.
  Results plain;
  plain.add(broken_check, run.summary.results[1].outcome);
  plain.summary.seconds = 1.5;
  const std::string json = plain.report("json", settings);
  EXPECT_NE(json.find(R"("filtered_out": 0, "exec_time": 1.5 })"), std::string::npos) << json;
}

// The last try is the <failure>, as the other formats show it; the tries
// before it follow as reruns, oldest first. A flaky check opens with its
// (empty) output, then its failed tries.
TEST_F(Retried, JunitHasTheLastTryAsTheFailureAndTheEarlierOnesAsReruns) {
  EXPECT_EQ(
      masked(run.report("junit", settings)),
      "\xEF\xBB\xBF"
      R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="unit" tests="3" failures="1" errors="0" skipped="0" time="1.250053" timestamp="T" hostname="H">)"
      R"(<testcase classname="unit" name="flaky" time="0.375000"><system-out></system-out>)"
      R"(<flakyFailure message="assertion failed: ready at src/unit.cpp:9:5" type="assert"><system-out>try 1
check 'unit::flaky' failed at src/unit.cpp:9:5:
assertion failed: ready
</system-out></flakyFailure></testcase>)"
      R"(<testcase classname="unit" name="broken" time="0.875000">)"
      R"(<failure message="boom 3 at src/unit.cpp:20:11" type="exception">check 'unit::broken' failed at src/unit.cpp:20:11:
boom 3
</failure>)"
      R"(<rerunError message="boom 1 at src/unit.cpp:20:11" type="exception"><system-out>check 'unit::broken' failed at src/unit.cpp:20:11:
boom 1
</system-out></rerunError>)"
      R"(<rerunError message="boom 2 at src/unit.cpp:20:11" type="exception"><system-out>check 'unit::broken' failed at src/unit.cpp:20:11:
boom 2
</system-out></rerunError></testcase>)"
      R"(<testcase classname="unit" name="passes" time="0.000053"/></testsuite></testsuites>
)");
  // With --show-output the flaky check's output is that of the try that
  // passed.
  run.summary.results[0].outcome.output = "passed at last\n";
  ReportSettings shown = settings;
  shown.show_output = true;
  const std::string junit = run.report("junit", shown);
  EXPECT_NE(junit.find(R"(<testcase classname="unit" name="flaky" time="0.375000">)"
                       "<system-out>passed at last\n</system-out><flakyFailure "),
            std::string::npos)
      << junit;
}

// Each event reaches an immediate ReportSink's descriptor before the reporter
// returns, in every format.
TEST_F(Retried, EveryEventIsWrittenWhenItEnds) {
  for (const ReporterEntry& format : reporters()) {
    ReportSettings serial = settings;
    serial.serial = true;
    const Memory file;
    ReportSink out(file.fd(), true);
    const auto reporter = format.make(serial, out);
    const auto sent = [&](const char* event) {
      EXPECT_FALSE(out.pending_since()) << format.name << ": " << event;
    };
    const std::array<Listed, 1> listed{Listed{&passes_check, false}};
    reporter->list(listed);
    sent("list");
    reporter->run_start(3, 42);
    sent("run_start");
    for (const Result& result : run.summary.results) {
      reporter->check_start(*result.check);
      sent("check_start");
      reporter->check_slow(*result.check, 60);
      sent("check_slow");
      reporter->check_end(*result.check, result.outcome);
      sent("check_end");
    }
    reporter->run_end(run.summary);
    sent("run_end");
    EXPECT_FALSE(file.text().empty());
  }
}

TEST(ConsoleReport, SlowCheckNoticeCountsSeconds) {
  const Descriptor check = describe("unit::slow", 3);
  for (const std::string_view format : {"pretty", "terse"}) {
    EXPECT_EQ(report(format, {},
                     [&](Reporter& r) {
                       r.check_slow(check, 1);
                       r.check_slow(check, 120);
                     }),
              "test unit::slow has been running for over 1 second\n"
              "test unit::slow has been running for over 120 seconds\n");
  }
  EXPECT_EQ(report("json", {}, [&](Reporter& r) { r.check_slow(check, 1); }),
            "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"unit::slow\" }\n");
}

// ---- On a terminal ----

TEST(ReportSink, KnowsWhetherItWritesToATerminal) {
  const Terminal terminal;
  const Memory file;
  const Pipe pipe;
  EXPECT_TRUE(ReportSink(terminal.fd(), true).terminal());
  EXPECT_FALSE(ReportSink(file.fd(), true).terminal());
  EXPECT_FALSE(ReportSink(pipe.write, false).terminal());
}

// What a check prints and what a registry names reaches a terminal with its
// control characters and invisible format characters (the bidirectional
// controls among them) escaped, line feed and tab kept, and the report's
// own colours intact; a file gets every byte as it was.
TEST(ConsoleReport, ControlAndFormatCharactersAreEscapedOnATerminalOnly) {
  struct Row {
    std::string raw;
    std::string on_terminal;
  };
  const std::vector<Row> rows{
      {std::string("nul \0 bell \a"sv), "nul \\u{0} bell \\u{7}"},
      {"csi \x1b[2J\x1b[31m red", "csi \\u{1b}[2J\\u{1b}[31m red"},
      {"osc \x1b]0;owned\x07 title \x1b]8;;http://x\x1b\\",
       "osc \\u{1b}]0;owned\\u{7} title "
       "\\u{1b}]8;;http://x\\u{1b}\\"},
      {"cr \r back, bs \b, del \x7f", R"(cr \u{d} back, bs \u{8}, del \u{7f})"},
      {"c1 csi \xC2\x9B"
       "2J, nel \xC2\x85",
       "c1 csi \\u{9b}2J, nel \\u{85}"},
      {"kept: tab\there, line\nnext, e-acute \xC3\xA9, nbsp \xC2\xA0",
       "kept: tab\there, line\nnext, e-acute \xC3\xA9, nbsp \xC2\xA0"},
      // The bidirectional embeddings, overrides and isolates, first to last,
      // and the marks.
      {"rlo \u202E evil, lre \u202A pdf \u202C, lri \u2066 pdi \u2069, lrm \u200E rlm \u200F",
       R"(rlo \u{202e} evil, lre \u{202a} pdf \u{202c}, lri \u{2066} pdi \u{2069}, )"
       R"(lrm \u{200e} rlm \u{200f})"},
      // The other format characters: zero-width, invisible operators, the
      // byte order mark, the Arabic letter mark, the soft hyphen, a tag.
      {"zwsp \u200B zwj \u200D wj \u2060 plus \u2064 bom \uFEFF alm \u061C shy \u00AD "
       "tag \U000E0041 end \U000E007F",
       R"(zwsp \u{200b} zwj \u{200d} wj \u{2060} plus \u{2064} bom \u{feff} alm \u{61c} )"
       R"(shy \u{ad} tag \u{e0041} end \u{e007f})"},
      // Their neighbours are visible characters, or none yet, and stay.
      {"kept: \u00AC \u00AE \u200A \u2010 \u202F \u2065 \u2070 \uFEFE \uFF00 \U000E0080",
       "kept: \u00AC \u00AE \u200A \u2010 \u202F \u2065 \u2070 \uFEFE \uFF00 \U000E0080"},
  };
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to), at += to.size();
    return text;
  };
  for (const Row& row : rows) {
    Descriptor check = describe("", 3);
    const std::string name = "odd::" + row.raw;
    check.name = name;
    Descriptor ignored = describe("odd::ignored", 4);
    ignored.ignore_message = row.raw;
    Results run;
    run.add(check, failed(FailureKind::Assert, "assertion failed: ok", "src/unit.cpp:3:5",
                          row.raw + "\n", 0));
    Outcome skipped;
    skipped.status = Status::Ignored;
    run.add(ignored, skipped);
    const std::array<Listed, 1> listing{Listed{&check, false}};
    const auto events = [&](Reporter& reporter) {
      reporter.list(listing);
      reporter.run_start(2, std::nullopt);
      reporter.check_slow(check, 60);
      for (const Result& result : run.summary.results)
        reporter.check_end(*result.check, result.outcome);
      reporter.run_end(run.summary);
    };
    for (const std::string_view format : {"pretty", "terse"}) {
      const ReportSettings settings{.color = true, .suite = "unit"};
      const std::string in_file = report(format, settings, events);
      // Each place: listing, slow notice, result line, output, names.
      EXPECT_GE(std::ranges::distance(std::views::split(in_file, row.raw)), 4) << in_file;
      const Terminal terminal;
      {
        ReportSink out(terminal.fd(), true);
        events(*make_reporter(format, settings, out));
      }
      const std::string shown = terminal.shown();
      EXPECT_EQ(shown, replaced(in_file, row.raw, row.on_terminal)) << row.on_terminal;
      EXPECT_NE(shown.find("\x1b[31mFAILED\x1b(B\x1b[m"), std::string::npos) << shown;
    }
  }
}

// ---- The table of formats and the fan-out ----

TEST(Reporters, EachFormatIsFoundByItsNameAndDescribedAsTheUsageTextSays) {
  std::vector<std::string_view> names;
  for (const ReporterEntry& entry : reporters())
    names.push_back(entry.name);
  // --format's values, in the usage text's order.
  EXPECT_EQ(names, (std::vector<std::string_view>{"pretty", "terse", "json", "junit"}));
  const std::string usage = qor::check::usage("qor-check");
  for (const ReporterEntry& entry : reporters()) {
    EXPECT_EQ(find_reporter(entry.name), &entry) << entry.name;
    ASSERT_NE(entry.make, nullptr) << entry.name;
    EXPECT_NE(usage.find(std::string(entry.name) + " = " + std::string(entry.help) + '\n'),
              std::string::npos)
        << entry.name << ": " << entry.help << "\n"
        << usage;
  }
  for (const std::string_view unknown : {"", "Pretty", "junit ", "xml", "pret"})
    EXPECT_EQ(find_reporter(unknown), nullptr) << unknown;

  // make_reporter makes the formats of those names.
  Results run;
  const Descriptor check = describe("unit::fails", 3);
  run.add(check, failed(FailureKind::Assert, "assertion failed: ok", "src/unit.cpp:3:5", "", 0));
  const ReportSettings settings{.suite = "unit"};
  const std::vector<std::pair<std::string_view, std::string_view>> formats{
      {"pretty", "pretty"}, {"terse", "terse"}, {"json", "json"}, {"junit", "junit"}};
  for (const auto& [format, name] : formats) {
    const std::string made = masked(run.report(format, settings));
    const std::string found = masked(written([&](ReportSink& out) {
      const auto reporter = find_reporter(name)->make(settings, out);
      reporter->run_start(run.summary.results.size(), std::nullopt);
      for (const Result& result : run.summary.results) {
        reporter->check_start(*result.check);
        reporter->check_end(*result.check, result.outcome);
      }
      reporter->run_end(run.summary);
    }));
    EXPECT_EQ(made, found) << name;
  }
}

// Every event reaches every reporter, in the order they were added, with
// what it carries.
TEST(MultiReporter, HandsEachEventToEveryReporterInTurn) {
  std::vector<std::string> log;
  class Recorder final : public Reporter {
   public:
    Recorder(std::string id, std::vector<std::string>& log) : id_(std::move(id)), log_(log) {}
    void list(std::span<const Listed> checks) override {
      record("list " + std::to_string(checks.size()));
    }
    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
      record("run_start " + std::to_string(count) + " " + std::to_string(seed.value_or(0)));
    }
    void check_start(const Descriptor& check) override {
      record("check_start " + std::string(check.name));
    }
    void check_slow(const Descriptor& check, std::uint64_t seconds) override {
      record("check_slow " + std::string(check.name) + " " + std::to_string(seconds));
    }
    void check_end(const Descriptor& check, const Outcome& outcome) override {
      record("check_end " + std::string(check.name) + " " + outcome.message);
    }
    void run_end(const Summary& summary) override {
      record("run_end " + std::to_string(summary.failed));
    }

   private:
    void record(const std::string& event) { log_.push_back(id_ + ": " + event); }
    std::string id_;
    std::vector<std::string>& log_;
  };
  MultiReporter both;
  EXPECT_EQ(both.size(), 0U);
  both.add(std::make_unique<Recorder>("a", log));
  both.add(std::make_unique<Recorder>("b", log));
  EXPECT_EQ(both.size(), 2U);
  const Descriptor check = describe("unit::fails", 3);
  const std::array<Listed, 1> listed{Listed{&check, false}};
  Summary summary;
  summary.failed = 1;
  both.list(listed);
  both.run_start(7, 42);
  both.check_start(check);
  both.check_slow(check, 60);
  both.check_end(check, failed(FailureKind::Assert, "boom", "", "", 0));
  both.run_end(summary);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a: list 1", "b: list 1", "a: run_start 7 42", "b: run_start 7 42",
                     "a: check_start unit::fails", "b: check_start unit::fails",
                     "a: check_slow unit::fails 60", "b: check_slow unit::fails 60",
                     "a: check_end unit::fails boom", "b: check_end unit::fails boom",
                     "a: run_end 1", "b: run_end 1"}));
}

TEST(ReportListing, EachFormatListsTheSelection) {
  Descriptor device = describe("unit::needs_a_device", 3);
  device.ignore = true;
  device.ignore_message = "needs a device";
  const Descriptor passes = describe("unit::passes", 7);
  const std::array<Listed, 2> two{Listed{&device, true}, Listed{&passes, false}};
  const std::array<Listed, 1> one{Listed{&passes, false}};
  const auto listing = [](std::string_view format, std::span<const Listed> checks) {
    return report(format, {}, [&](Reporter& r) { r.list(checks); });
  };
  const std::string lines = "unit::needs_a_device: test\nunit::passes: test\n";
  EXPECT_EQ(listing("pretty", two), lines + "\n2 tests, 0 benchmarks\n");
  EXPECT_EQ(listing("junit", two), lines + "\n2 tests, 0 benchmarks\n");
  EXPECT_EQ(listing("pretty", one), "unit::passes: test\n\n1 test, 0 benchmarks\n");
  EXPECT_EQ(listing("pretty", {}), "0 tests, 0 benchmarks\n");
  EXPECT_EQ(listing("terse", two), lines);
  EXPECT_EQ(listing("json", two),
            R"({ "type": "suite", "event": "discovery" }
{ "type": "test", "event": "discovered", "name": "unit::needs_a_device", "ignore": true, "ignore_message": "needs a device", "source_path": "src/unit.cpp", "start_line": 3, "start_col": 11, "end_line": 3, "end_col": 17 }
{ "type": "test", "event": "discovered", "name": "unit::passes", "ignore": false, "ignore_message": "", "source_path": "src/unit.cpp", "start_line": 7, "start_col": 11, "end_line": 7, "end_col": 17 }
{ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 0, "total": 2, "ignored": 1 }
)");
}

}  // namespace
