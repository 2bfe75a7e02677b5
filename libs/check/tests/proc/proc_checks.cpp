// qor-check-proc: checks that lean on the runner's process machinery where
// it is easiest to get wrong: a crash or an exit the worker process must
// blame on the right check at once, a check that takes every descriptor, a
// zombie or a descriptor a check's process inherits, a process that ends
// without handing a verdict over after one that did. Each one does one
// thing; the tests drive them as a process.
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/runner.hpp"

namespace {

const char* variable(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads write
}

// Adds a line to the file QOR_RUNS_FILE names, so that a test counts how
// often a check ran; nothing without the variable.
void count_a_run() {
  const char* path = variable("QOR_RUNS_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  QOR_ASSERT(fd >= 0);
  constexpr std::string_view LINE = "ran\n";
  QOR_ASSERT(::write(fd, LINE.data(), LINE.size()) == static_cast<ssize_t>(LINE.size()));
  ::close(fd);
}

void make_file(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  QOR_ASSERT(fd >= 0);
  ::close(fd);
}

// Makes the file QOR_MARK_FILE names, when it is given, then waits until
// the file QOR_RELEASE_FILE names exists, a minute at most.
void wait_for_release() {
  if (const char* mark = variable("QOR_MARK_FILE")) make_file(mark);
  const char* path = variable("QOR_RELEASE_FILE");
  QOR_ASSERT(path != nullptr);
  for (int tenths = 0; ::access(path, F_OK) != 0; ++tenths) {
    QOR_ASSERT(tenths < 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

namespace counted {

// Each counts its run, then ends the process its own way.
QOR_CHECK(aborts) {
  count_a_run();
  std::abort();
}

// Aborts once the check QOR_MARK_FILE names has marked that it runs, so
// that it is running beside this one.
QOR_CHECK(aborts_beside_another) {
  const char* mark = variable("QOR_MARK_FILE");
  QOR_ASSERT(mark != nullptr);
  for (int tenths = 0; ::access(mark, F_OK) != 0; ++tenths) {
    QOR_ASSERT(tenths < 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  count_a_run();
  std::abort();
}

QOR_CHECK(exits) {
  count_a_run();
  std::exit(3);
}

// Leaves a child that holds every descriptor of its process, named as
// QOR_LEFTOVER_NAME says (at most 15 characters) for the tests to look for,
// then ends the process at once, leaving no note of why.
QOR_CHECK(leaves_a_process_and_quits) {
  const pid_t child = ::fork();
  QOR_ASSERT(child >= 0);
  if (child == 0) {
    const char* name = variable("QOR_LEFTOVER_NAME");
    ::prctl(PR_SET_NAME, name != nullptr ? name : "qor-leftover");
    // Longer than a test waits for a run.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::_Exit(0);
  }
  ::_exit(0);
}

// The first time it runs (while the file QOR_QUIT_FILE names does not
// exist): once the check beside it has made the file QOR_MARK_FILE names,
// makes that file and ends the process at once, leaving no note of why.
// The next time, it makes the file QOR_RELEASE_FILE names and passes.
QOR_CHECK(quits_beside_another_once) {
  const char* quit = variable("QOR_QUIT_FILE");
  const char* mark = variable("QOR_MARK_FILE");
  const char* release = variable("QOR_RELEASE_FILE");
  QOR_ASSERT(quit != nullptr && mark != nullptr && release != nullptr);
  if (::access(quit, F_OK) == 0) {
    make_file(release);
    return;
  }
  for (int tenths = 0; ::access(mark, F_OK) != 0; ++tenths) {
    QOR_ASSERT(tenths < 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  make_file(quit);
  ::_exit(0);
}

}  // namespace counted

namespace descriptors {

// Closes its standard input and every descriptor from 3 on: the runner's
// pipes, found again, take the lowest numbers.
QOR_CHECK(closes_all_but_its_output) {
  ::close(STDIN_FILENO);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
}

// Lowers its descriptor limit to the lowest free descriptor, so that no
// descriptor can be opened any more, and leaves it there.
QOR_CHECK(leaves_none_free) {
  const int lowest = ::dup(STDIN_FILENO);
  QOR_ASSERT(lowest >= 0);
  ::close(lowest);
  rlimit limit{};
  QOR_ASSERT(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
  limit.rlim_cur = static_cast<rlim_t>(lowest);
  QOR_ASSERT(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
  QOR_ASSERT(::dup(STDIN_FILENO) < 0);
}

// Under process isolation: every descriptor beyond the standard ones is one
// the runner was started with and would pass on to a program it started;
// none of the runner's own (all close-on-exec) is open here.
QOR_CHECK(holds_only_inherited_ones) {
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) QOR_ASSERT_EQ(flags & FD_CLOEXEC, 0);
  }
}

// Writes a line to the descriptor QOR_INHERITED_FD names, which the runner
// was started with.
QOR_CHECK(writes_to_an_inherited_one) {
  const char* number = variable("QOR_INHERITED_FD");
  QOR_ASSERT(number != nullptr);
  constexpr std::string_view LINE = "written by the check\n";
  QOR_ASSERT(::write(std::atoi(number), LINE.data(), LINE.size()) ==
             static_cast<ssize_t>(LINE.size()));
}

}  // namespace descriptors

namespace keeper {

// Under process isolation: ends the keeper that started its process.
QOR_CHECK(kills_its_parent) {
  ::kill(::getppid(), SIGKILL);
  for (;;)
    ::pause();
}

namespace {

// The parent of process `pid`, from /proc/<pid>/stat; 0 when it has none
// or is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(") ");
  if (close == std::string::npos || close + 4 >= line.size()) return 0;
  return static_cast<pid_t>(std::stol(line.substr(close + 4)));
}

}  // namespace

// Under process isolation, on one worker: sends SIGTERM to the keeper
// starter, the one child of the report's process that is not this check's
// keeper, as something outside the run might, and waits until it is gone.
// The starter ends alone; the keeper, and so this check, go on.
QOR_CHECK(ends_the_keeper_starter) {
  const pid_t keeper = ::getppid();
  const pid_t report = parent_of(keeper);
  QOR_ASSERT(report > 1);
  std::vector<pid_t> others;
  std::ifstream children("/proc/" + std::to_string(report) + "/task/" + std::to_string(report) +
                         "/children");
  for (pid_t child = 0; children >> child;) {
    if (child != keeper) others.push_back(child);
  }
  QOR_ASSERT_EQ(others.size(), std::size_t{1});
  const pid_t starter = others.front();
  QOR_ASSERT(::kill(starter, SIGTERM) == 0);
  // Gone once the report's process reaps it, or a zombie until then.
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(starter) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || parent_of(starter) != report) break;
    if (const auto close = line.rfind(") "); close != std::string::npos && line[close + 2] == 'Z')
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace keeper

namespace leftovers {
namespace {

// Leaves a child in a session of its own that lives as `life` says, and
// returns once the child wrote a byte on the descriptor `life` is given.
void leave_one(void (*life)(int ready)) {
  std::array<int, 2> ready{};
  QOR_ASSERT(::pipe(ready.data()) == 0);
  const pid_t child = ::fork();
  QOR_ASSERT(child >= 0);
  if (child == 0) {
    ::setsid();
    life(ready[1]);
    ::_exit(0);
  }
  char byte = 0;
  QOR_ASSERT(::read(ready[0], &byte, 1) == 1);
}

}  // namespace

// Leaves a process in a session of its own that, ended by SIGTERM, writes
// a last line on the check's output before it goes.
QOR_CHECK(leaves_one_that_writes_when_ended) {
  leave_one([](int ready) {
    std::signal(SIGTERM, [](int) {
      constexpr std::string_view LINE = "written when ended\n";
      (void)!::write(STDOUT_FILENO, LINE.data(), LINE.size());
      ::_exit(0);
    });
    (void)!::write(ready, "r", 1);
    for (;;)
      ::pause();
  });
}

// Leaves a process in a session of its own that writes a line on the
// check's output every millisecond and ignores SIGTERM, so that it writes
// until the SIGKILL that ends it.
QOR_CHECK(leaves_one_that_keeps_writing) {
  leave_one([](int ready) {
    std::signal(SIGTERM, SIG_IGN);
    constexpr std::string_view LINE = "written by the leftover\n";
    for (bool told = false;; told = true) {
      (void)!::write(STDOUT_FILENO, LINE.data(), LINE.size());
      if (!told) (void)!::write(ready, "r", 1);
      ::usleep(1000);
    }
  });
}

// Leaves a child in its own process group, named as QOR_LEFTOVER_NAME says
// (at most 15 characters) for the tests to look for, then waits as
// patience::waits_for_a_file does: a check that is still running when its
// runner is ended.
QOR_CHECK(leaves_one_in_its_group_and_waits) {
  std::array<int, 2> ready{};
  QOR_ASSERT(::pipe(ready.data()) == 0);
  const pid_t child = ::fork();
  QOR_ASSERT(child >= 0);
  if (child == 0) {
    const char* name = variable("QOR_LEFTOVER_NAME");
    ::prctl(PR_SET_NAME, name != nullptr ? name : "qor-leftover");
    (void)!::write(ready[1], "r", 1);
    // Longer than a test waits for a run.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::_Exit(0);
  }
  char byte = 0;
  ssize_t got = 0;
  while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  QOR_ASSERT(got == 1);
  wait_for_release();
}

// Leaves a child that has ended but was never waited for.
QOR_CHECK(leaves_a_zombie) {
  const pid_t child = ::fork();
  QOR_ASSERT(child >= 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // Until it has ended, without reaping it.
  QOR_ASSERT(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0);
}

}  // namespace leftovers

namespace output {

// Waits as patience::waits_for_a_file does, then prints more than a pipe
// holds and fails: its report is written after its process has ended.
QOR_CHECK(waits_then_prints_a_lot_and_fails) {
  wait_for_release();
  qor::check::out() << std::string(std::size_t{256} << 10, 'x') << '\n';
  QOR_ASSERT(1 + 1 == 3);
}

// Prints a number and a character, as a stream writes them one at a time,
// then fails.
QOR_CHECK(prints_a_number_and_fails) {
  qor::check::out() << 1234 << '!' << '\n';
  QOR_ASSERT(1 + 1 == 3);
}

}  // namespace output

namespace patience {

// Marks that it runs by making the file QOR_MARK_FILE names, then runs a
// little while: the second time, it passes at once.
QOR_CHECK(marks_that_it_runs) {
  const char* mark = variable("QOR_MARK_FILE");
  QOR_ASSERT(mark != nullptr);
  if (::access(mark, F_OK) == 0) return;
  make_file(mark);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Marks that it runs and waits for its release, as wait_for_release() does.
QOR_CHECK(waits_for_a_file) { wait_for_release(); }

}  // namespace patience

namespace processors {

// The processors a process or thread may run on, as /proc lists them
// ("0-14"), from its status file.
std::string allowed(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Cpus_allowed_list:"))
      return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "?";
}

// Those of each thread of this process, its first thread's first, then the
// others' in no order.
std::vector<std::string> allowed_on_each_thread() {
  std::vector<std::string> lists{allowed("/proc/self/status")};
  const std::string self = std::to_string(::getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() != self) lists.push_back(allowed(task.path() / "status"));
  }
  return lists;
}

// Every thread of its process, the runner's own among them, may run where
// the runner was started to (QOR_RUN_CPUS, as /proc lists it) once the run
// has gone on for a moment: looked at until then, a minute at most. But for
// QOR_OTHER_THREADS threads (a sanitizer's runtime's) that may keep to one.
QOR_CHECK(are_the_runs_on_every_thread) {
  const char* run = variable("QOR_RUN_CPUS");
  const char* others = variable("QOR_OTHER_THREADS");
  QOR_ASSERT(run != nullptr);
  const auto allowed = static_cast<std::ptrdiff_t>(others != nullptr ? std::atoi(others) : 0);
  std::vector<std::string> lists;
  for (int tenths = 0; tenths < 600; ++tenths) {
    lists = allowed_on_each_thread();
    if (lists.front() == run && std::ranges::count_if(lists, [&](const std::string& list) {
                                  return list != run;
                                }) <= allowed)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string seen;
  for (const std::string& list : lists)
    seen += list + ";";
  QOR_ASSERT_EQ(seen, std::string(run) + ";");
}

// Isolated: this check's process may run where the runner was started to
// (QOR_RUN_CPUS), while its keeper keeps to the one processor of the worker
// thread it serves, when the run has several.
QOR_CHECK(are_the_runs_here_and_one_in_the_keeper) {
  const char* run = variable("QOR_RUN_CPUS");
  QOR_ASSERT(run != nullptr);
  QOR_ASSERT_EQ(allowed("/proc/self/status"), std::string(run));
  const std::string keeper = allowed("/proc/" + std::to_string(::getppid()) + "/status");
  // One number, where a set lists a range or several.
  QOR_ASSERT_EQ(keeper, keeper.substr(0, keeper.find_first_not_of("0123456789")));
}

}  // namespace processors

namespace signals {

// The runner's signals are handled here as when the runner started: ignored
// when QOR_IGNORED_SIGNAL names them (by number), by default otherwise.
QOR_CHECK(are_as_the_runner_found_them) {
  const char* ignored = variable("QOR_IGNORED_SIGNAL");
  const int ignored_signal = ignored != nullptr ? std::atoi(ignored) : 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction now {};
    QOR_ASSERT(::sigaction(signal, nullptr, &now) == 0);
    const bool is_ignored = now.sa_handler == SIG_IGN;
    const bool is_default = now.sa_handler == SIG_DFL;
    QOR_ASSERT_EQ(signal == ignored_signal ? is_ignored : is_default, true);
  }
}

// Under process isolation: leaves the process group its keeper made for it
// for its keeper's own, ignores SIGTERM and the end of its parent, takes the
// name QOR_LEFTOVER_NAME gives (at most 15 characters) for the tests to look
// for, then waits as patience::waits_for_a_file does.
QOR_CHECK(ignores_sigterm_out_of_its_group) {
  QOR_ASSERT(::setpgid(0, ::getpgid(::getppid())) == 0);
  std::signal(SIGTERM, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, 0);
  const char* name = variable("QOR_LEFTOVER_NAME");
  ::prctl(PR_SET_NAME, name != nullptr ? name : "qor-leftover");
  wait_for_release();
}

// No signal is blocked here, whatever the program blocked before the run.
QOR_CHECK(none_is_blocked) {
  sigset_t blocked{};
  QOR_ASSERT(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0);
  for (int signal = 1; signal < NSIG; ++signal)
    QOR_ASSERT_EQ(sigismember(&blocked, signal), 0);
}

}  // namespace signals

namespace timeout {

// Under process isolation: leaves the process group its keeper made for it
// for its keeper's own, then hangs.
QOR_CHECK(leaves_its_group_and_hangs) {
  QOR_ASSERT(::setpgid(0, ::getpgid(::getppid())) == 0);
  for (;;)
    ::pause();
}

}  // namespace timeout

namespace verdict {

// On one keeper, in this order: a check that hands a verdict over, then
// one whose process ends well before it can.
QOR_CHECK(passes_first) {}

QOR_CHECK(then_ends_without_one) { ::_exit(0); }

}  // namespace verdict

namespace {

constexpr std::array CHECKS{
    QOR_DESCRIBE(counted, aborts),
    QOR_DESCRIBE(counted, aborts_beside_another),
    QOR_DESCRIBE(counted, exits),
    QOR_DESCRIBE(counted, leaves_a_process_and_quits),
    QOR_DESCRIBE(counted, quits_beside_another_once),
    QOR_DESCRIBE(descriptors, closes_all_but_its_output),
    QOR_DESCRIBE(descriptors, holds_only_inherited_ones),
    QOR_DESCRIBE(descriptors, leaves_none_free),
    QOR_DESCRIBE(descriptors, writes_to_an_inherited_one),
    QOR_DESCRIBE(keeper, ends_the_keeper_starter),
    QOR_DESCRIBE(keeper, kills_its_parent),
    QOR_DESCRIBE(leftovers, leaves_a_zombie),
    QOR_DESCRIBE(leftovers, leaves_one_in_its_group_and_waits),
    QOR_DESCRIBE(leftovers, leaves_one_that_keeps_writing),
    QOR_DESCRIBE(leftovers, leaves_one_that_writes_when_ended),
    QOR_DESCRIBE(output, prints_a_number_and_fails),
    QOR_DESCRIBE(output, waits_then_prints_a_lot_and_fails),
    QOR_DESCRIBE(patience, marks_that_it_runs),
    QOR_DESCRIBE(patience, waits_for_a_file),
    QOR_DESCRIBE(processors, are_the_runs_here_and_one_in_the_keeper),
    QOR_DESCRIBE(processors, are_the_runs_on_every_thread),
    QOR_DESCRIBE(signals, are_as_the_runner_found_them),
    QOR_DESCRIBE(signals, ignores_sigterm_out_of_its_group),
    QOR_DESCRIBE(signals, none_is_blocked),
    // The same, to run after the checks above on one keeper.
    qor::check::describe("then::holds_only_inherited_descriptors",
                         &descriptors::holds_only_inherited_ones,
                         descriptors::holds_only_inherited_ones_location),
    qor::check::describe("then::prints_a_number_and_fails", &output::prints_a_number_and_fails,
                         output::prints_a_number_and_fails_location),
    QOR_DESCRIBE(timeout, leaves_its_group_and_hangs),
    QOR_DESCRIBE(verdict, passes_first),
    QOR_DESCRIBE(verdict, then_ends_without_one),
};
static_assert(qor::check::is_sorted_unique(CHECKS), "the registry must be sorted by name");

}  // namespace

namespace {

// A handler of the program's own for SIGABRT, installed before the run
// starts when QOR_PREVIOUS_HANDLER says how ("plain" or "siginfo"): it
// writes its kind to the file QOR_PREVIOUS_HANDLER_FILE names (and, for
// "siginfo", whether it was handed the signal's details), then dies by the
// signal as if it had not been caught.
int handler_file = -1;

void note_and_die(int signal, std::string_view kind) {
  (void)!::write(handler_file, kind.data(), kind.size());
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void install_previous_handler() {
  const char* kind = variable("QOR_PREVIOUS_HANDLER");
  const char* file = variable("QOR_PREVIOUS_HANDLER_FILE");
  if (kind == nullptr || file == nullptr) return;
  // Not closed on exec: a check's own process keeps it as a program would.
  handler_file = ::open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (std::string_view(kind) == "siginfo") {
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
      const bool details = info != nullptr && context != nullptr && info->si_signo == signal &&
                           info->si_pid == ::getpid();
      note_and_die(signal, details ? "siginfo\n" : "siginfo without the signal's details\n");
    };
  } else {
    action.sa_handler = [](int signal) { note_and_die(signal, "plain\n"); };
  }
  ::sigaction(SIGABRT, &action, nullptr);
}

// Says a line before the run starts, left in a buffer, when QOR_BEFORE_RUN
// says where: "stdio" (printf) or "apart", where std::cout keeps a buffer
// apart from stdio's and each gets a line.
void say_before_the_run() {
  const char* where = variable("QOR_BEFORE_RUN");
  if (where == nullptr) return;
  if (std::string_view(where) == "apart") {
    std::ios::sync_with_stdio(false);
    std::cout << "said before the run\n";
  }
  std::printf("said before the run\n");
}

// Blocks the signal QOR_BLOCK_SIGNAL names (by number) before the run.
void block_before_the_run() {
  const char* number = variable("QOR_BLOCK_SIGNAL");
  if (number == nullptr) return;
  sigset_t one{};
  sigemptyset(&one);
  sigaddset(&one, std::atoi(number));
  ::sigprocmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  install_previous_handler();
  block_before_the_run();
  say_before_the_run();
  return qor::check::run(CHECKS, argc, argv);
}
