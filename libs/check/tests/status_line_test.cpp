// The Output's footer driven at chosen times: one write for text and
// footer, whole lines only, at most one drawing per interval, never wider
// than the terminal.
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
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "report.hpp"

namespace {

using namespace qor::check::detail;
using namespace std::chrono_literals;
using clock_type = Output::clock;

constexpr std::string_view erase = "\r\x1b[K";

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
std::optional<clock_type::time_point> due(const Output& out) {
  const auto since = out.pending_since();
  if (!since) return std::nullopt;
  return *since + 100ms;
}

// ---- The Output's footer ----

// Text and footer go out in one write, the footer erased first; a line
// goes out only once it is whole; the footer comes back no sooner than the
// interval after the last write, and moves on by time alone when it says.
TEST(Footer, TextAndFooterGoOutTogetherAWholeLineAtATime) {
  const Writes writes;
  Output out(writes.fd(), false);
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
            (std::vector<std::string>{std::string(erase) + "test unit::a ... ok\nstatus 2"}));

  // A change of the footer alone redraws it; no change, no write.
  sign.text = "status 3";
  out.footer_changed();
  EXPECT_EQ(due(out), t0 + 200ms);
  out.flush(t0 + 200ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(erase) + "status 3"}));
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
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(erase) + "test unit::b ... "}));
  EXPECT_FALSE(out.pending_since());
  out << "ok\n";
  out.flush();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"ok\n"}));
}

// A flood of lines as the runner's loops see it, each flush when the Output
// says it is due: at most one write per interval, each ending with the
// footer, and every line once, in order.
TEST(Footer, AFloodOfLinesCostsAWritePerInterval) {
  const Writes writes;
  Output out(writes.fd(), false);
  Sign sign;
  const auto t0 = clock_type::now();
  out.keep_footer(&sign);
  std::string expected;
  constexpr std::size_t lines = 10'000;
  auto now = t0;
  for (std::size_t i = 0; i < lines; ++i) {
    now = t0 + std::chrono::microseconds(100 * i);
    const std::string line = "test unit::check_" + std::to_string(i) + " ... ok\n";
    out << line;
    expected += line;
    out.footer_changed();
    if (const auto at = due(out); at && *at <= now) out.flush(now);
  }
  const auto end = t0 + std::chrono::microseconds(100 * lines) + 100ms;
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
      EXPECT_TRUE(write.starts_with(erase)) << k;
      write.remove_prefix(erase.size());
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
  Output out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out.event_done();  // due at once: the first drawing
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"status"}));
  const std::string block((64 << 10) - 1, 'x');
  out << block << '\n';
  out.event_done();
  const std::vector<std::string> first = writes.taken();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].substr(0, erase.size() + 3), std::string(erase) + "xxx");
  EXPECT_EQ(first[0].size(), erase.size() + block.size() + 1 +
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
  Output out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out << "first\n";
  out.event_done();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"first\nstatus"}));
  std::this_thread::sleep_for(150ms);
  out << "second\n";
  out.event_done();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(erase) + "second\nstatus"}));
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
    Output out(terminal.fd(), false);
    Sign sign;
    out.keep_footer(&sign);
    out.flush();
    EXPECT_EQ(sign.asked, std::vector<std::size_t>{row.asked}) << row.columns;
    out.keep_footer(nullptr);
  }
  const Writes writes;  // not a terminal at all
  Output out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out.flush();
  EXPECT_EQ(sign.asked, std::vector<std::size_t>{79});
}

// Erased at once for another writer, drawn again when due; after a failed
// write nothing is pending, so no loop spins on it.
TEST(Footer, ErasedForOtherWritersAndSilentAfterAFailedWrite) {
  const Writes writes;
  Output out(writes.fd(), false);
  Sign sign;
  out.keep_footer(&sign);
  out.erase_footer();
  EXPECT_EQ(writes.taken(), std::vector<std::string>{});  // nothing shown yet
  const auto t0 = clock_type::now();
  out.flush(t0);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"status"}));
  out.erase_footer();
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{std::string(erase)}));
  EXPECT_EQ(due(out), t0 + 100ms);
  out.flush(t0 + 100ms);
  EXPECT_EQ(writes.taken(), (std::vector<std::string>{"status"}));

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    Output failing(full, false);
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

}  // namespace
