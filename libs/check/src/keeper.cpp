// The roles of a check's process family: the keeper, which starts a
// check's process, waits for it and reaps what it leaves; the check's
// process itself, which runs the one check and hands its verdict over in
// the keeper's shared memory; and the keeper starter, which makes a new
// keeper in place of one that ended.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "fd.hpp"
#include "isolation.hpp"
#include "judge.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "wire.hpp"

namespace qor::check::detail {
namespace {

using clock = std::chrono::steady_clock;

// How long leftovers get to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds leftover_grace{50};
// How long the output pipe may stay open once the check's process ended.
constexpr std::chrono::milliseconds drain_time{100};

// out() in a check's process: every write goes to its standard output at
// once, so a time-out or a crash loses nothing written before it.
class Passthrough final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char byte = traits_type::to_char_type(c);
      write_all(STDOUT_FILENO, std::string_view(&byte, 1));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    write_all(STDOUT_FILENO, std::string_view(text, static_cast<std::size_t>(count)));
    return count;
  }
};

// ---- The check's process ----

// The processors the run may use, as the keeper found them, and the one the
// keeper keeps to now (-1: none).
cpu_set_t run_cpus{};
int kept_cpu = -1;

// How a check's process ends: std::exit, through a pointer bound when the
// program was loaded, not on the first call, which each check's process
// would make anew.
void (*volatile const end_process)(int) = std::exit;

// The way out of a process (the standard streams flushed as the C++ runtime
// ends) calls library functions that are bound on their first call. Called
// once in the keeper, on streams of its own, they are bound before the first
// fork, and no check's process looks them up again. No program's stream
// buffer runs here.
template <class Char>
void bind_stream_flush() {
  class Nothing final : public std::basic_streambuf<Char> {};
  Nothing nothing;
  std::basic_ostream<Char> stream(&nothing);
  // unitbuf, as standard error has: its flush asks whether an exception is
  // on its way.
  stream.setf(std::ios_base::unitbuf);
  // Through a pointer: the library's own flush, not one inlined here.
  std::basic_ostream<Char>& (*volatile const flush)(std::basic_ostream<Char>&) = std::flush;
  flush(stream);
}

[[noreturn]] void be_check(const Descriptor& check, pid_t keeper, std::array<int, 2> output,
                           std::span<const int> closed, VerdictSlot& slot,
                           std::streambuf& passthrough, const KeeperSettings& settings) {
  // Through syscall(), which the keeper has called already: setpgid()
  // would be bound anew in every check's process, on its first call.
  ::syscall(SYS_setpgid, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(1);
  reset_signals();
  // The check runs where the run may, not on its keeper's processor alone.
  if (kept_cpu >= 0) ::sched_setaffinity(0, sizeof run_cpus, &run_cpus);
  if (output[1] >= 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
  }
  // What starting a program would close: the keeper's own descriptors and
  // the pipe's ends (its copies on 1 and 2 stay).
  for (const int fd : closed)
    ::close(fd);
  for (const int fd : output) {
    if (fd >= 0) ::close(fd);
  }
  const Options& options = settings.options;
  BodyEnd body = run_body(check, options.nocapture ? nullptr : &passthrough,
                          failure_text_limit(options.output_limit));
  Verdict verdict;
  verdict.seconds = body.seconds;
  if (body.fault) {
    verdict.failed = true;
    verdict.kind = body.fault->kind;
    verdict.message = std::move(body.fault->message);
    verdict.place = std::move(body.fault->place);
    verdict.compared = std::move(body.fault->compared);
  }
  slot.put(verdict);
  std::cout.flush();
  end_process(0);
  std::unreachable();
}

// ---- The keeper ----

// Keeps this keeper on processor `cpu`, the one the report's thread that
// asks for its checks keeps to (see Keepers::keep_to).
void follow(int cpu) {
  if (cpu < 0 || cpu == kept_cpu || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &run_cpus)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) == 0) kept_cpu = cpu;
}

// Sends `end` as an End frame, built on the stack when it fits: a heap page
// the keeper writes after each fork is one more page fault per check.
bool send_end(int channel, const ProcessEnd& end) {
  constexpr std::size_t header = 1 + sizeof(std::uint32_t);
  std::array<char, 4096> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): written into
  if (const auto size = wire::encode_into(end, bytes.data() + header, bytes.size() - header)) {
    bytes[0] = static_cast<char>(KeeperFrame::End);
    const auto length = static_cast<std::uint32_t>(*size);
    std::memcpy(bytes.data() + 1, &length, sizeof length);
    return send_all(channel, std::string_view(bytes.data(), header + *size));
  }
  return send_all(channel,
                  frame_bytes(static_cast<std::uint8_t>(KeeperFrame::End), wire::encode(end)));
}

pid_t pidfd_open(pid_t pid) { return static_cast<pid_t>(::syscall(SYS_pidfd_open, pid, 0)); }

volatile pid_t running_check = 0;

// One check's process, from start to reap.
class Run {
 public:
  Run(int channel, const KeeperSettings& settings, VerdictSlot& slot)
      : channel_(channel),
        settings_(settings),
        slot_(slot),
        listed_(children_are_listed()),
        closed_(exec_descriptors()) {}

  // How the check's process ended; empty when a warden told it already.
  std::optional<ProcessEnd> go(const Descriptor& check) {
    return listed_ ? once(check) : warded(check);
  }

 private:
  ProcessEnd once(const Descriptor& check) {
    ProcessEnd end;
    const pid_t pid = start(check, end);
    if (pid <= 0) return end;
    wait(pid, end);
    reap(pid, end);
    return end;
  }

  // Without /proc's lists of children, the check's process is started by a
  // warden of its own, a subreaper forked for this check alone: whatever it
  // still has as children once the check is over is this check's, even
  // what cannot be ended, so no later check is blamed for it.
  std::optional<ProcessEnd> warded(const Descriptor& check) {
    const pid_t warden = ::fork();
    if (warden < 0) {
      ProcessEnd end;
      end.start_error = errno_text("fork", errno);
      return end;
    }
    if (warden == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      const ProcessEnd end = once(check);
      const bool told = send_end(channel_, end);
      ::_exit(told ? 0 : 1);
    }
    running_check = warden;
    int status = 0;
    while (::waitpid(warden, &status, 0) < 0 && errno == EINTR) {
    }
    running_check = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    ProcessEnd end;
    end.start_error = "the check's warden process " + describe_status(status);
    return end;
  }

  // Forks the check's process; 0 with `end.start_error` when it cannot.
  pid_t start(const Descriptor& check, ProcessEnd& end) {
    std::array<int, 2> pipe{-1, -1};
    if (!settings_.options.nocapture && ::pipe2(pipe.data(), O_CLOEXEC) != 0) {
      end.start_error = errno_text("pipe", errno);
      return 0;
    }
    slot_.clear();
    const pid_t keeper = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) be_check(check, keeper, pipe, closed_, slot_, passthrough_, settings_);
    if (pipe[1] >= 0) ::close(pipe[1]);
    output_.reset(pipe[0]);
    if (pid < 0) {
      end.start_error = errno_text("fork", errno);
      output_.reset();
      return 0;
    }
    // The process makes its group itself, before it can start anything:
    // whatever ends it before then ends it alone (kill(pid) beside
    // kill(-pid) wherever it is ended).
    running_check = pid;
    return pid;
  }

  // Relays what the pipe has; false once it is closed.
  bool relay() {
    std::array<char, 65536> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
    const ssize_t got = ::read(output_.get(), buffer.data(), buffer.size());
    if (got > 0) {
      // A channel that no longer takes frames shows when the end is told.
      (void)send_all(channel_,
                     frame_bytes(static_cast<std::uint8_t>(KeeperFrame::Output),
                                 std::string_view(buffer.data(), static_cast<std::size_t>(got))));
      return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
  }

  static bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  }

  // Until the process exits or its time is up, relaying its output.
  void wait(pid_t pid, ProcessEnd& end) {
    const Fd exit_watch(settings_.pidfd ? pidfd_open(pid) : -1);
    const auto& timeout = settings_.options.timeout;
    const auto deadline =
        timeout ? std::optional(clock::now() + std::chrono::seconds(*timeout)) : std::nullopt;
    for (;;) {
      if (exit_watch.get() < 0 && has_exited(pid)) return;
      int wait_ms = exit_watch.get() < 0 ? 5 : -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
        if (left.count() <= 0) {
          end.timed_out = true;
          return;
        }
        const int capped = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        wait_ms = wait_ms < 0 ? capped : std::min(wait_ms, capped);
      }
      std::array<pollfd, 2> watch{{
          {.fd = output_.get(), .events = POLLIN, .revents = 0},
          {.fd = exit_watch.get(), .events = POLLIN, .revents = 0},
      }};
      const int ready = ::poll(watch.data(), watch.size(), wait_ms);
      if (ready < 0 && errno != EINTR) return;
      if (watch[0].revents != 0 && !relay()) output_.reset();
      if (watch[1].revents != 0) return;
    }
  }

  // Ends what is left of the check, reaps it, ends what it left behind and
  // takes its verdict.
  void reap(pid_t pid, ProcessEnd& end) {
    if (end.timed_out) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid && info.si_code == CLD_STOPPED) {
        end.stopped_by = info.si_status;
      }
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_check = 0;
    end.status = status;
    // The check's orphans are this keeper's children now.
    end.leftovers = static_cast<std::uint32_t>(!has_children() ? 0
                                               : listed_ ? end_children(nullptr, leftover_grace)
                                                         : end_unlisted_children(pid));
    drain();
    if (const auto record = slot_.get()) end.verdict = wire::decode<Verdict>(*record);
  }

  // Without /proc's lists of children: what stayed in the check's process
  // group is ended and reaped; any other child still running cannot be
  // named or ended, but is known to be there, so the check cannot pass.
  static std::size_t end_unlisted_children(pid_t group) {
    ::kill(-group, SIGKILL);
    std::size_t ended = 0;
    const auto until = clock::now() + leftover_grace;
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
      if (pid > 0) {
        // Ended by the SIGKILL above, so it was running; one that had
        // exited already does not count.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++ended;
        continue;
      }
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) return ended;  // no child left
      if (clock::now() >= until) return ended + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // What the pipe still holds, for a moment at most: something the check
  // started may have handed the pipe on to a process outside the keeper.
  void drain() {
    const auto until = clock::now() + drain_time;
    while (output_.get() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
      if (left.count() <= 0) break;
      pollfd watch{.fd = output_.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !relay()) break;
    }
    output_.reset();
  }

  int channel_;
  const KeeperSettings& settings_;
  VerdictSlot& slot_;
  Fd output_;
  bool listed_;
  // The keeper's descriptors a check's process closes.
  std::vector<int> closed_;
  // out() in the check's processes, made once.
  Passthrough passthrough_;
};

template <class Request>
bool read_request(int channel, Request& request) {
  auto* bytes = reinterpret_cast<char*>(&request);
  std::size_t got = 0;
  while (got < sizeof request) {
    const ssize_t n = ::read(channel, bytes + got, sizeof request - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void keep(int channel, pid_t parent, std::span<const Descriptor> registry,
          const KeeperSettings& settings) {
  // The runner may have died before this line: then nobody would end us.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The report process's handlers are not the keeper's.
  reset_signals();
  install_keeper_handlers(&running_check);
  if (const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  // Whatever a check prints through C stdio is written as it prints it.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bind_stream_flush<char>();
  bind_stream_flush<wchar_t>();
  VerdictSlot slot;
  Run run(channel, settings, slot);
  ::sched_getaffinity(0, sizeof run_cpus, &run_cpus);
  KeeperRequest request;
  while (read_request(channel, request)) {
    follow(request.cpu);
    const std::uint32_t index = request.check;
    ProcessEnd end;
    if (index >= registry.size()) {
      end.start_error = "no such check";
    } else if (!slot.usable()) {
      end.start_error = "no shared memory for the verdict";
    } else if (auto ended = run.go(registry[index])) {
      end = std::move(*ended);
    } else {
      continue;  // told by the check's warden
    }
    if (!send_end(channel, end)) {
      break;
    }
  }
  end_children();
  ::_exit(0);
}

namespace {

// Hands the report's process a new keeper's pid and its end of the
// keeper's channel (pid -1 and no descriptor when none could be made).
bool send_keeper(int channel, pid_t pid, int fd) {
  msghdr message{};
  iovec part{.iov_base = &pid, .iov_len = sizeof pid};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof pid)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

void start_keepers(int channel, pid_t parent, std::span<const Descriptor> registry,
                   const KeeperSettings& settings) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  // The report process's handlers are not the starter's: it has nothing to
  // end, and the run's end kills it.
  reset_signals();
  std::uint32_t slot = 0;
  while (read_request(channel, slot)) {
    std::array<int, 2> ends{-1, -1};
    pid_t pid = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0) {
      // Cloned as a child of the report's process, not of this one; with
      // no stack given, the child goes on on a copy of this one's, as after
      // a fork. This process has one thread, so nothing is held by another.
      pid = static_cast<pid_t>(
          ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
      if (pid == 0) {
        ::close(channel);
        ::close(ends[0]);
        keep(ends[1], parent, registry, settings);
      }
      ::close(ends[1]);
    }
    const bool told = send_keeper(channel, pid, pid > 0 ? ends[0] : -1);
    if (ends[0] >= 0) ::close(ends[0]);
    if (!told) break;
  }
  ::_exit(0);
}

}  // namespace qor::check::detail
