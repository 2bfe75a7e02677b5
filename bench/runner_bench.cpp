// qor::check's runner against GoogleTest and CTest, as whole processes: the
// fixtures are generated registries of trivial checks and the same checks as
// GoogleTest TESTs (see runner_bench_gen.cpp). Every command runs once to
// warm up, its report read to make sure every check ran and passed; then all
// of them run round-robin, in a rotated order each round, with their output
// to /dev/null. The table gives the ratios of the median wall times (and of
// the peak resident sizes) against the baselines of the same run.
//   runner_bench [--rounds N]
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view FIXTURES = RUNNER_BENCH_DIR;
// A run that takes longer than this is stuck: the benchmark stops.
constexpr int RUN_LIMIT_MS = 600'000;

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
  // Whether standard output, when it was read, held the text looked for.
  bool found = false;
};

// Runs `argv` to its end with standard input and error on /dev/null and
// standard output on /dev/null, or, to look for `expect` in it, on a pipe
// read to its end. The time is the wall time from before the spawn to the
// reaping of the process; the peak resident size is the child's (wait4).
// Anything but exit status 0 is an error.
Finished run(const std::vector<std::string>& argv, std::string_view expect = {}) {
  const bool read_out = !expect.empty();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::array<int, 2> pipe_fds{-1, -1};
  if (read_out && ::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  const Closer read_end{pipe_fds[0]};
  Closer write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (read_out) {
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t pid = 0;
  const clock::time_point start = clock::now();
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail_errno("cannot start " + argv[0]);
  }
  if (read_out) ::close(std::exchange(write_end.fd, -1));
  // The system call itself: this C library's <sys/pidfd.h> lacks C linkage.
  const Closer pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd < 0) fail_errno("pidfd_open");

  Finished done;
  bool exited = false;
  bool out_open = read_out;
  // The end of what was read so far, enough to hold `expect`; reports of a
  // hundred thousand checks are not kept.
  std::string window;
  std::array<char, 65536> buffer{};
  while (!exited || out_open) {
    std::array<pollfd, 2> fds{{{pidfd.fd, POLLIN, 0}, {read_end.fd, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), out_open ? 2 : 1, RUN_LIMIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error(argv[0] + " ran for more than " +
                               std::to_string(RUN_LIMIT_MS / 1000) + " s; killed it");
    }
    if (out_open && fds[1].revents != 0) {
      const ssize_t n = ::read(read_end.fd, buffer.data(), buffer.size());
      if (n < 0 && errno != EINTR) fail_errno("read");
      if (n == 0) out_open = false;
      if (n > 0) {
        window.append(buffer.data(), static_cast<std::size_t>(n));
        done.found = done.found || window.find(expect) != std::string::npos;
        window.erase(0, window.size() - std::min(window.size(), expect.size()));
      }
    }
    exited = exited || fds[0].revents != 0;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail_errno("wait4");
  done.seconds = std::chrono::duration<double>(clock::now() - start).count();
  done.max_rss_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream why;
    why << argv[0] << " ended with "
        << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
    throw std::runtime_error(why.str());
  }
  return done;
}

// One measured command and what its report says when every check ran and
// passed.
struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::string success;
  std::vector<double> seconds{};
  std::vector<double> rss_kib{};
};

double median(std::vector<double> values) {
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

int usage(std::ostream& os, int status) {
  os << "usage: runner_bench [--rounds N]\n"
        "  Runs the runner's fixtures and their GoogleTest and CTest baselines once to warm\n"
        "  up (reading each report: every check must pass), then round-robin for N rounds\n"
        "  (default 7) with output to /dev/null, and prints the ratios of the medians.\n";
  return status;
}

struct Row {
  std::string measure;
  std::string value;
  std::string target;
  bool met;
  std::string medians;
};

}  // namespace

int main(int argc, char** argv) try {
  std::size_t rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(std::cout, 0);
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

  // The commands, in the order of `commands`.
  enum Id : std::uint8_t {
    Q10k1,
    G10k,
    Q10kAll,
    Q100k1,
    G100k,
    SleepAll,
    Iso1,
    IsoAll,
    Ctest,
    Json
  };
  std::vector<Command> commands{
      {"qor 10 000, 1 thread", {q10k, "--test-threads", "1"}, qor_ok(10'000)},
      {"GoogleTest 10 000", {g10k}, "[  PASSED  ] 10000 tests."},
      {"qor 10 000, all cores", {q10k, "--test-threads", all}, qor_ok(10'000)},
      {"qor 100 000, 1 thread", {q100k, "--test-threads", "1"}, qor_ok(100'000)},
      {"GoogleTest 100 000", {g100k}, "[  PASSED  ] 100000 tests."},
      {"qor 256 sleeps, all cores", {sleep, "--test-threads", all}, qor_ok(256)},
      {"qor 1 000 isolated, 1 worker",
       {q1k, "--isolation", "process", "--test-threads", "1"},
       qor_ok(1000)},
      {"qor 1 000 isolated, all cores",
       {q1k, "--isolation", "process", "--test-threads", all},
       qor_ok(1000)},
      {"CTest 1 000 GoogleTest cases",
       {RUNNER_BENCH_CTEST, "--test-dir", ctest_dir, "-j", all},
       "100% tests passed, 0 tests failed out of 1000"},
      {"qor 10 000 json, 1 thread",
       {q10k, "--test-threads", "1", "--format", "json"},
       R"("type": "suite", "event": "ok", "passed": 10000, "failed": 0)"},
  };
  for (const std::string& path : {q1k, q10k, q100k, g10k, g100k, sleep, ctest_dir}) {
    if (!std::filesystem::exists(path)) {
      std::cerr << "runner_bench: " << path << " is missing; build the fixtures with\n"
                << "  cmake --preset bench && cmake --build --preset bench --target runner_bench\n";
      return 2;
    }
  }

  const std::string load_before = load_average();
  std::cerr << "warm-up: every command once, reading its report\n";
  for (const Command& c : commands) {
    if (!run(c.argv, c.success).found) {
      throw std::runtime_error(c.name + ": the report lacks \"" + c.success + "\"");
    }
  }
  for (std::size_t r = 0; r < rounds; ++r) {
    std::cerr << "round " << r + 1 << " of " << rounds << '\n';
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Command& c = commands[(i + r) % commands.size()];
      const Finished done = run(c.argv);
      c.seconds.push_back(done.seconds);
      c.rss_kib.push_back(static_cast<double>(done.max_rss_kib));
    }
  }

  const auto t = [&commands](Id id) { return median(commands[id].seconds); };
  const auto rss = [&commands](Id id) { return median(commands[id].rss_kib); };
  const auto pair = [](double a, double b) { return seconds(a) + " / " + seconds(b); };
  const auto row = [](std::string measure, double ratio, double target, std::string medians) {
    return Row{std::move(measure), fixed(ratio, 2), "≤ " + fixed(target, 2), ratio <= target,
               std::move(medians)};
  };
  const double ideal = 256 * 0.010 / static_cast<double>(n_cores);
  const double k = (t(Q100k1) / 100'000) / (t(Q10k1) / 10'000);
  const std::vector<Row> rows{
      row("10 000 trivial checks, `--test-threads 1` / GoogleTest", t(Q10k1) / t(G10k), 0.8,
          pair(t(Q10k1), t(G10k))),
      row("10 000 trivial checks, all " + all + " cores / one thread", t(Q10kAll) / t(Q10k1), 1.1,
          pair(t(Q10kAll), t(Q10k1))),
      row("100 000 trivial checks: growth k from 10 000", k, 1.05, pair(t(Q100k1), t(Q10k1))),
      row("100 000 trivial checks: peak RSS / GoogleTest's", rss(Q100k1) / rss(G100k), 1.0,
          fixed(rss(Q100k1) / 1024, 1) + " MiB / " + fixed(rss(G100k) / 1024, 1) + " MiB"),
      row("256 × 10 ms sleeps, all cores / ideal (256 × 10 ms ÷ " + all + ")", t(SleepAll) / ideal,
          1.05, pair(t(SleepAll), ideal)),
      Row{"1 000 isolated checks, one worker", seconds(t(Iso1)), "≤ 1.5 s", t(Iso1) <= 1.5,
          seconds(t(Iso1) / 1000) + " per check"},
      row("1 000 isolated checks, all cores / CTest `-j " + all + "` on 1 000 GoogleTest cases",
          t(IsoAll) / t(Ctest), 0.15, pair(t(IsoAll), t(Ctest))),
      row("`--format json` / pretty, 10 000, one thread", t(Json) / t(Q10k1), 1.2,
          pair(t(Json), t(Q10k1))),
  };

  std::cout << "runner_bench: " << rounds << " rounds after a warm-up, " << n_cores
            << " cores, load average " << load_before << " before, " << load_average()
            << " after\n\n| measure | ratio | target | met | medians |\n|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    std::cout << "| " << r.measure << " | " << r.value << " | " << r.target << " | "
              << (r.met ? "yes" : "no") << " | " << r.medians << " |\n";
  }
  std::cout << "\n| command | median | fastest | slowest | peak RSS |\n|---|---|---|---|---|\n";
  for (const Command& c : commands) {
    std::cout << "| " << c.name << " | " << seconds(median(c.seconds)) << " | "
              << seconds(std::ranges::min(c.seconds)) << " | "
              << seconds(std::ranges::max(c.seconds)) << " | " << fixed(median(c.rss_kib) / 1024, 1)
              << " MiB |\n";
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "runner_bench: " << e.what() << '\n';
  return 1;
}
