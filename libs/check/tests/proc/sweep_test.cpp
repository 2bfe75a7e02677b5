// Ending the children of a process: with a grace asked for, the running
// ones get SIGTERM and that long to end on it, a round's batch at a time,
// and those beyond the batch SIGKILL at once; without one, SIGKILL alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "sweep.hpp"

namespace {

using qor::check::detail::end_children;

// Where a child notes that SIGTERM reached it.
int notes_fd = -1;

extern "C" void note_and_exit(int) {
  (void)!::write(notes_fd, "t", 1);
  ::_exit(0);
}

// Starts `count` children that write a byte on `notes` when SIGTERM comes,
// then exit; returns once each handles it.
void start_children(std::size_t count, int notes) {
  std::array<int, 2> ready{};
  ASSERT_EQ(::pipe(ready.data()), 0);
  notes_fd = notes;
  for (std::size_t i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct sigaction action {};
      action.sa_handler = note_and_exit;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGTERM, &action, nullptr);
      (void)!::write(ready[1], "r", 1);
      for (;;)
        ::pause();
    }
  }
  ::close(ready[1]);
  std::array<char, 64> bytes{};
  for (std::size_t got = 0; got < count;) {
    const ssize_t now = ::read(ready[0], bytes.data(), std::min(bytes.size(), count - got));
    ASSERT_GT(now, 0);
    got += static_cast<std::size_t>(now);
  }
  ::close(ready[0]);
}

TEST(Sweep, SigtermOnlyWithAGraceAndForABatchAtMost) {
  struct Row {
    const char* what;
    std::chrono::milliseconds grace;
    std::size_t children;
    std::size_t warned;  // how many SIGTERM reached
  };
  // Long enough for every child to end on SIGTERM; the sweep goes on as
  // soon as they have.
  constexpr std::chrono::milliseconds AMPLE{60'000};
  const std::vector<Row> rows{
      {"no grace", std::chrono::milliseconds{0}, 64, 0},
      {"a grace", AMPLE, 8, 8},
      {"a grace, more than a batch", AMPLE, 65, 64},
  };
  for (const Row& row : rows) {
    std::array<int, 2> notes{};
    ASSERT_EQ(::pipe(notes.data()), 0);
    start_children(row.children, notes[1]);
    ::close(notes[1]);
    EXPECT_EQ(end_children(nullptr, row.grace), row.children) << row.what;
    std::string noted;
    std::array<char, 256> bytes{};
    for (ssize_t got = 0; (got = ::read(notes[0], bytes.data(), bytes.size())) > 0;)
      noted.append(bytes.data(), static_cast<std::size_t>(got));
    ::close(notes[0]);
    EXPECT_EQ(noted.size(), row.warned) << row.what;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << row.what << ": a child is left";
    EXPECT_EQ(errno, ECHILD) << row.what;
  }
}

}  // namespace
