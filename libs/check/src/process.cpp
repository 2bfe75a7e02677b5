// Child processes for check isolation, through posix_spawn: no fork of a
// multi-threaded parent, and every descriptor the runner opens is
// close-on-exec, so a child never holds another child's pipe open.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

extern char** environ;

namespace qor::check::detail {
namespace {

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

// The process groups of the children now running. Each child leads a group
// of its own, so a Ctrl-C at the terminal reaches only the runner: on
// SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE (a report reader that went
// away) the runner ends every group before it dies itself, and no hanging
// check outlives it.
std::array<std::atomic<pid_t>, 256> live_groups{};

extern "C" void end_children_and_die(int signal) {
  for (auto& group : live_groups) {
    const pid_t pid = group.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
      struct sigaction current {};
      // A signal the runner was told to ignore (nohup) stays ignored.
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction handler {};
      handler.sa_handler = end_children_and_die;
      sigemptyset(&handler.sa_mask);
      ::sigaction(signal, &handler, nullptr);
    }
  });
}

// Remembers `pid` as a live group for the lifetime of the object; with
// more children than slots, the extra ones are not remembered.
class LiveGroup {
 public:
  explicit LiveGroup(pid_t pid) {
    for (auto& group : live_groups) {
      pid_t free = 0;
      if (group.compare_exchange_strong(free, pid)) {
        slot_ = &group;
        return;
      }
    }
  }
  ~LiveGroup() { release(); }
  // Forgets the group: call it once the group is ended and before its
  // leader is reaped, after which its id may name another group.
  void release() {
    if (slot_ != nullptr) slot_->store(0);
    slot_ = nullptr;
  }
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   std::optional<std::chrono::seconds> timeout) {
  ChildEnd end;
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    end.spawn_error = errno_text("pipe", errno);
    return end;
  }
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  install_handlers();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // The group lets a time-out end whatever the check started as well.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  write_end.reset();
  if (spawned != 0) {
    end.spawn_error = errno_text("posix_spawn", spawned);
    return end;
  }

  LiveGroup group(pid);
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? std::optional(clock::now() + *timeout) : std::nullopt;
  std::array<char, 4096> buffer{};
  // Set once the child has exited; it is reaped only after its group is
  // ended, so that its pid (the group's id) cannot be reused meanwhile.
  std::optional<clock::time_point> exited;
  bool pipe_open = true;
  // Reads until the child has exited and the pipe is closed or has nothing
  // more to give: something the check left running may hold the pipe open,
  // and keep writing to it, long after the child ended. The pipe closing
  // while the child runs (a check that closed its output) is no end either.
  for (;;) {
    if (!exited) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        exited = clock::now();
      }
    }
    if (exited && (!pipe_open || clock::now() - *exited > std::chrono::milliseconds(100))) break;
    // Short waits once the pipe is closed: the child's exit follows at once.
    std::int64_t wait_ms = exited ? 0 : (pipe_open ? 100 : 2);
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0) {
        end.timed_out = !exited;
        break;
      }
      wait_ms = std::min<std::int64_t>(wait_ms, left.count());
    }
    if (!pipe_open) {
      ::poll(nullptr, 0, static_cast<int>(wait_ms));
      continue;
    }
    pollfd watch{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(wait_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (exited) break;
      continue;
    }
    const ssize_t got = ::read(read_end.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      pipe_open = false;
      continue;
    }
    end.output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Whatever is left of the group goes: on a time-out the check itself,
  // otherwise what it started and left behind.
  ::kill(-pid, SIGKILL);
  group.release();
  while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "killed by signal " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    return text;
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace qor::check::detail
