// Child processes for check isolation, through posix_spawn: no fork of a
// multi-threaded parent, and every descriptor the runner opens is
// close-on-exec, so a child never holds another child's pipes open.
//
// The runner waits for a child's exit (a pidfd), its output, its verdict
// and its time-out in one poll. A child leads a process group of its own,
// dies with the runner (PR_SET_PDEATHSIG), and is the subreaper of what
// its check starts, so it ends every process the check left behind before
// it sends its verdict; the runner is a subreaper too, for what a crashed
// child leaves.
#include "isolation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "capture.hpp"

extern char** environ;

namespace qor::check::detail {
namespace {

using clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// ---- Finding a process's children, with system calls only ----------------

// "/proc/<number><suffix>" (or "/proc/self/task/<number><suffix>") in
// `path`, without allocating.
const char* proc_path(std::array<char, 64>& path, std::string_view prefix, long number,
                      std::string_view suffix) {
  char* at = std::copy(prefix.begin(), prefix.end(), path.data());
  at = std::to_chars(at, path.data() + 40, number).ptr;
  *std::copy(suffix.begin(), suffix.end(), at) = '\0';
  return path.data();
}

// The state letter and parent of process `pid`, from /proc/<pid>/stat.
bool read_stat(pid_t pid, char& state, pid_t& parent) noexcept {
  std::array<char, 64> path{};
  const int stat = ::open(proc_path(path, "/proc/", pid, "/stat"), O_RDONLY | O_CLOEXEC);
  if (stat < 0) return false;
  std::array<char, 512> text{};
  const ssize_t length = ::read(stat, text.data(), text.size() - 1);
  ::close(stat);
  if (length <= 0) return false;
  // "pid (comm) S ppid ...": the name may hold anything, even ") ".
  const std::string_view line(text.data(), static_cast<std::size_t>(length));
  const auto close = line.rfind(") ");
  if (close == std::string_view::npos || close + 4 >= line.size()) return false;
  state = line[close + 2];
  std::from_chars(line.data() + close + 4, line.data() + line.size(), parent);
  return true;
}

// Calls `visit(number)` for each numeric entry of the directory `path`.
template <class Visit>
void for_each_number(const char* path, Visit visit) noexcept {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) std::array<char, 8192> entries{};
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries.data(), entries.size());
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries.data() + at);
      at += entry->d_reclen;
      long number = 0;
      const char* name = entry->d_name;
      const char* end = name + std::strlen(name);
      if (std::from_chars(name, end, number).ptr == end && number > 0) visit(number);
    }
  }
  ::close(dir);
}

// Calls `visit(pid)` for each child of this process that its threads'
// /proc/self/task/<tid>/children lists; false when the kernel has no such
// files. A child that a running thread forks meanwhile may be missed;
// callers look again until a look finds none.
template <class Visit>
bool for_each_listed_child(Visit visit) noexcept {
  bool listed = true;
  for_each_number("/proc/self/task", [&](long task) {
    std::array<char, 64> path{};
    const int file =
        ::open(proc_path(path, "/proc/self/task/", task, "/children"), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      if (errno == ENOENT && ::access("/proc/self/task", F_OK) == 0) listed = false;
      return;
    }
    std::array<char, 4096> text{};
    long pid = 0;
    bool digits = false;
    for (;;) {
      const ssize_t got = ::read(file, text.data(), text.size());
      if (got <= 0) break;
      for (ssize_t k = 0; k < got; ++k) {
        const char c = text[static_cast<std::size_t>(k)];
        if (c >= '0' && c <= '9') {
          pid = pid * 10 + (c - '0');
          digits = true;
        } else if (digits) {
          visit(static_cast<pid_t>(pid));
          pid = 0;
          digits = false;
        }
      }
    }
    if (digits) visit(static_cast<pid_t>(pid));
    ::close(file);
  });
  return listed;
}

// Calls `visit(pid, state)` for each process whose parent is `parent`,
// with system calls only, so that it may run in a signal handler: for this
// process from its threads' lists of children, else by reading every
// /proc/<pid>/stat.
template <class Visit>
void for_each_child(pid_t parent, Visit visit) noexcept {
  const auto checked = [&](pid_t pid) {
    char state = 0;
    pid_t ppid = 0;
    if (read_stat(pid, state, ppid) && ppid == parent) visit(pid, state);
  };
  if (parent == ::getpid() && for_each_listed_child(checked)) return;
  for_each_number("/proc", [&](long pid) { checked(static_cast<pid_t>(pid)); });
}

// Ends and reaps the children of this process that `spare` does not
// protect, round after round, since ending one hands its own children to
// this process (a subreaper). Returns how many were still running.
template <class Spare>
std::size_t end_children(Spare spare) noexcept {
  std::size_t running = 0;
  const pid_t self = ::getpid();
  for (int round = 0; round < 1000; ++round) {
    bool found = false;
    for_each_child(self, [&](pid_t pid, char state) {
      if (spare(pid)) return;
      found = true;
      if (state != 'Z' && state != 'X') ++running;
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
      }
    });
    if (!found) break;
  }
  return running;
}

// ---- The runner's record of its children, for its signal handlers -------

// One slot per worker: the child (and group leader) it now waits for.
std::atomic<std::atomic<pid_t>*> live_children{nullptr};
std::atomic<std::size_t> live_count{0};

// Held while a worker starts or reaps its child and while a crashed
// child's leftovers are ended, so that the sweep never takes a child that
// a worker has started but not yet recorded, or recorded but not reaped.
std::mutex children_mutex;

bool is_live_child(pid_t pid) noexcept {
  std::atomic<pid_t>* slots = live_children.load();
  const std::size_t count = live_count.load();
  for (std::size_t i = 0; slots != nullptr && i < count; ++i) {
    if (slots[i].load() == pid) return true;
  }
  return false;
}

extern "C" void end_children_and_die(int signal) {
  std::atomic<pid_t>* slots = live_children.load();
  const std::size_t count = live_count.load();
  for (std::size_t i = 0; slots != nullptr && i < count; ++i) {
    const pid_t pid = slots[i].load();
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  // What the killed children had started is handed to the runner now.
  end_children([](pid_t) { return false; });
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install_runner_handlers() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction current {};
    // A signal the runner was told to ignore (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = end_children_and_die;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal, &handler, nullptr);
  }
}

// Marks worker `slot` as waiting for `pid` while it lives.
class LiveChild {
 public:
  LiveChild(std::size_t slot, pid_t pid) : slot_(&live_children.load()[slot]) { slot_->store(pid); }
  ~LiveChild() { release(); }
  void release() {
    if (slot_ != nullptr) slot_->store(0);
    slot_ = nullptr;
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

 private:
  std::atomic<pid_t>* slot_;
};

// ---- The verdict record ---------------------------------------------------

// One record: 'V', failed, kind, then the seconds, the leftovers and the two
// texts, each text as a 32-bit length and its bytes, in host byte order
// (parent and child are the same executable).
template <class T>
void put(std::string& record, const T& value) {
  const auto* bytes = reinterpret_cast<const char*>(&value);
  record.append(bytes, sizeof value);
}

void put_text(std::string& record, std::string_view text) {
  put(record, static_cast<std::uint32_t>(text.size()));
  record += text;
}

template <class T>
bool get(std::string_view& record, T& value) {
  if (record.size() < sizeof value) return false;
  std::memcpy(&value, record.data(), sizeof value);
  record.remove_prefix(sizeof value);
  return true;
}

bool get_text(std::string_view& record, std::string& text) {
  std::uint32_t length = 0;
  if (!get(record, length) || record.size() < length) return false;
  text.assign(record.substr(0, length));
  record.remove_prefix(length);
  return true;
}

std::optional<Verdict> read_verdict(std::string_view record) {
  Verdict verdict;
  char tag = 0;
  std::uint8_t failed = 0;
  std::uint8_t kind = 0;
  if (!get(record, tag) || tag != 'V' || !get(record, failed) || !get(record, kind) ||
      kind > static_cast<std::uint8_t>(FailureKind::Exit) || !get(record, verdict.seconds) ||
      !get(record, verdict.leftovers) || !get_text(record, verdict.message) ||
      !get_text(record, verdict.place) || !record.empty()) {
    return std::nullopt;
  }
  verdict.failed = failed != 0;
  verdict.kind = static_cast<FailureKind>(kind);
  return verdict;
}

// ---- The child's own side -------------------------------------------------

const Capture* crash_capture = nullptr;

extern "C" void end_check_processes_and_die(int signal) {
  if (crash_capture != nullptr && signal != SIGTERM) crash_capture->write_to(STDOUT_FILENO);
  end_children([](pid_t) { return false; });
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

pid_t pidfd_open(pid_t pid) { return static_cast<pid_t>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::size_t end_descendants() noexcept {
  return end_children([](pid_t) { return false; });
}

void send_verdict(int fd, const Verdict& verdict) {
  std::string record;
  put(record, 'V');
  put(record, static_cast<std::uint8_t>(verdict.failed));
  put(record, static_cast<std::uint8_t>(verdict.kind));
  put(record, verdict.seconds);
  put(record, verdict.leftovers);
  put_text(record, verdict.message);
  put_text(record, verdict.place);
  write_all(fd, record);
}

bool enter_child(pid_t parent, int verdict_fd, const Capture* capture, std::string_view name) {
  // The runner may have died before this line: then nobody would end us.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return false;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Started through /proc/self/fd/N, the process would be named "N".
  std::array<char, 16> comm{};
  const std::string_view base = name.substr(name.rfind('/') + 1);
  std::copy_n(base.begin(), std::min(base.size(), comm.size() - 1), comm.begin());
  ::prctl(PR_SET_NAME, comm.data());
  ::fcntl(verdict_fd, F_SETFD, FD_CLOEXEC);
  crash_capture = capture;
  for (const int signal : {SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction handler {};
    handler.sa_handler = end_check_processes_and_die;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal, &handler, nullptr);
  }
  return true;
}

Children::Children(std::size_t workers, ChildSettings settings)
    : settings_(std::move(settings)), executable_(::open("/proc/self/exe", O_PATH | O_CLOEXEC)) {
  // Above the descriptors a child is given (0 to 3), which would hide it.
  if (executable_ >= 0 && executable_ < 10) {
    const int moved = ::fcntl(executable_, F_DUPFD_CLOEXEC, 10);
    ::close(executable_);
    executable_ = moved;
  }
  // The slots live until the process ends: a signal handler may read them
  // at any time, so they are never freed.
  if (live_children.load() == nullptr || live_count.load() < workers) {
    live_children.store(
        new std::atomic<pid_t>[workers]());  // NOLINT(cppcoreguidelines-owning-memory)
    live_count.store(workers);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  install_runner_handlers();
}

Children::~Children() {
  if (executable_ >= 0) ::close(executable_);
}

ChildEnd Children::run(std::string_view name, std::size_t worker) const {
  ChildEnd end;
  if (executable_ < 0) {
    end.spawn_error = "cannot open the runner's own executable";
    return end;
  }
  std::array<int, 2> output{};
  std::array<int, 2> verdict{};
  if (::pipe2(output.data(), O_CLOEXEC) != 0) {
    end.spawn_error = errno_text("pipe", errno);
    return end;
  }
  Fd output_read(output[0]);
  Fd output_write(output[1]);
  if (::pipe2(verdict.data(), O_CLOEXEC) != 0) {
    end.spawn_error = errno_text("pipe", errno);
    return end;
  }
  Fd verdict_read(verdict[0]);
  // Above the standard descriptors, so that the child's dup2 onto 3 never
  // meets the same number.
  Fd verdict_write(::fcntl(verdict[1], F_DUPFD_CLOEXEC, 10));
  ::close(verdict[1]);
  if (verdict_write.get() < 0) {
    end.spawn_error = errno_text("fcntl", errno);
    return end;
  }

  constexpr int child_verdict_fd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, verdict_write.get(), child_verdict_fd);
  // The group lets a time-out end whatever the check started as well.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::array<char, 48> channel{};
  {
    char* at = std::to_chars(channel.data(), channel.data() + 20, child_verdict_fd).ptr;
    *at++ = ':';
    std::to_chars(at, channel.data() + channel.size() - 1, ::getpid());
  }
  const std::string limit_text = std::to_string(settings_.output_limit);
  const std::string check(name);
  std::vector<const char*> argv{settings_.argv0.c_str(), "--verdict-fd", channel.data(),
                                "--output-limit", limit_text.c_str()};
  if (settings_.nocapture) argv.push_back("--nocapture");
  argv.push_back("--");
  argv.push_back(check.c_str());
  argv.push_back(nullptr);

  // The executable as it was when the run started, whatever the path now
  // names: /proc/self/fd/N resolves in the child, to the inherited N.
  std::array<char, 48> program{};
  {
    constexpr std::string_view prefix = "/proc/self/fd/";
    char* at = std::copy(prefix.begin(), prefix.end(), program.data());
    std::to_chars(at, program.data() + program.size() - 1, executable_);
  }
  pid_t pid = 0;
  std::unique_lock starting(children_mutex);
  const int spawned = ::posix_spawn(&pid, program.data(), &actions, &attributes,
                                    const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  output_write.reset();
  verdict_write.reset();
  if (spawned != 0) {
    end.spawn_error = errno_text("posix_spawn", spawned);
    return end;
  }
  LiveChild live(worker, pid);
  starting.unlock();
  Fd exit_watch(pidfd_open(pid));
  const auto deadline =
      settings_.timeout ? std::optional(clock::now() + *settings_.timeout) : std::nullopt;
  // The child bounds what the check writes to its sink itself; the room
  // above the limit is for the line it puts where it cut.
  const std::size_t limit = settings_.output_limit;
  Capture captured(
      limit == 0 || limit > std::numeric_limits<std::size_t>::max() - 256 ? 0 : limit + 256);
  std::string record;
  std::array<char, 16384> buffer{};
  std::optional<clock::time_point> exited;
  bool output_open = true;
  bool verdict_open = true;
  // Reads until the child has exited and both pipes are closed or have had
  // 100 ms to drain: something the check left behind may hold a pipe open
  // long after the child ended. A pipe closing while the child runs (a
  // check that closed its output) is no end either.
  for (;;) {
    if (!exited && exit_watch.get() < 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        exited = clock::now();
      }
    }
    if (exited && ((!output_open && !verdict_open) ||
                   clock::now() - *exited > std::chrono::milliseconds(100))) {
      break;
    }
    int wait_ms = -1;
    if (exited) {
      wait_ms = 10;
    } else if (exit_watch.get() < 0) {
      wait_ms = 5;  // no pidfd: look for the exit now and then
    }
    if (deadline && !exited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0) {
        end.timed_out = true;
        break;
      }
      const auto capped = std::min<std::int64_t>(left.count(), 1 << 30);
      wait_ms =
          wait_ms < 0 ? static_cast<int>(capped) : std::min(wait_ms, static_cast<int>(capped));
    }
    std::array<pollfd, 3> watch{{
        {.fd = output_open ? output_read.get() : -1, .events = POLLIN, .revents = 0},
        {.fd = verdict_open ? verdict_read.get() : -1, .events = POLLIN, .revents = 0},
        {.fd = exited ? -1 : exit_watch.get(), .events = POLLIN, .revents = 0},
    }};
    const int ready = ::poll(watch.data(), watch.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (watch[2].revents != 0) exited = clock::now();
    if (watch[0].revents != 0) {
      const ssize_t got = ::read(output_read.get(), buffer.data(), buffer.size());
      if (got > 0) {
        captured.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        output_open = false;
      }
    }
    if (watch[1].revents != 0) {
      const ssize_t got = ::read(verdict_read.get(), buffer.data(), buffer.size());
      if (got > 0) {
        // A verdict is small; anything past a sane size is not one.
        if (record.size() < (std::size_t{64} << 20))
          record.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        verdict_open = false;
      }
    }
  }
  if (end.timed_out) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid && info.si_code == CLD_STOPPED) {
      end.stopped_by = info.si_status;
    }
  }
  // Whatever is left of the group goes: on a time-out the check itself,
  // otherwise what it started and left behind.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  {
    const std::lock_guard reaping(children_mutex);
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    live.release();
    if (!record.empty()) end.verdict = read_verdict(record);
    if (!end.verdict) {
      // The child did not end its check's processes itself (it crashed,
      // or was ended): they are the runner's now, as its subreaper.
      end_children([](pid_t child) { return is_live_child(child); });
    }
  }
  end.output = captured.take();
  return end;
}

std::string signal_text(int signal) {
  std::string text = std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) {
    text += " (SIG";
    text += name;
    text += ')';
  }
  return text;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + signal_text(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace qor::check::detail
