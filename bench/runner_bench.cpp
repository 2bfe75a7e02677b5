// qor::check's runner against GoogleTest and CTest, as whole processes: the
// fixtures are generated registries of trivial checks and the same checks as
// GoogleTest TESTs (see runner_bench_gen.cpp). Every command runs once to
// warm up, its report read to make sure every check ran and passed; then all
// of them run round-robin, in a rotated order each round (the quick ones
// several times a round), with their output to /dev/null. The table gives
// the ratios of the median wall times (and of the peak resident sizes)
// against the baselines of the same run.
//
// The runner's default mode runs the checks in a worker process; the rows
// of trivial checks measure it, beside the same run in the report's own
// process (`--force-run-in-process`) for comparison. Process isolation's
// baseline is a fork of the same executable whose child ends as a check's
// process must, through std::exit: the 1 000-check fixture run with
// RUNNER_BENCH_FORKS=N and RUNNER_BENCH_FORK_END=exit forks N times (fork,
// std::exit, waitpid) and leaves, and the cost of one fork is the difference
// from N = 0 over N; a bare fork (its child ends with _exit) is shown beside
// it. GoogleTest's fork-style ("fast") death tests, 1 000 TESTs of one
// EXPECT_EXIT each, are the other baseline of isolation.
//
// The default mode's own rows: 10 000 checks that each print a line through
// std::cout against the same line through out(); 2 000 checks that sleep
// 300 ms asking for 1 000 threads under an address-space limit, against the
// same on as many threads as that run's note says it started (a probe of a
// bare process's threads under the limit beside it); and the start-up of a
// run of 3 checks with no arguments, as the self-check runs, against a
// GoogleTest executable of 3 tests, in wall time, processor time and page
// faults (wait4: the process and the descendants it reaped).
//   runner_bench [--rounds N] [--isolation | --start-up]
// --isolation measures process isolation alone, needing only the fixtures
// of 1 000 checks and the death tests; --start-up the start-up alone, away
// from the commands that load every core, beside which a run of 2 ms
// scatters.
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pool.hpp"

extern char** environ;

namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view FIXTURES = RUNNER_BENCH_DIR;
// A run that takes longer than this is stuck: the benchmark stops.
constexpr int RUN_LIMIT_MS = 600'000;
// A command quicker than this in its warm-up runs more than once a round,
// up to MAX_RUNS times, so that the medians of quick commands rest on more
// samples than the rounds.
constexpr double ROUND_SHARE_S = 0.1;
constexpr std::size_t MAX_RUNS = 8;
// The bare forks of the fork baseline's run, and how it is asked for (see
// runner_bench_gen.cpp).
constexpr int FORKS = 1000;
constexpr std::string_view FORKS_VARIABLE = "RUNNER_BENCH_FORKS=";
// The run short of address space: 2 000 checks that sleep 300 ms asking for
// 1 000 threads under `ulimit -v 2000000`, against the same on as many
// threads as that run says it started. Seconds a run: they run in a few
// rounds only.
constexpr std::size_t STARVED_KIB = 2'000'000;
constexpr std::size_t STARVED_THREADS = 1000;
constexpr std::size_t FEW_ROUNDS = 3;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a file descriptor, if it holds one, at the end of its scope; never
// copied.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

struct Finished {
  double seconds = 0;
  long max_rss_kib = 0;
  // User and system time of the process and of the descendants it reaped.
  double cpu_seconds = 0;
  // Page faults, minor and major, of the same.
  long faults = 0;
  // Whether standard output, when it was read, held the text looked for.
  bool found = false;
  // The start of standard error, when it was read.
  std::string error_text{};
};

// One measured command, what it adds to the environment and what its report
// says when every check ran and passed.
struct Command {
  std::string name;
  std::vector<std::string> env;
  std::vector<std::string> argv;
  std::string success;
  std::vector<double> seconds{};
  std::vector<double> rss_kib{};
  std::vector<double> cpu_seconds{};
  std::vector<double> faults{};
  std::size_t runs = 1;    // in a round
  bool isolation = false;  // among those --isolation measures
  bool start_up = false;   // among those --start-up measures
  // The limit of its address space, in KiB (as `ulimit -v` takes it), set in
  // its process before it starts; 0: none.
  std::size_t address_space_kib = 0;
  // A command of seconds a run: it runs in FEW_ROUNDS of the rounds only.
  bool slow = false;
};

// Starts `args` with standard input on /dev/null and standard output and
// error on `out` and `err`, or on /dev/null where those are -1.
pid_t spawn(char* const* args, char* const* envp, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [fd, to] : {std::pair{1, out}, std::pair{2, err}}) {
    if (to >= 0) {
      posix_spawn_file_actions_adddup2(&actions, to, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail_errno(std::string("cannot start ") + args[0]);
  }
  return pid;
}

// The same in a process whose address space is limited to `kib` KiB first:
// a fork, as a shell's `ulimit -v` and exec are (posix_spawn sets no
// limit). Only calls a forked child may make come between the fork and the
// exec.
pid_t spawn_limited(char* const* args, char* const* envp, int out, int err, std::size_t kib) {
  const rlimit limit{.rlim_cur = kib * 1024, .rlim_max = kib * 1024};
  const pid_t pid = ::fork();
  if (pid < 0) fail_errno("fork");
  if (pid > 0) return pid;
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  if (::setrlimit(RLIMIT_AS, &limit) != 0 || null_in < 0 || null_out < 0 ||
      ::dup2(null_in, 0) < 0 || ::dup2(out >= 0 ? out : null_out, 1) < 0 ||
      ::dup2(err >= 0 ? err : null_out, 2) < 0)
    ::_exit(126);
  ::execve(args[0], args, envp);
  ::_exit(127);
}

// Runs `command` to its end with standard input on /dev/null and standard
// output and error on /dev/null, or, with `read` (its warm-up), on pipes read
// to their ends: its output for its `success` text, the first MiB of its
// standard error kept. Its environment is this process's, but for the
// fixtures' RUNNER_BENCH_FORKS, with its `env` added. The time is the wall
// time from before the spawn to the reaping of the process; the peak resident
// size, processor time and page faults are the child's and its reaped
// descendants' (wait4). Anything but exit status 0 is an error.
Finished run(const Command& command, bool read) {
  const std::vector<std::string>& argv = command.argv;
  const std::string_view expect = read ? std::string_view(command.success) : std::string_view();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(FORKS_VARIABLE)) envp.push_back(*e);
  }
  for (const std::string& e : command.env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::array<int, 2> out_fds{-1, -1};
  std::array<int, 2> err_fds{-1, -1};
  if (read && (::pipe2(out_fds.data(), O_CLOEXEC) != 0 || ::pipe2(err_fds.data(), O_CLOEXEC) != 0))
    fail_errno("pipe2");
  const Closer out_read{out_fds[0]};
  Closer out_write{out_fds[1]};
  const Closer err_read{err_fds[0]};
  Closer err_write{err_fds[1]};

  const clock::time_point start = clock::now();
  const pid_t pid = command.address_space_kib == 0
                        ? spawn(args.data(), envp.data(), out_write.fd, err_write.fd)
                        : spawn_limited(args.data(), envp.data(), out_write.fd, err_write.fd,
                                        command.address_space_kib);
  // Only the child writes on them.
  if (read) {
    ::close(std::exchange(out_write.fd, -1));
    ::close(std::exchange(err_write.fd, -1));
  }
  // The system call itself: this C library's <sys/pidfd.h> lacks C linkage.
  const Closer pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd < 0) fail_errno("pidfd_open");

  Finished done;
  bool exited = false;
  std::array<bool, 2> open{read, read};
  // The end of what was read so far, enough to hold `expect`; reports of a
  // hundred thousand checks are not kept.
  std::string window;
  constexpr std::size_t ERROR_KEPT = std::size_t{1} << 20;
  std::array<char, 65536> buffer{};
  while (!exited || open[0] || open[1]) {
    std::array<pollfd, 3> fds{{{pidfd.fd, POLLIN, 0},
                               {open[0] ? out_read.fd : -1, POLLIN, 0},
                               {open[1] ? err_read.fd : -1, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), RUN_LIMIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error(argv[0] + " ran for more than " +
                               std::to_string(RUN_LIMIT_MS / 1000) + " s; killed it");
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!open[i] || fds[i + 1].revents == 0) continue;
      const ssize_t n = ::read(fds[i + 1].fd, buffer.data(), buffer.size());
      if (n < 0 && errno != EINTR) fail_errno("read");
      if (n == 0) open[i] = false;
      if (n <= 0) continue;
      const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
      if (i == 1) {
        done.error_text +=
            text.substr(0, ERROR_KEPT - std::min(ERROR_KEPT, done.error_text.size()));
        continue;
      }
      window += text;
      done.found = done.found || window.find(expect) != std::string::npos;
      window.erase(0, window.size() - std::min(window.size(), expect.size()));
    }
    exited = exited || fds[0].revents != 0;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail_errno("wait4");
  done.seconds = std::chrono::duration<double>(clock::now() - start).count();
  done.max_rss_kib = usage.ru_maxrss;
  const auto time_of = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  done.cpu_seconds = time_of(usage.ru_utime) + time_of(usage.ru_stime);
  done.faults = usage.ru_minflt + usage.ru_majflt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream why;
    why << argv[0] << " ended with "
        << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
    if (!done.error_text.empty()) why << "; its standard error:\n" << done.error_text;
    throw std::runtime_error(why.str());
  }
  return done;
}

// Not a number for a command the run did not measure.
double median(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

std::string seconds(double s) { return s < 1 ? fixed(s * 1000, 1) + " ms" : fixed(s, 3) + " s"; }

std::string micro(double s) { return fixed(s * 1e6, 1) + " µs"; }

// `argv` as a shell would take it, after `env`: words of safe characters
// as they are, others in single quotes.
std::string shell_line(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
  std::string line;
  for (const std::vector<std::string>* words : {&env, &argv}) {
    for (const std::string& w : *words) {
      if (!line.empty()) line += ' ';
      if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-./=+:,") == std::string::npos) {
        line += w;
        continue;
      }
      line += '\'';
      for (const char c : w)
        line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += '\'';
    }
  }
  return line;
}

std::string load_average() {
  std::array<double, 3> load{};
  if (::getloadavg(load.data(), 3) != 3) return "unknown";
  return fixed(load[0], 2) + " " + fixed(load[1], 2) + " " + fixed(load[2], 2);
}

std::size_t cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) fail_errno("sched_getaffinity");
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::string fixture(std::string_view name) {
  return std::string(FIXTURES) + "/" + std::string(name);
}

std::string qor_ok(std::size_t n) {
  return "test result: ok. " + std::to_string(n) + " passed; 0 failed; 0 ignored; 0 measured; " +
         "0 filtered out";
}

// How many threads a process whose address space is limited to `kib` KiB
// can start beside its first, each with the default stack as the runner's
// have: counted in a child of this (small, single-threaded) process, whose
// threads wait until it leaves.
std::size_t threads_within(std::size_t kib) {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  const Closer read_end{ends[0]};
  Closer write_end{ends[1]};
  const rlimit limit{.rlim_cur = kib * 1024, .rlim_max = kib * 1024};
  const pid_t pid = ::fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    std::size_t started = 0;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(1);
    for (pthread_t thread{}; started < 100'000; ++started) {
      if (::pthread_create(
              &thread, nullptr,
              [](void*) -> void* {
                for (;;)
                  ::pause();
              },
              nullptr) != 0)
        break;
    }
    ::_exit(::write(write_end.fd, &started, sizeof started) == sizeof started ? 0 : 1);
  }
  ::close(std::exchange(write_end.fd, -1));
  std::size_t started = 0;
  const ssize_t got = ::read(read_end.fd, &started, sizeof started);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof started || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the probe of threads under a limit of " + std::to_string(kib) +
                             " KiB failed");
  return started;
}

// The quickest of many writes of one byte to a pipe, and of many starts of a
// process (the cheapest kind: it shares this one's memory and exits at
// once), each timed as the runner times a check; the runner takes a check
// quicker than its bounds for one that did neither.
std::chrono::nanoseconds quickest_write() {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) fail_errno("pipe2");
  const Closer read_end{ends[0]};
  const Closer write_end{ends[1]};
  auto quickest = std::chrono::nanoseconds::max();
  char byte = 'x';
  for (int i = 0; i < 100'000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (::write(write_end.fd, &byte, 1) != 1) fail_errno("write");
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    if (::read(read_end.fd, &byte, 1) != 1) fail_errno("read");
  }
  return quickest;
}

std::chrono::nanoseconds quickest_process_start() {
  static std::array<char, 65536> stack{};
  auto quickest = std::chrono::nanoseconds::max();
  for (int i = 0; i < 2'000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid =
        ::clone([](void*) { return 0; }, stack.data() + stack.size(), CLONE_VM | SIGCHLD, nullptr);
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    if (pid < 0) fail_errno("clone");
    ::waitpid(pid, nullptr, 0);
  }
  return quickest;
}

// The worker threads a run of `asked` says it started in `error_text`, its
// standard error ("note: started N of M worker threads (...)"), or `asked`
// when it says nothing of it.
std::size_t threads_started(std::string_view error_text, std::size_t asked) {
  constexpr std::string_view BEFORE = "note: started ";
  const std::string after = " of " + std::to_string(asked) + " worker threads";
  const std::size_t at = error_text.find(BEFORE);
  if (at == std::string_view::npos) return asked;
  const std::string_view rest = error_text.substr(at + BEFORE.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || !rest.substr(digits).starts_with(after))
    throw std::runtime_error("unexpected note: " + std::string(rest.substr(0, rest.find('\n'))));
  return std::stoul(std::string(rest.substr(0, digits)));
}

int usage(std::ostream& os, int status) {
  os << "usage: runner_bench [--rounds N] [--isolation | --start-up]\n"
        "  Runs the runner's fixtures and their GoogleTest and CTest baselines once to warm\n"
        "  up (reading each report: every check must pass), then round-robin for N rounds\n"
        "  (default 11; a quick command runs up to 8 times a round, the runs short of\n"
        "  address space only in 3 of them) with output to /dev/null, and prints the ratios\n"
        "  of the medians. --isolation: process isolation's rows alone (the fixtures of\n"
        "  1 000 checks and the death tests); --start-up: the start-up's rows alone (the\n"
        "  fixtures of 3 checks), away from the commands that load every core.\n";
  return status;
}

// The rows a run measures: all, or one part's alone.
enum class Part : std::uint8_t { All, Isolation, StartUp };

struct Row {
  std::string measure;
  std::string value;
  std::string target;
  std::optional<bool> met;  // none for a row given for information
  std::string medians;
};

}  // namespace

int main(int argc, char** argv) try {
  std::size_t rounds = 11;
  Part part = Part::All;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(std::cout, 0);
    if ((arg == "--isolation" || arg == "--start-up") && part == Part::All) {
      part = arg == "--isolation" ? Part::Isolation : Part::StartUp;
      continue;
    }
    if (arg.starts_with("--rounds=") || (arg == "--rounds" && i + 1 < argc)) {
      const std::string_view n = arg == "--rounds" ? argv[++i] : arg.substr(arg.find('=') + 1);
      if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != n.npos ||
          std::stoul(std::string(n)) == 0) {
        std::cerr << "runner_bench: --rounds takes a number from 1 to 9999 (was '" << n << "')\n";
        return 2;
      }
      rounds = std::stoul(std::string(n));
      continue;
    }
    std::cerr << "runner_bench: unknown argument '" << arg << "'\n";
    return usage(std::cerr, 2);
  }

  const std::size_t n_cores = cores();
  const std::string all = std::to_string(n_cores);
  const std::string q1k = fixture("qor_trivial_1000");
  const std::string q10k = fixture("qor_trivial_10000");
  const std::string q100k = fixture("qor_trivial_100000");
  const std::string g10k = fixture("gtest_trivial_10000");
  const std::string g100k = fixture("gtest_trivial_100000");
  const std::string ctest_dir = fixture("ctest_1000");
  const std::string sleep = fixture("qor_sleep_256");
  const std::string death = fixture("gtest_death_1000");
  const std::string cout10k = fixture("qor_cout_10000");
  const std::string out10k = fixture("qor_out_10000");
  const std::string start = fixture("qor_start_3");
  const std::string gstart = fixture("gtest_start_3");
  const std::string long_sleep = fixture("qor_long_sleep_2000");

  // The commands, in the order of `commands`.
  enum Id : std::uint8_t {
    Q10k1,
    G10k,
    Q10kAll,
    Q10k1Here,
    Q10kAllHere,
    Q100k1,
    G100k,
    SleepAll,
    Q1k1,
    Iso1,
    Forks,
    NoForks,
    IsoAll,
    Ctest,
    Json,
    ExitForks,
    Death,
    Cout1,
    Out1,
    CoutAll,
    OutAll,
    Start,
    StartHere,
    GStart,
    GStartChild,
    Starved,
    Fitted
  };
  const std::string here = "--force-run-in-process";
  const std::string forks = std::to_string(FORKS);
  std::vector<Command> commands{
      {"qor 10 000, 1 thread", {}, {q10k, "--test-threads", "1"}, qor_ok(10'000)},
      {"GoogleTest 10 000", {}, {g10k}, "[  PASSED  ] 10000 tests."},
      {"qor 10 000, all cores", {}, {q10k, "--test-threads", all}, qor_ok(10'000)},
      {"qor 10 000, 1 thread, in process", {}, {q10k, "--test-threads", "1", here}, qor_ok(10'000)},
      {"qor 10 000, all cores, in process",
       {},
       {q10k, "--test-threads", all, here},
       qor_ok(10'000)},
      {"qor 100 000, 1 thread", {}, {q100k, "--test-threads", "1"}, qor_ok(100'000)},
      {"GoogleTest 100 000", {}, {g100k}, "[  PASSED  ] 100000 tests."},
      {"qor 256 sleeps, all cores", {}, {sleep, "--test-threads", all}, qor_ok(256)},
      {"qor 1 000, 1 thread", {}, {q1k, "--test-threads", "1"}, qor_ok(1000)},
      {"qor 1 000 isolated, 1 worker",
       {},
       {q1k, "--isolation", "process", "--test-threads", "1"},
       qor_ok(1000)},
      {"qor 1 000 fixture, " + forks + " bare forks",
       {std::string(FORKS_VARIABLE) + forks},
       {q1k},
       forks + " bare forks reaped"},
      {"qor 1 000 fixture, no fork",
       {std::string(FORKS_VARIABLE) + "0"},
       {q1k},
       "0 bare forks reaped"},
      {"qor 1 000 isolated, all cores",
       {},
       {q1k, "--isolation", "process", "--test-threads", all},
       qor_ok(1000)},
      {"CTest 1 000 GoogleTest cases",
       {},
       {RUNNER_BENCH_CTEST, "--test-dir", ctest_dir, "-j", all},
       "100% tests passed, 0 tests failed out of 1000"},
      {"qor 10 000 json, 1 thread",
       {},
       {q10k, "--test-threads", "1", "--format", "json"},
       R"("type": "suite", "event": "ok", "passed": 10000, "failed": 0)"},
      {"qor 1 000 fixture, " + forks + " forks that exit",
       {std::string(FORKS_VARIABLE) + forks, "RUNNER_BENCH_FORK_END=exit"},
       {q1k},
       forks + " forks that exit reaped"},
      {"GoogleTest 1 000 death tests, fast style",
       {},
       {death, "--gtest_death_test_style=fast"},
       "[  PASSED  ] 1000 tests."},
      {"qor 10 000 lines through std::cout, 1 thread",
       {},
       {cout10k, "--test-threads", "1"},
       qor_ok(10'000)},
      {"qor 10 000 lines through out(), 1 thread",
       {},
       {out10k, "--test-threads", "1"},
       qor_ok(10'000)},
      {"qor 10 000 lines through std::cout, all cores",
       {},
       {cout10k, "--test-threads", all},
       qor_ok(10'000)},
      {"qor 10 000 lines through out(), all cores",
       {},
       {out10k, "--test-threads", all},
       qor_ok(10'000)},
      {"qor 3 checks, no arguments", {}, {start}, qor_ok(3)},
      {"qor 3 checks, in process", {}, {start, here}, qor_ok(3)},
      {"GoogleTest 3 tests", {}, {gstart}, "[  PASSED  ] 3 tests."},
      {"GoogleTest 3 tests in a forked child",
       {"RUNNER_BENCH_IN_CHILD=1"},
       {gstart},
       "[  PASSED  ] 3 tests."},
      {"qor 2 000 × 300 ms sleeps, " + std::to_string(STARVED_THREADS) + " threads, limited",
       {},
       {long_sleep, "--test-threads", std::to_string(STARVED_THREADS)},
       qor_ok(2000)},
      // Its threads are those the run above says it started.
      {"", {}, {long_sleep, "--test-threads", ""}, qor_ok(2000)},
  };
  for (const Id id : {Starved, Fitted}) {
    commands[id].address_space_kib = STARVED_KIB;
    commands[id].slow = true;
  }
  for (const Id id : {Q1k1, Iso1, Forks, NoForks, ExitForks, Death})
    commands[id].isolation = true;
  for (const Id id : {Start, StartHere, GStart, GStartChild})
    commands[id].start_up = true;
  std::vector<std::string> needed;
  if (part != Part::StartUp) needed.insert(needed.end(), {q1k, death});
  if (part != Part::Isolation) needed.insert(needed.end(), {start, gstart});
  if (part == Part::All) {
    needed.insert(needed.end(),
                  {q10k, q100k, g10k, g100k, sleep, ctest_dir, cout10k, out10k, long_sleep});
  }
  // Those not measured are left out of the rounds.
  std::vector<Command*> measured;
  for (Command& c : commands) {
    if (part == Part::All || (part == Part::Isolation && c.isolation) ||
        (part == Part::StartUp && c.start_up))
      measured.push_back(&c);
  }
  for (const std::string& path : needed) {
    if (!std::filesystem::exists(path)) {
      std::cerr << "runner_bench: " << path << " is missing; build the fixtures with\n"
                << "  cmake --preset bench && cmake --build --preset bench --target runner_bench\n"
                << "or, for --isolation alone, the targets runner_bench "
                   "runner_qor_trivial_1000_fixture runner_gtest_death_1000_fixture\n"
                << "or, for --start-up alone, the targets runner_bench "
                   "runner_qor_start_3_fixture runner_gtest_start_3_fixture\n";
      return 2;
    }
  }

  const std::string load_before = load_average();
  const std::size_t probed = part == Part::All ? threads_within(STARVED_KIB) : 0;
  const std::chrono::nanoseconds write =
      part == Part::All ? quickest_write() : std::chrono::nanoseconds{1};
  const std::chrono::nanoseconds process =
      part == Part::All ? quickest_process_start() : std::chrono::nanoseconds{1};
  std::cerr << "warm-up: every command once, reading its report\n";
  std::size_t passes = 1;
  for (Command* measure : measured) {
    Command& c = *measure;
    const Finished warm = run(c, true);
    if (!warm.found) {
      throw std::runtime_error(c.name + ": the report lacks \"" + c.success + "\"");
    }
    if (&c == &commands[Starved]) {
      const std::string fitted = std::to_string(threads_started(warm.error_text, STARVED_THREADS));
      commands[Fitted].name = "qor 2 000 × 300 ms sleeps, " + fitted + " threads, limited";
      commands[Fitted].argv.back() = fitted;
    }
    c.runs = std::clamp(static_cast<std::size_t>(ROUND_SHARE_S / warm.seconds), std::size_t{1},
                        MAX_RUNS);
    passes = std::max(passes, c.runs);
  }
  // Each round passes over the commands, in its own rotation, as many times
  // as the quickest command runs in a round; a command runs in the first
  // `runs` passes.
  for (std::size_t r = 0; r < rounds; ++r) {
    std::cerr << "round " << r + 1 << " of " << rounds << '\n';
    // The slow commands' rounds, spread over the run.
    const bool slow_round = r % ((rounds + FEW_ROUNDS - 1) / FEW_ROUNDS) == 0;
    for (std::size_t pass = 0; pass < passes; ++pass) {
      for (std::size_t i = 0; i < measured.size(); ++i) {
        Command& c = *measured[(i + r) % measured.size()];
        if (pass >= c.runs || (c.slow && !slow_round)) continue;
        const Finished done = run(c, false);
        c.seconds.push_back(done.seconds);
        c.rss_kib.push_back(static_cast<double>(done.max_rss_kib));
        c.cpu_seconds.push_back(done.cpu_seconds);
        c.faults.push_back(static_cast<double>(done.faults));
      }
    }
  }

  const auto t = [&commands](Id id) { return median(commands[id].seconds); };
  const auto rss = [&commands](Id id) { return median(commands[id].rss_kib); };
  const auto cpu = [&commands](Id id) { return median(commands[id].cpu_seconds); };
  const auto faults = [&commands](Id id) { return median(commands[id].faults); };
  const auto pair = [](double a, double b) { return seconds(a) + " / " + seconds(b); };
  const auto nanoseconds = [](std::chrono::nanoseconds n) {
    return static_cast<double>(n.count());
  };
  const auto nanos = [](std::chrono::nanoseconds n) { return std::to_string(n.count()) + " ns"; };
  const auto row = [](std::string measure, double ratio, double target, std::string medians) {
    return Row{std::move(measure), fixed(ratio, 2), "≤ " + fixed(target, 2), ratio <= target,
               std::move(medians)};
  };
  // A row for information: no target.
  const auto info = [](std::string measure, std::string value, std::string medians) {
    return Row{std::move(measure), std::move(value), "", std::nullopt, std::move(medians)};
  };
  const double fork = (t(Forks) - t(NoForks)) / FORKS;
  const double exit_fork = (t(ExitForks) - t(NoForks)) / FORKS;
  const double isolation = (t(Iso1) - t(Q1k1)) / 1000;
  // The same in processor time, which a loaded machine disturbs less.
  const double exit_fork_cpu = (cpu(ExitForks) - cpu(NoForks)) / FORKS;
  const double isolation_cpu = (cpu(Iso1) - cpu(Q1k1)) / 1000;
  std::vector<Row> rows;
  if (part == Part::All) {
    const double ideal = 256 * 0.010 / static_cast<double>(n_cores);
    const double k = (t(Q100k1) / 100'000) / (t(Q10k1) / 10'000);
    rows = {
        row("10 000 trivial checks, `--test-threads 1` / GoogleTest", t(Q10k1) / t(G10k), 0.5,
            pair(t(Q10k1), t(G10k))),
        info("the same, `--force-run-in-process`", fixed(t(Q10k1Here) / t(G10k), 2),
             pair(t(Q10k1Here), t(G10k))),
        row("10 000 trivial checks, all " + all + " cores / one thread", t(Q10kAll) / t(Q10k1), 1.1,
            pair(t(Q10kAll), t(Q10k1))),
        info("the same, `--force-run-in-process`", fixed(t(Q10kAllHere) / t(Q10k1Here), 2),
             pair(t(Q10kAllHere), t(Q10k1Here))),
        row("100 000 trivial checks: growth k from 10 000", k, 1.05, pair(t(Q100k1), t(Q10k1))),
        row("100 000 trivial checks: peak RSS / GoogleTest's", rss(Q100k1) / rss(G100k), 1.0,
            fixed(rss(Q100k1) / 1024, 1) + " MiB / " + fixed(rss(G100k) / 1024, 1) + " MiB"),
        row("256 × 10 ms sleeps, all cores / ideal (256 × 10 ms ÷ " + all + ")",
            t(SleepAll) / ideal, 1.05, pair(t(SleepAll), ideal)),
        row("10 000 checks each printing a line, through `std::cout` / through `out()`, one thread",
            t(Cout1) / t(Out1), 1.2, pair(t(Cout1), t(Out1))),
        row("the same, all " + all + " cores", t(CoutAll) / t(OutAll), 1.2,
            pair(t(CoutAll), t(OutAll))),
        row("2 000 × 300 ms sleeps under `ulimit -v " + std::to_string(STARVED_KIB) +
                "`: `--test-threads " + std::to_string(STARVED_THREADS) + "` / `--test-threads " +
                commands[Fitted].argv.back() + "`, the threads it started",
            t(Starved) / t(Fitted), 1.5, pair(t(Starved), t(Fitted))),
        info("threads that limit lets start: the run's workers / a bare process's",
             commands[Fitted].argv.back() + " / " + std::to_string(probed), ""),
        row("the runner's bound on a write / the quickest write of a byte to a pipe",
            nanoseconds(qor::check::detail::QUICKEST_WRITE) / nanoseconds(write), 0.5,
            nanos(qor::check::detail::QUICKEST_WRITE) + " / " + nanos(write)),
        row("the runner's bound on a process's start / the quickest start of one",
            nanoseconds(qor::check::detail::QUICKEST_PROCESS_START) / nanoseconds(process), 0.5,
            nanos(qor::check::detail::QUICKEST_PROCESS_START) + " / " + nanos(process)),
    };
  }
  if (part != Part::Isolation) {
    rows.insert(rows.end(),
                {
                    row("start-up: 3 trivial checks, no arguments / GoogleTest's 3 tests",
                        t(Start) / t(GStart), 1.2, pair(t(Start), t(GStart))),
                    info("the same, `--force-run-in-process`", fixed(t(StartHere) / t(GStart), 2),
                         pair(t(StartHere), t(GStart))),
                    info("GoogleTest's 3 tests in a child it forks and waits for / GoogleTest's 3 "
                         "tests: the least a worker process adds",
                         fixed(t(GStartChild) / t(GStart), 2), pair(t(GStartChild), t(GStart))),
                    info("start-up in processor time (user and system, the process tree's)",
                         fixed(cpu(Start) / cpu(GStart), 2),
                         seconds(cpu(Start)) + " (in process " + seconds(cpu(StartHere)) + ") / " +
                             seconds(cpu(GStart))),
                    info("start-up in page faults (the process tree's)",
                         fixed(faults(Start) / faults(GStart), 2),
                         fixed(faults(Start), 0) + " (in process " + fixed(faults(StartHere), 0) +
                             ") / " + fixed(faults(GStart), 0)),
                });
  }
  if (part != Part::StartUp) {
    rows.insert(
        rows.end(),
        {
            Row{"1 000 isolated checks, one worker", seconds(t(Iso1)), "≤ 1.5 s", t(Iso1) <= 1.5,
                seconds(t(Iso1) / 1000) + " per check"},
            info("a fork whose child calls std::exit, and waitpid, of the 1 000-check fixture",
                 micro(exit_fork), "(" + pair(t(ExitForks), t(NoForks)) + ") ÷ " + forks),
            info("a bare fork (_exit), for reference", micro(fork),
                 "(" + pair(t(Forks), t(NoForks)) + ") ÷ " + forks),
            row("isolation per check over a fork that exits: (isolated − threads) ÷ 1 000, one "
                "worker",
                isolation / exit_fork, 1.3,
                micro(isolation) + " = (" + pair(t(Iso1), t(Q1k1)) + ") ÷ 1 000"),
            info("the same over a bare fork, for reference", fixed(isolation / fork, 2),
                 micro(isolation) + " / " + micro(fork)),
            info("the same in processor time (user and system, the process tree's)",
                 fixed(isolation_cpu / exit_fork_cpu, 2),
                 micro(isolation_cpu) + " per check / " + micro(exit_fork_cpu) + " per fork"),
            row("1 000 isolated checks, one worker / GoogleTest's 1 000 fast death tests",
                t(Iso1) / t(Death), 0.4, pair(t(Iso1), t(Death))),
        });
  }
  if (part == Part::All) {
    rows.insert(rows.end(), {
                                row("1 000 isolated checks, all cores / CTest `-j " + all +
                                        "` on 1 000 GoogleTest cases",
                                    t(IsoAll) / t(Ctest), 0.15, pair(t(IsoAll), t(Ctest))),
                                row("`--format json` / pretty, 10 000, one thread",
                                    t(Json) / t(Q10k1), 1.2, pair(t(Json), t(Q10k1))),
                            });
  }

  std::cout << "runner_bench: " << rounds << " rounds after a warm-up, " << n_cores
            << " cores, load average " << load_before << " before, " << load_average()
            << " after\nreproduce: "
            << shell_line({}, {argv[0], "--rounds", std::to_string(rounds)})
            << (part == Part::Isolation ? " --isolation"
                : part == Part::StartUp ? " --start-up"
                                        : "")
            << "\n\n| measure | ratio | target | met | medians |\n|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    std::cout << "| " << r.measure << " | " << r.value << " | " << r.target << " | "
              << (!r.met   ? ""
                  : *r.met ? "yes"
                           : "no")
              << " | " << r.medians << " |\n";
  }
  std::cout << "\n| command | runs | median | fastest | slowest | peak RSS | processor | faults |\n"
               "|---|---|---|---|---|---|---|---|\n";
  for (const Command* measure : measured) {
    const Command& c = *measure;
    std::cout << "| " << c.name << " | " << c.seconds.size() << " | " << seconds(median(c.seconds))
              << " | " << seconds(std::ranges::min(c.seconds)) << " | "
              << seconds(std::ranges::max(c.seconds)) << " | " << fixed(median(c.rss_kib) / 1024, 1)
              << " MiB | " << seconds(median(c.cpu_seconds)) << " | " << fixed(median(c.faults), 0)
              << " |\n";
  }
  std::cout << "\nThe commands, each with its output to /dev/null (medians of processor time and "
               "page faults: user and system, the process tree's, from wait4):\n";
  for (const Command* c : measured) {
    std::cout << "  " << c->name << ": "
              << (c->address_space_kib == 0 ? shell_line(c->env, c->argv)
                                            : "(ulimit -v " + std::to_string(c->address_space_kib) +
                                                  "; exec " + shell_line(c->env, c->argv) + ")")
              << '\n';
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "runner_bench: " << e.what() << '\n';
  return 1;
}
