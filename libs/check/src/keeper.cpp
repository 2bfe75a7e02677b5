// The keeper: one per worker under process isolation, with one thread. It
// forks each check's process, waits for it, relays its output, ends and
// reaps what it leaves, and tells the report's process how it ended. Where
// /proc lists no children, a warden, a copy of the keeper forked for one
// check, does this for that check alone.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "check_process.hpp"
#include "fd.hpp"
#include "isolation.hpp"
#include "judge.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "wire.hpp"

namespace qor::check::detail {
namespace {

using clock = std::chrono::steady_clock;

// How long the output pipe may keep bringing data once the check's
// processes are gone.
constexpr std::chrono::milliseconds DRAIN_TIME{100};

// The processors the run may use, as the keeper found them, and the one the
// keeper keeps to now (-1: none).
cpu_set_t run_cpus{};
int kept_cpu = -1;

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
  constexpr std::size_t HEADER = 1 + sizeof(std::uint32_t);
  std::array<char, 4096> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): written into
  if (const auto size = wire::encode_into(end, bytes.data() + HEADER, bytes.size() - HEADER)) {
    bytes[0] = static_cast<char>(KeeperFrame::End);
    const auto length = static_cast<std::uint32_t>(*size);
    std::memcpy(bytes.data() + 1, &length, sizeof length);
    return send_all(channel, std::string_view(bytes.data(), HEADER + *size));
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
      : channel_(channel), settings_(settings), slot_(slot), listed_(children_are_listed()) {
    if (settings_.options.nocapture) {
      closed_ = exec_descriptors();
    } else {
      open_output();
    }
  }

  // How the check's process ended; empty when a warden told it already.
  std::optional<ProcessEnd> go(const Descriptor& check) {
    return listed_ ? once(check) : warded(check);
  }

 private:
  [[gnu::hot]] ProcessEnd once(const Descriptor& check) {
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
      self_ = ::getpid();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      const ProcessEnd end = once(check);
      const bool told = send_end(channel_, end);
      ::_exit(told ? 0 : 1);
    }
    running_check = warden;
    const int status = wait_for(warden);
    running_check = 0;
    // What the warden could not end is this keeper's child now, and may
    // still hold the output pipe.
    if (output_.get() >= 0 && has_children()) open_output();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    ProcessEnd end;
    end.start_error = "the check's warden process " + describe_status(status);
    return end;
  }

  // The output of every check this keeper runs: a pipe on the keeper's own
  // standard output and error, which each check's process inherits as they
  // are, read here through its other end, which does not block. A new one
  // replaces it after a check that may have left something holding it.
  void open_output() {
    make_output();
    // The reading end's number may be a new one.
    closed_ = exec_descriptors();
  }
  void make_output() {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      output_error_ = errno_text("pipe", errno);
      output_.reset();
      return;
    }
    // Only the reading end is non-blocking; the copies on 1 and 2 are
    // inherited (no FD_CLOEXEC), the original is not needed.
    ::fcntl(ends[1], F_SETFL, 0);
    if (::dup2(ends[1], STDOUT_FILENO) < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
      output_error_ = errno_text("dup2", errno);
      ::close(ends[0]);
      ::close(ends[1]);
      output_.reset();
      return;
    }
    ::close(ends[1]);
    output_.reset(ends[0]);
  }

  // Forks the check's process; 0 with `end.start_error` when it cannot.
  pid_t start(const Descriptor& check, ProcessEnd& end) {
    if (!settings_.options.nocapture) {
      // Data before the check starts comes from no check of this keeper's:
      // something outside it writes to the pipe. A new pipe leaves it behind
      // (as it does a pipe that failed, or none).
      if (output_.get() < 0 || relay(false) != Read::Empty) open_output();
      if (output_.get() < 0) {
        end.start_error = output_error_;
        return 0;
      }
    }
    slot_.clear();
    const pid_t pid = ::fork();
    if (pid == 0) {
      be_check({.check = check,
                .keeper = self_,
                .closed = closed_,
                .slot = slot_,
                .settings = settings_,
                .run_cpus = kept_cpu >= 0 ? &run_cpus : nullptr});
    }
    if (pid < 0) {
      end.start_error = errno_text("fork", errno);
      return 0;
    }
    // The process makes its group itself, before it can start anything:
    // whatever ends it before then ends it alone (kill(pid) beside
    // kill(-pid) wherever it is ended).
    running_check = pid;
    return pid;
  }

  enum class Read : std::uint8_t { Data, Empty, Closed };
  // Reads what the pipe has once, and relays it unless `keep` is false.
  Read relay(bool keep = true) {
    std::array<char, 65536> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
    const ssize_t got = ::read(output_.get(), buffer.data(), buffer.size());
    if (got > 0) {
      // A channel that no longer takes frames shows when the end is told.
      if (keep) {
        (void)send_all(channel_,
                       frame_bytes(static_cast<std::uint8_t>(KeeperFrame::Output),
                                   std::string_view(buffer.data(), static_cast<std::size_t>(got))));
      }
      return Read::Data;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN) ? Read::Empty : Read::Closed;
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
      if (watch[0].revents != 0 && relay() == Read::Closed) output_.reset();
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
    end.status = wait_for(pid);
    running_check = 0;
    // The check's orphans are this keeper's children now.
    end.leftovers = static_cast<std::uint32_t>(!has_children() ? 0
                                               : listed_ ? end_children(nullptr, LEFTOVER_GRACE)
                                                         : end_unlisted_children(pid));
    // Every process of the check is gone, and what they wrote is in the
    // pipe. A process that could not be ended, or one outside the keeper
    // that still writes, keeps the old pipe: a new one takes its place.
    if (output_.get() >= 0 && (!drain() || end.leftovers > 0)) open_output();
    if (const auto record = slot_.get()) end.verdict = wire::decode<Verdict>(*record);
  }

  // Without /proc's lists of children: what stayed in the check's process
  // group is ended and reaped; any other child still running cannot be
  // named or ended, but is known to be there, so the check cannot pass.
  static std::size_t end_unlisted_children(pid_t group) {
    ::kill(-group, SIGKILL);
    std::size_t ended = 0;
    const auto until = clock::now() + LEFTOVER_GRACE;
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

  // What the pipe still holds; false when data still comes after a moment,
  // from something the check handed the pipe on to outside the keeper.
  bool drain() {
    const auto until = clock::now() + DRAIN_TIME;
    for (;;) {
      const Read read = relay();
      if (read == Read::Closed) {
        output_.reset();
        return true;
      }
      if (read == Read::Empty) return true;
      if (clock::now() >= until) return false;
    }
  }

  int channel_;
  const KeeperSettings& settings_;
  VerdictSlot& slot_;
  // The reading end of the output pipe (capture only), or why there is none.
  Fd output_;
  std::string output_error_ = "no output pipe";
  // This process, the parent of the check's process.
  pid_t self_ = ::getpid();
  bool listed_;
  // The keeper's descriptors a check's process closes.
  std::vector<int> closed_;
};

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
  prepare_check_processes();
  VerdictSlot slot;
  Run run(channel, settings, slot);
  ::sched_getaffinity(0, sizeof run_cpus, &run_cpus);
  FrameReader requests(channel, sizeof(KeeperRequest));
  while (const auto frame = requests.next()) {
    const auto request = frame_record<KeeperRequest>(*frame, KeeperAsk::Run);
    if (!request) break;
    follow(request->cpu);
    const std::uint32_t index = request->check;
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

}  // namespace qor::check::detail
