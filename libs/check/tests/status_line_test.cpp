// The status line on its own: its text for every kind of progress and
// width, the ReportSink's footer (one write for text and footer, whole lines
// only, at most one drawing per interval, never wider than the terminal)
// driven at chosen times, and the reporter that keeps it during a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor/diagnostic/diagnostic.hpp"
#include "report.hpp"
#include "report_text.hpp"

namespace {

using namespace qor::check::detail;
using qor::check::Descriptor;
using namespace std::chrono_literals;
using clock_type = ReportSink::clock;

constexpr std::string_view ERASE = "\r\x1b[K";

// A descriptor whose writes stay apart: each read takes one write whole, so
// a test sees how many writes there were.
class Writes {
 public:
  Writes() {
    std::array<int, 2> ends{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()), 0);
    read_ = ends[0];
    write_ = ends[1];
    // Room for the largest write a test makes.
    const int size = 4 << 20;
    ::setsockopt(write_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(read_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Writes() {
    ::close(read_);
    ::close(write_);
  }
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;
  [[nodiscard]] int fd() const { return write_; }
  // The writes made since the last call, one string each.
  [[nodiscard]] std::vector<std::string> taken() const {
    std::vector<std::string> writes;
    std::string chunk(std::size_t{1} << 20, '\0');
    for (ssize_t got = 0; (got = ::recv(read_, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;)
      writes.emplace_back(chunk.data(), static_cast<std::size_t>(got));
    return writes;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A footer whose text a test sets; it records the widths it was asked for.
class Sign final : public Footer {
 public:
  [[nodiscard]] std::string line(clock_type::time_point /*now*/,
                                 std::size_t columns) const override {
    asked.push_back(columns);
    return text;
  }
  [[nodiscard]] clock_type::time_point next_change(clock_type::time_point now) const override {
    return change.value_or(now + 1h);
  }
  std::string text = "status";
  std::optional<clock_type::time_point> change;
  mutable std::vector<std::size_t> asked;
};

// When the runner's loops flush `out`: 100 ms after what it says is pending.
std::optional<clock_type::time_point> due(const ReportSink& out) {
  const auto since = out.pending_since();
  if (!since) return std::nullopt;
  return *since + 100ms;
}

// ---- The text ----

Progress progress(std::size_t done, std::size_t failed, std::size_t running, std::string_view name,
                  std::uint64_t seconds) {
  return {.done = done,
          .total = 40,
          .failed = failed,
          .running = running,
          .running_name = name,
          .seconds = seconds};
}

TEST(StatusText, SaysDoneFailedRunningAndElapsedAndFitsTheWidth) {
  struct Row {
    Progress progress;
    std::size_t columns;
    std::string expected;
  };
  const std::vector<Row> rows{
      {progress(3, 1, 1, "mod::check", 12), 79, "[12s] 3/40 done, 1 failed, running mod::check"},
      {progress(3, 1, 4, "", 12), 79, "[12s] 3/40 done, 1 failed, 4 running"},
      {progress(0, 0, 0, "", 0), 79, "[0s] 0/40 done, 0 failed"},
      {progress(40, 2, 0, "", 65), 79, "[1m05s] 40/40 done, 2 failed"},
      {progress(40, 2, 0, "", 3600 + 180 + 7), 79, "[1h03m07s] 40/40 done, 2 failed"},
      {progress(40, 2, 0, "", 59), 79, "[59s] 40/40 done, 2 failed"},
      // The seconds of a minute and the minutes of an hour are two digits.
      {progress(40, 2, 0, "", 60), 79, "[1m00s] 40/40 done, 2 failed"},
      {progress(40, 2, 0, "", 70), 79, "[1m10s] 40/40 done, 2 failed"},
      {progress(40, 2, 0, "", 3599), 79, "[59m59s] 40/40 done, 2 failed"},
      {progress(40, 2, 0, "", 3600), 79, "[1h00m00s] 40/40 done, 2 failed"},
      {progress(40, 2, 0, "", 36000 + 600 + 10), 79, "[10h10m10s] 40/40 done, 2 failed"},
      // Exactly as wide as the terminal allows; one column short, the
      // counts give up their words, so that the name still fits; shorter
      // still, the name keeps both its ends: its module and its last part.
      {progress(3, 1, 1, "mod::check", 12), 45, "[12s] 3/40 done, 1 failed, running mod::check"},
      {progress(3, 1, 1, "mod::check", 12), 44, "[12s] 3/40, 1 failed, running mod::check"},
      {progress(3, 1, 1, "mod::check", 12), 40, "[12s] 3/40, 1 failed, running mod::check"},
      {progress(3, 1, 1, "mod::check", 12), 39, "[12s] 3/40, 1 failed, running mod...eck"},
      {progress(3, 1, 1, "mod::check", 12), 37, "[12s] 3/40, 1 failed, running mo...ck"},
      // Before any failure, the brief form leaves the failures out.
      {progress(0, 0, 1, "slow::sleeps_two_seconds", 0), 39,
       "[0s] 0/40, running slow::...two_seconds"},
      {progress(0, 0, 1, "slow::sleeps_two_seconds", 0), 30, "[0s] 0/40, running slow...onds"},
      // A name with no module keeps as much of its start as of its end.
      {progress(0, 0, 1, "sleeps_two_seconds", 0), 30, "[0s] 0/40, running slee...onds"},
      // Where the counts in full leave the name enough room, they stay.
      {progress(1, 0, 1, "status::sleeps_a_moment_under_a_name_too_long_for_a_narrow_terminal", 0),
       59, "[0s] 1/40 done, 0 failed, running status::...arrow_terminal"},
      // No room for a name at all, nor for the count of those running.
      {progress(3, 1, 1, "mod::check", 12), 33, "[12s] 3/40 done, 1 failed"},
      {progress(3, 1, 4, "", 12), 35, "[12s] 3/40 done, 1 failed"},
      {progress(3, 1, 4, "", 12), 36, "[12s] 3/40 done, 1 failed, 4 running"},
      // Narrower than the counts: cut, never wider.
      {progress(3, 1, 1, "mod::check", 12), 10, "[12s] 3/40"},
      {progress(3, 1, 1, "mod::check", 12), 0, ""},
      // Control characters, line feed and tab included, and the C1 ones
      // escaped; bytes that are not UTF-8 replaced; other text kept.
      {progress(1, 0, 1, "a\tb\nc\x1b[2J\x7f", 0), 79,
       R"([0s] 1/40 done, 0 failed, running a\u{9}b\u{a}c\u{1b}[2J\u{7f})"},
      {progress(1, 0, 1,
                "c1 \xC2\x9B"
                "2J bad \xFF caf\xC3\xA9",
                0),
       79, "[0s] 1/40 done, 0 failed, running c1 \\u{9b}2J bad \xEF\xBF\xBD caf\xC3\xA9"},
      // A lone continuation byte is no character either.
      {progress(1, 0, 1,
                "a\x80"
                "b",
                0),
       79,
       "[0s] 1/40 done, 0 failed, running a\xEF\xBF\xBD"
       "b"},
      // Beyond the C1 controls, a second byte below A0 is any character's.
      {progress(1, 0, 1, "\xC4\x81 \xE2\x82\xAC \xF0\x9F\x98\x80", 0), 79,
       "[0s] 1/40 done, 0 failed, running \xC4\x81 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // U+00A0, just past the C1 controls, is a character like any other.
      {progress(1, 0, 1,
                "no\xC2\xA0"
                "break",
                0),
       79,
       "[0s] 1/40 done, 0 failed, running no\xC2\xA0"
       "break"},
      // The bidirectional controls and the other invisible format
      // characters, as elsewhere on a terminal.
      {progress(1, 0, 1, "a\u202Eb\u2066c\u200Bd\uFEFFe\u00ADf", 0), 79,
       R"([0s] 1/40 done, 0 failed, running a\u{202e}b\u{2066}c\u{200b}d\u{feff}e\u{ad}f)"},
      // An escape is cut whole, and a character beyond ASCII counts two
      // columns.
      {progress(1, 0, 1, "ab::cdef\x1b", 0), 33, R"([0s] 1/40, running ab::cdef\u{1b})"},
      {progress(1, 0, 1, "ab::cdef\x1b", 0), 32, R"([0s] 1/40, running ab::...\u{1b})"},
      {progress(1, 0, 1, "ab::cdef\x1b", 0), 31, "[0s] 1/40, running ab::..."},
      {progress(1, 0, 1, "ab::cd\xE6\xA4\x9C\xE6\xA4\x9C", 0), 29,
       "[0s] 1/40, running ab::cd\xE6\xA4\x9C\xE6\xA4\x9C"},
      {progress(1, 0, 1, "ab::cd\xE6\xA4\x9C\xE6\xA4\x9C", 0), 28,
       "[0s] 1/40, running ab:...\xE6\xA4\x9C"},
      {progress(1, 0, 1, "ab::cd\xE6\xA4\x9C\xE6\xA4\x9C", 0), 25,
       "[0s] 1/40, running a...\xE6\xA4\x9C"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(status_text(row.progress, row.columns), row.expected)
        << row.progress.running_name << " in " << row.columns << " columns";
  }
}

// Columns as the status line counts them: one per ASCII byte, two per
// character beyond.
std::size_t width(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++columns;
    } else if ((byte & 0xC0) != 0x80) {
      columns += 2;
    }
  }
  return columns;
}

// At every width, for names of every kind: never wider, never a control
// byte, and the name, when shown, is the end of the full line's.
TEST(StatusText, NeverWiderThanAskedNorWithAControlByte) {
  const std::vector<std::string> names{
      "tests::framing_marks_final_packet_and_then_some_more_words",
      "\xE6\xA4\x9C\xE6\x9F\xBB::\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
      "odd::\r\n\t\x1b]0;title\x07\xC2\x85\xFF\x80\xC3",
      "",
  };
  for (const std::string& name : names) {
    for (const std::size_t running : {std::size_t{1}, std::size_t{12}}) {
      const Progress p =
          progress(7, 3, running, running == 1 ? std::string_view(name) : std::string_view(), 4000);
      const std::string full = status_text(p, 1000);
      for (std::size_t columns = 0; columns <= width(full) + 2; ++columns) {
        const std::string line = status_text(p, columns);
        EXPECT_LE(width(line), columns) << line;
        for (const char c : line) {
          const auto byte = static_cast<unsigned char>(c);
          EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << line;
        }
        for (std::size_t i = 0; i < line.size();) {
          const std::size_t length = qor::diagnostic::utf8_sequence_length(line, i);
          ASSERT_NE(length, 0U) << "not UTF-8 at " << i << ": " << line;
          i += length;
        }
        constexpr std::string_view LEAD = ", running ";
        const std::size_t at = line.find(LEAD);
        if (columns >= width(full)) {
          EXPECT_EQ(line, full);
        } else if (at != std::string::npos) {
          // The counts, in full or without their words, then the name whole
          // or both its ends.
          const std::string counts = full.substr(0, full.find(LEAD));
          std::string brief = counts;
          brief.erase(brief.find(" done"), std::string_view(" done").size());
          EXPECT_TRUE(line.substr(0, at) == counts || line.substr(0, at) == brief) << line;
          const std::string whole = full.substr(full.find(LEAD) + LEAD.size());
          const std::string kept = line.substr(at + LEAD.size());
          const std::size_t dots = kept.find("...");
          if (dots == std::string::npos) {
            EXPECT_EQ(kept, whole) << line;
            EXPECT_EQ(line.substr(0, at), brief) << line;
          } else {
            EXPECT_TRUE(whole.starts_with(kept.substr(0, dots))) << line;
            EXPECT_TRUE(whole.ends_with(kept.substr(dots + 3))) << line;
          }
        } else {
          EXPECT_TRUE(full.starts_with(line)) << line;
        }
      }
    }
  }
}

// ---- The ReportSink's footer ----

// Text and footer go out in one write, the footer erased first; a line
// goes out only once it is whole; the footer comes back no sooner than the
// interval after the last write, and moves on by time alone when it says.
TEST(Footer, TextAndFooterGoOutTogetherAWholeLineAtATime) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  Sign sign;
  const auto t0 = clock_type::now();
  sign.change = t0 + 1s;
  out << "\nrunning 2 tests\n";
  out.keep_footer(&sign);
  ASSERT_TRUE(due(out));
  EXPECT_LE(*due(out), t0);  // nothing was written yet: at once
  out.flush(t0);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"\nrunning 2 tests\nstatus"}));
  // The next drawing waits for the footer's change by time.
  EXPECT_EQ(due(out), t0 + 1s);

  // An unfinished line waits, and asks for no flush.
  out << "test unit::a ... ";
  EXPECT_EQ(due(out), t0 + 1s);
  out.flush(t0 + 10ms);
  EXPECT_EQ(writes.taken(), std::vector<std::string>{});
  // Its end brings it, at the interval after the last write.
  out << "ok\n";
  sign.text = "status 2";
  EXPECT_EQ(due(out), t0 + 100ms);
  out.flush(t0 + 100ms);
  EXPECT_EQ(writes.taken(),
            (std::vector<std::string>{std::string(ERASE) + "test unit::a ... ok\nstatus 2"}));

  // A line that is only its end is text too: the footer goes first.
  out << '\n';
  EXPECT_EQ(due(out), t0 + 200ms);
  out.flush(t0 + 200ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(ERASE) + "\nstatus 2"}));

  // A change of the footer alone redraws it; no change, no write.
  sign.text = "status 3";
  out.footer_changed();
  EXPECT_EQ(due(out), t0 + 300ms);
  out.flush(t0 + 300ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(ERASE) + "status 3"}));
  sign.change = t0 + 2s;
  EXPECT_EQ(due(out), t0 + 1s);
  out.flush(t0 + 1s);
  EXPECT_EQ(writes.taken(), std::vector<std::string>{});
  EXPECT_EQ(due(out), t0 + 2s);

  // The end of the keeping: the footer is erased and the unfinished line
  // goes out with it; later text is written as it is.
  out << "test unit::b ... ";
  out.keep_footer(nullptr);
  ASSERT_TRUE(due(out));
  out.flush(t0 + 1500ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(ERASE) + "test unit::b ... "}));
  EXPECT_FALSE(out.pending_since());
  out << "ok\n";
  out.flush();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"ok\n"}));
}

// An unfinished line that waited under a footer never drawn is pending
// once the keeping ends, so that a timer writes it as any other text.
TEST(Footer, AnUnfinishedLineIsPendingOnceTheKeepingEnds) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out << "test unit::a ... ";
  out.keep_footer(nullptr);
  EXPECT_TRUE(out.pending_since());
  out.flush();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"test unit::a ... "}));
}

// A flood of lines as the runner's loops see it, each flush when the ReportSink
// says it is due: at most one write per interval, each ending with the
// footer, and every line once, in order.
TEST(Footer, AFloodOfLinesCostsAWritePerInterval) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  Sign sign;
  const auto t0 = clock_type::now();
  out.keep_footer(&sign);
  std::string expected;
  constexpr std::size_t LINES = 10'000;
  auto now = t0;
  for (std::size_t i = 0; i < LINES; ++i) {
    now = t0 + std::chrono::microseconds(100 * i);
    const std::string line = "test unit::check_" + std::to_string(i) + " ... ok\n";
    out << line;
    expected += line;
    out.footer_changed();
    if (const auto at = due(out); at && *at <= now) out.flush(now);
  }
  const auto end = t0 + std::chrono::microseconds(100 * LINES) + 100ms;
  out.flush(end);
  const std::vector<std::string> taken = writes.taken();
  // A second of lines: ten intervals, the first write at once, the last at
  // the end.
  EXPECT_LE(taken.size(), 12U);
  EXPECT_GE(taken.size(), 10U);
  std::string text;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    std::string_view write = taken[k];
    if (k > 0) {
      EXPECT_TRUE(write.starts_with(ERASE)) << k;
      write.remove_prefix(ERASE.size());
    }
    EXPECT_TRUE(write.ends_with("status")) << k;
    write.remove_suffix(std::string_view("status").size());
    text += write;
  }
  EXPECT_TRUE(text == expected) << text.size() << " of " << expected.size() << " bytes";
}

// Past a block the lines go out at the event that fills it, the footer
// drawn only when it is due; a line that outgrows a block goes out
// unfinished, and the footer waits for its end.
TEST(Footer, BlocksGoOutAtOnceAndAnOverlongLineUnfinished) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out.event_done();  // due at once: the first drawing
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"status"}));
  const std::string block((64 << 10) - 1, 'x');
  out << block << '\n';
  out.event_done();
  const std::vector<std::string> first = writes.taken();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].substr(0, ERASE.size() + 3), std::string(ERASE) + "xxx");
  EXPECT_EQ(first[0].size(), ERASE.size() + block.size() + 1 +
                                 (first[0].ends_with("status") ? std::string("status").size() : 0));

  out << std::string(64 << 10, 'y');
  out.event_done();
  const std::vector<std::string> second = writes.taken();
  ASSERT_EQ(second.size(), 1U);
  EXPECT_TRUE(second[0].ends_with("yyy"));
  // Not at the start of a line: no footer, and none asked for.
  const auto later = clock_type::now() + 1h;
  EXPECT_FALSE(out.pending_since());
  out.flush(later);
  EXPECT_EQ(writes.taken(), std::vector<std::string>{});
  out << "y\n";
  out.flush(later);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"y\nstatus"}));
}

// With no timer, events alone keep the pace: an event a quiet interval after
// the last write goes out at once.
TEST(Footer, AnEventAfterAQuietIntervalGoesOutAtOnce) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out << "first\n";
  out.event_done();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"first\nstatus"}));
  std::this_thread::sleep_for(150ms);
  out << "second\n";
  out.event_done();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(ERASE) + "second\nstatus"}));
}

// A pseudo-terminal of a chosen size.
class Terminal {
 public:
  explicit Terminal(unsigned short columns)
      : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    std::array<char, 64> name{};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name.data(), name.size()) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    EXPECT_EQ(::ioctl(slave_, TIOCSWINSZ, &size), 0);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  [[nodiscard]] int fd() const { return slave_; }

 private:
  int master_;
  int slave_ = -1;
};

// The footer is asked for a line a column short of the terminal's width, so
// that it never reaches the last column; 80 columns where none is known.
TEST(Footer, FitsAColumnShortOfTheTerminal) {
  struct Row {
    unsigned short columns;
    std::size_t asked;
  };
  for (const Row row : {Row{40, 39}, Row{132, 131}, Row{1, 0}, Row{0, 79}}) {
    const Terminal terminal(row.columns);
    ReportSink out(terminal.fd(), false);
    Sign sign;
    out.keep_footer(&sign);
    out.flush();
    EXPECT_EQ(sign.asked, std::vector<std::size_t>{row.asked}) << row.columns;
    out.keep_footer(nullptr);
  }
  const Writes writes;  // not a terminal at all
  ReportSink out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out.flush();
  EXPECT_EQ(sign.asked, std::vector<std::size_t>{79});
}

// Erased at once for another writer, drawn again when due; after a failed
// write nothing is pending, so no loop spins on it.
TEST(Footer, ErasedForOtherWritersAndSilentAfterAFailedWrite) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out.erase_footer();
  EXPECT_EQ(writes.taken(), std::vector<std::string>{});  // nothing shown yet
  const auto t0 = clock_type::now();
  out.flush(t0);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"status"}));
  out.erase_footer();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(ERASE)}));
  EXPECT_EQ(due(out), t0 + 100ms);
  out.flush(t0 + 100ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"status"}));

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    ReportSink failing(full, false);
    failing.keep_footer(&sign);
    failing << "a line\n";
    failing.flush();
    EXPECT_EQ(failing.error(), "No space left on device");
    EXPECT_FALSE(failing.pending_since());
    failing.footer_changed();
    failing << "more\n";
    EXPECT_FALSE(failing.pending_since());
    failing.keep_footer(nullptr);
  }
  ::close(full);
}

// ---- The reporter ----

constexpr Descriptor named(std::string_view name) {
  return Descriptor{.name = name,
                    .source_file = "src/unit.cpp",
                    .start_line = 3,
                    .start_col = 11,
                    .end_line = 3,
                    .end_col = 17};
}

// It follows the run: the check running, or how many run, the count of
// those done and failed, the time since the start; it is erased at the end
// of the run and drawn no more.
TEST(StatusLineReporter, FollowsTheRunAndLeavesWithIt) {
  const Writes writes;
  ReportSink out(writes.fd(), false);
  const Descriptor a = named("unit::a");
  const Descriptor b = named("unit::b");
  const Descriptor c = named("unit::c");
  Outcome ok;
  Outcome failed;
  failed.status = qor::check::detail::Status::Failed;
  Outcome ignored;
  ignored.status = qor::check::detail::Status::Ignored;
  const auto reporter = make_status_line(ReportSettings{}, out);
  reporter->run_start(3, std::nullopt);
  const auto t0 = clock_type::now();
  auto step = t0;
  // Each event, then the flush the runner's loop makes when it is due.
  const auto shown = [&](const std::function<void()>& event) {
    event();
    const auto at = due(out);
    if (!at) return std::string("(nothing due)");
    step = std::max(step + 100ms, *at);
    out.flush(step);
    std::string text;
    for (const std::string& write : writes.taken())
      text += write;
    return text;
  };
  EXPECT_EQ(shown([] {}), "[0s] 0/3 done, 0 failed");
  EXPECT_EQ(shown([&] { reporter->check_start(a); }),
            std::string(ERASE) + "[0s] 0/3 done, 0 failed, running unit::a");
  EXPECT_EQ(shown([&] { reporter->check_start(b); }),
            std::string(ERASE) + "[0s] 0/3 done, 0 failed, 2 running");
  EXPECT_EQ(shown([&] { reporter->check_end(a, failed); }),
            std::string(ERASE) + "[0s] 1/3 done, 1 failed, running unit::b");
  EXPECT_EQ(shown([&] { reporter->check_slow(b, 60); }), std::string(ERASE) +
                                                             "[1s] 1/3 done, 1 failed, running "
                                                             "unit::b");
  EXPECT_EQ(shown([&] {
              reporter->check_end(b, ok);
              reporter->check_start(c);
              reporter->check_end(c, ignored);
            }),
            std::string(ERASE) + "[1s] 3/3 done, 1 failed");
  // With nothing happening, the time moves it on.
  EXPECT_EQ(shown([] {}), std::string(ERASE) + "[2s] 3/3 done, 1 failed");
  reporter->run_end(Summary{});
  ASSERT_TRUE(due(out));
  out.flush();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(ERASE)}));
  EXPECT_FALSE(out.pending_since());
  out << "the summary\n";
  out.flush();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"the summary\n"}));
}

}  // namespace
