// The fixture's checks, one namespace per way of ending: `basic` (safe on
// worker threads), `crash` (only under --isolation process), `parallel`
// (pass only when run at the same time), `slow`, and `status` (long enough
// in time and name for a terminal's status line to show it, and to cut it).
#include "fixture_checks.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace basic {

QOR_CHECK(expected_failure_fails) { QOR_ASSERT(false); }

QOR_CHECK(expected_failure_passes) {}

QOR_CHECK(fails_condition) { QOR_ASSERT(1 + 1 == 3); }

QOR_CHECK(fails_equal) {
  qor::check::out() << "before the comparison\n";
  QOR_ASSERT_EQ(std::uint32_t{1}, std::uint32_t{2});
}

QOR_CHECK(ignored) { QOR_ASSERT(false); }

QOR_CHECK(odd_output) {
  qor::check::out() << "quote \" backslash \\ bell \a invalid \xff markup <a>&amp; ]]> end";
  QOR_ASSERT_EQ(std::string_view("tab\there"), std::string_view("x"));
}

QOR_CHECK(passes) { qor::check::out() << "hello from passes\n"; }

QOR_CHECK(throws_non_standard) { throw 42; }

QOR_CHECK(throws_standard) { throw std::out_of_range("index 7 outside the buffer"); }

}  // namespace basic

namespace crash {

QOR_CHECK(aborts) { std::abort(); }

// Closes the output it was given and goes on working a while: it cannot
// report, but it is not taken for ended while it runs.
QOR_CHECK(closes_its_output) {
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

QOR_CHECK(exits) { std::exit(3); }

// Prints the words of a failure line itself before failing for real.
QOR_CHECK(imitates_its_failure_line) {
  qor::check::out()
      << "check 'crash::imitates_its_failure_line' failed at nowhere\nnot the message\n";
  QOR_ASSERT(1 + 1 == 3);
}

// C stdio output must survive the crash that follows it.
QOR_CHECK(prints_then_aborts) {
  std::printf("printed before the crash\n");
  std::abort();
}

QOR_CHECK(hangs) {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Leaves a process behind that holds the output pipe open.
QOR_CHECK(leaves_a_process) {
  if (::fork() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
}

QOR_CHECK(segfaults) {
  qor::check::out() << "about to crash\n";
  std::raise(SIGSEGV);
}

QOR_CHECK(terminates) { std::terminate(); }

QOR_CHECK(writes_to_fd1) {
  constexpr std::string_view TEXT = "straight to fd 1\n";
  QOR_ASSERT_EQ(::write(STDOUT_FILENO, TEXT.data(), TEXT.size()),
                static_cast<ssize_t>(TEXT.size()));
}

}  // namespace crash

namespace parallel {
namespace {

// Passes once both checks of the pair are running at the same time.
void meet() {
  static std::atomic<int> arrived{0};
  ++arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QOR_ASSERT(arrived.load() >= 2);
}

}  // namespace

QOR_CHECK(meets_b) { meet(); }

QOR_CHECK(meets_a) { meet(); }

}  // namespace parallel

namespace slow {

QOR_CHECK(sleeps_two_seconds) { std::this_thread::sleep_for(std::chrono::seconds(2)); }

}  // namespace slow

namespace status {

// Long enough for the line to be drawn while it runs (at most 100 ms after
// its start), with room for a busy machine to be late.
QOR_CHECK(sleeps_a_moment_under_a_name_too_long_for_a_narrow_terminal) {
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

}  // namespace status

namespace fixture {
namespace {

constexpr std::array CHECKS{
    qor::check::expected_failure(QOR_DESCRIBE(basic, expected_failure_fails)),
    qor::check::expected_failure(QOR_DESCRIBE(basic, expected_failure_passes)),
    QOR_DESCRIBE(basic, fails_condition),
    QOR_DESCRIBE(basic, fails_equal),
    qor::check::ignored(QOR_DESCRIBE(basic, ignored), "needs a device"),
    QOR_DESCRIBE(basic, odd_output),
    QOR_DESCRIBE(basic, passes),
    QOR_DESCRIBE(basic, throws_non_standard),
    QOR_DESCRIBE(basic, throws_standard),
    QOR_DESCRIBE(crash, aborts),
    QOR_DESCRIBE(crash, closes_its_output),
    QOR_DESCRIBE(crash, exits),
    QOR_DESCRIBE(crash, hangs),
    QOR_DESCRIBE(crash, imitates_its_failure_line),
    QOR_DESCRIBE(crash, leaves_a_process),
    QOR_DESCRIBE(crash, prints_then_aborts),
    QOR_DESCRIBE(crash, segfaults),
    QOR_DESCRIBE(crash, terminates),
    QOR_DESCRIBE(crash, writes_to_fd1),
    QOR_DESCRIBE(parallel, meets_a),
    QOR_DESCRIBE(parallel, meets_b),
    QOR_DESCRIBE(slow, sleeps_two_seconds),
    QOR_DESCRIBE(status, sleeps_a_moment_under_a_name_too_long_for_a_narrow_terminal),
};
static_assert(qor::check::is_sorted_unique(CHECKS), "the registry must be sorted by name");

}  // namespace

std::span<const qor::check::Descriptor> registry() { return CHECKS; }

}  // namespace fixture
