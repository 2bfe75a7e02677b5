// qor-check-front: checks and a main that probe the runner's edges as a
// program using it sees them: text the program left in its streams' buffers
// before the run, a check that ends the process while another one runs, a
// process that fails after its check passed, failure texts far beyond the
// output limit, and the runner called twice in one process.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "qor/check/check.hpp"
#include "qor/check/runner.hpp"

namespace {

// Waits until `flag` is set, for at most `patience`; whether it was.
bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!flag.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

std::atomic<bool> other_runs{false};
std::atomic<bool> never{false};

// Descriptors this process has open, /proc's listing of them aside.
std::size_t open_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count - 1;
}

}  // namespace

// Run together on two threads of one process: the first ends the process
// once the second is running, and the second runs until then.
namespace blame {

QOR_CHECK(exits_when_the_other_runs) {
  QOR_ASSERT(wait_for(other_runs, std::chrono::seconds(20)));
  std::exit(0);
}

QOR_CHECK(runs_until_the_other_exits) {
  other_runs = true;
  QOR_ASSERT(!wait_for(never, std::chrono::seconds(20)));
}

}  // namespace blame

namespace crash {

// Prints through C stdio, without a line feed, then aborts.
QOR_CHECK(prints_then_aborts) {
  std::printf("printed before the crash");
  std::abort();
}

}  // namespace crash

namespace ending {

QOR_CHECK(exits_with_0) { std::exit(0); }

QOR_CHECK(exits_with_3) { std::exit(3); }

// Passes, but leaves an exit handler that ends its process with status 3.
QOR_CHECK(passes_and_leaves_an_exit_handler) {
  std::atexit([] { std::_Exit(3); });
}

}  // namespace ending

// Leaves errno at EINTR, as an interrupted call of its own would, before
// each write through out().
namespace errno_left {

QOR_CHECK(at_eintr_before_printing) {
  for (const char* text : {"printed once\n", "and once more\n"}) {
    errno = EINTR;
    qor::check::out() << text << std::flush;
  }
}

}  // namespace errno_left

namespace flaky {

// Fails on its first try only; the file QOR_TRY_FILE names tells the
// tries apart (without it, it always fails).
QOR_CHECK(fails_once_then_passes) {
  const char* file = std::getenv("QOR_TRY_FILE");  // NOLINT(concurrency-mt-unsafe)
  if (file != nullptr) {
    if (std::FILE* seen = std::fopen(file, "r")) {
      std::fclose(seen);
      return;
    }
    if (std::FILE* mark = std::fopen(file, "w")) std::fclose(mark);
  }
  qor::check::out() << "the first try prints this\n";
  QOR_ASSERT(!"the first try fails");
}

}  // namespace flaky

// Passes when its standard input reads as empty.
namespace input {

QOR_CHECK(reads_nothing) {
  char byte = 0;
  QOR_ASSERT(::read(STDIN_FILENO, &byte, 1) == 0);
}

}  // namespace input

namespace long_line {

// Fails comparing a short value to one of a mebibyte.
QOR_CHECK(compares_to_a_mebibyte_value) {
  QOR_ASSERT_EQ(std::string("small"), std::string(1 << 20, 'x'));
}

// Fails with a message of one line of a mebibyte.
QOR_CHECK(throws_a_mebibyte_line) { throw std::runtime_error(std::string(1 << 20, 'x')); }

// Fails comparing a value of a mebibyte.
QOR_CHECK(compares_a_mebibyte_value) {
  QOR_ASSERT_EQ(std::string(1 << 20, 'x'), std::string("small"));
}

}  // namespace long_line

namespace plain {

QOR_CHECK(fails) { QOR_ASSERT(1 + 1 == 3); }

QOR_CHECK(passes) { qor::check::out() << "plain output\n"; }

QOR_CHECK(prints_to_standard_error) {
  std::cerr << "written to standard error\n";
  QOR_ASSERT(1 + 1 == 3);
}

// Passes, leaving text without a line feed in std::cout's buffer.
QOR_CHECK(prints_to_standard_output) { std::cout << "left in std::cout"; }

}  // namespace plain

// Passes when its process is the one a debugger traces.
namespace traced {

QOR_CHECK(runs_where_the_debugger_is) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("TracerPid:")) {
  }
  QOR_ASSERT(line.starts_with("TracerPid:"));
  QOR_ASSERT(line.find_first_not_of("0 \t", sizeof("TracerPid:") - 1) != std::string::npos);
}

}  // namespace traced

// Each runs until the file its variable names exists, for at most 20
// seconds, and fails if it did not: the first QOR_FIRST_FILE, the others
// QOR_SECOND_FILE.
namespace handshake {
namespace {

void wait_for_file(const char* variable) {
  const char* file = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
  QOR_ASSERT(file != nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(file, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QOR_ASSERT(::access(file, F_OK) == 0);
}

}  // namespace

QOR_CHECK(first) { wait_for_file("QOR_FIRST_FILE"); }

QOR_CHECK(second) { wait_for_file("QOR_SECOND_FILE"); }

QOR_CHECK(third) { wait_for_file("QOR_SECOND_FILE"); }

}  // namespace handshake

namespace {

constexpr std::array CHECKS{
    QOR_DESCRIBE(blame, exits_when_the_other_runs),
    QOR_DESCRIBE(blame, runs_until_the_other_exits),
    QOR_DESCRIBE(crash, prints_then_aborts),
    QOR_DESCRIBE(ending, exits_with_0),
    QOR_DESCRIBE(ending, exits_with_3),
    QOR_DESCRIBE(ending, passes_and_leaves_an_exit_handler),
    QOR_DESCRIBE(errno_left, at_eintr_before_printing),
    QOR_DESCRIBE(flaky, fails_once_then_passes),
    QOR_DESCRIBE(handshake, first),
    QOR_DESCRIBE(handshake, second),
    QOR_DESCRIBE(handshake, third),
    QOR_DESCRIBE(input, reads_nothing),
    QOR_DESCRIBE(long_line, compares_a_mebibyte_value),
    QOR_DESCRIBE(long_line, compares_to_a_mebibyte_value),
    QOR_DESCRIBE(long_line, throws_a_mebibyte_line),
    QOR_DESCRIBE(plain, fails),
    QOR_DESCRIBE(plain, passes),
    QOR_DESCRIBE(plain, prints_to_standard_error),
    QOR_DESCRIBE(plain, prints_to_standard_output),
    QOR_DESCRIBE(traced, runs_where_the_debugger_is),
};
static_assert(qor::check::is_sorted_unique(CHECKS), "the registry must be sorted by name");

}  // namespace

// QOR_COUT_BANNER: text written before the run through std::cout unsynced
// from C stdio, so that it waits in that stream's own buffer;
// QOR_STDIO_BANNER: the same through C stdio. QOR_UNTIE_CERR: std::cerr
// tied to no stream, so that writing to it flushes nothing else.
// QOR_RUN_TWICE: the run is made twice, and the descriptors open after each
// are told on standard error.
int main(int argc, char** argv) {
  // NOLINTBEGIN(concurrency-mt-unsafe): read before any thread
  if (std::getenv("QOR_UNTIE_CERR") != nullptr) std::cerr.tie(nullptr);
  if (const char* banner = std::getenv("QOR_COUT_BANNER")) {
    std::ios::sync_with_stdio(false);
    std::cout << banner;
  }
  if (const char* banner = std::getenv("QOR_STDIO_BANNER")) std::fputs(banner, stdout);
  if (std::getenv("QOR_RUN_TWICE") == nullptr) return qor::check::run(CHECKS, argc, argv);
  // NOLINTEND(concurrency-mt-unsafe)
  const int first = qor::check::run(CHECKS, argc, argv);
  const std::size_t after_first = open_descriptors();
  const int second = qor::check::run(CHECKS, argc, argv);
  const std::size_t after_second = open_descriptors();
  std::cerr << "descriptors open after the first run: " << after_first
            << ", after the second: " << after_second << '\n';
  return first == second ? second : 2;
}
