// The report's side of process isolation: starting the keepers and asking
// them for checks.
#include "isolation.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "channel.hpp"
#include "fd.hpp"
#include "judge.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "wire.hpp"

namespace qor::check::detail {
namespace {

using clock = std::chrono::steady_clock;

// How long past a check's time-out a keeper may take to say how the check
// ended (its own time-out ends the check, its leftovers and its output in
// well under this) before the report's process ends the keeper itself.
constexpr std::chrono::seconds KEEPER_GRACE{2};

// The keeper starter's pid, which the sweeps of this process spare.
std::atomic<pid_t> starter_pid{0};

bool spared(pid_t pid) { return is_recorded_process(pid) || pid == starter_pid.load(); }

// A new keeper's pid and the report's end of its channel, from the starter.
bool receive_keeper(int channel, pid_t& pid, int& fd) {
  auto got = receive_with_descriptor(channel, STARTED_KEEPER_FRAME);
  if (!got) return false;
  const auto started = frame_record<StartedKeeper>(got->frame, StarterFrame::Started);
  if (started && started->pid > 0 && got->fd >= 0) {
    pid = started->pid;
    fd = got->fd;
    return true;
  }
  close_if_open(got->fd);
  return false;
}

// The processor the calling thread keeps to, once keep_to() chose one.
thread_local int kept_cpu = -1;

// Until `fd` has something to read; false once `deadline` passed first.
bool readable_by(int fd, clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready =
        ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read says what is wrong
  }
}

}  // namespace

Keepers::Keepers(std::size_t count, std::span<const Descriptor> registry, KeeperSettings settings)
    : registry_(registry), timeout_(settings.options.timeout) {
  // The processors of the run, one for each worker's thread and keeper in
  // turn; none when the run may use only one.
  if (::sched_getaffinity(0, sizeof run_cpus_, &run_cpus_) == 0 && CPU_COUNT(&run_cpus_) > 1) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &run_cpus_)) cpus_.push_back(cpu);
    }
  }
  // Whatever a keeper leaves when something ends it becomes this process's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  keepers_.reserve(count);
  const pid_t self = ::getpid();
  for (std::size_t i = 0; i < count; ++i) {
    auto forked = fork_with_channel([&](int end) { keep(end, self, registry, settings); });
    if (!forked) {
      start_error_ = std::move(forked.error());
      break;
    }
    record_process(keepers_.size(), forked->pid, SIGTERM);
    keepers_.push_back(*forked);
  }
  if (!keepers_.empty()) start_starter(registry, settings, self);
  reaped_.assign(keepers_.size(), 0);
  slot_cpus_.assign(keepers_.size(), -1);
}

// The starter last, once the keepers it may have to replace are there; it
// keeps none of their channels, so neither does a keeper it starts. A
// starter that cannot be forked only leaves no keeper to put in the place
// of one that ends.
void Keepers::start_starter(std::span<const Descriptor> registry, const KeeperSettings& settings,
                            pid_t self) {
  auto forked = fork_with_channel([&](int end) { start_keepers(end, self, registry, settings); });
  if (!forked) return;
  starter_ = *forked;
  starter_place_ = keepers_.size();
  starter_pid.store(starter_.pid);
  // Ended with the run: it has nothing to clean.
  record_process(starter_place_, starter_.pid, SIGKILL);
}

template <class Life>
std::expected<Keepers::Keeper, std::string> Keepers::fork_with_channel(Life life) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0)
    return std::unexpected(errno_text("socketpair", errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The channels of the keepers before it are the runner's alone.
    for (const Keeper& keeper : keepers_)
      ::close(keeper.channel);
    ::close(ends[0]);
    life(ends[1]);
  }
  ::close(ends[1]);
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    return std::unexpected(errno_text("fork", error));
  }
  return Keeper{pid, ends[0]};
}

Keepers::~Keepers() {
  // A keeper whose channel closes ends what it still has and exits; so
  // does the starter.
  for (const Keeper& keeper : keepers_) {
    close_if_open(keeper.channel);
  }
  for (std::size_t i = 0; i < keepers_.size(); ++i)
    reap(i, 0);
  if (starter_.pid > 0) {
    ::close(starter_.channel);
    (void)wait_for(starter_.pid);
    record_process(starter_place_, 0, 0);
    starter_pid.store(0);
  }
  // The thread that ends the run (a worker's, the first) may use the run's
  // processors again: a later run in this process starts from them.
  if (kept_cpu >= 0 && ::sched_setaffinity(0, sizeof run_cpus_, &run_cpus_) == 0) kept_cpu = -1;
}

int Keepers::keep_to(std::size_t slot) {
  if (cpus_.empty()) return -1;
  int& cpu = slot_cpus_[slot];
  if (cpu >= 0 && cpu == kept_cpu) return cpu;
  if (cpu < 0) {
    // The processor the thread runs on now, which the system chose, unless
    // another slot keeps to it: then the first that none does.
    const std::lock_guard lock(replacing_);
    const auto taken = [&](int c) { return std::ranges::find(slot_cpus_, c) != slot_cpus_.end(); };
    const int here = ::sched_getcpu();
    if (here >= 0 && std::ranges::find(cpus_, here) != cpus_.end() && !taken(here)) {
      cpu = here;
    } else {
      const auto free = std::ranges::find_if(cpus_, [&](int c) { return !taken(c); });
      cpu = free != cpus_.end() ? *free : cpus_[slot % cpus_.size()];
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return -1;
  kept_cpu = cpu;
  return cpu;
}

int Keepers::reap(std::size_t slot, int signal) {
  if (reaped_[slot] != 0 || keepers_[slot].pid <= 0) return 0;
  reaped_[slot] = 1;
  if (signal != 0) ::kill(keepers_[slot].pid, signal);
  const int status = wait_for(keepers_[slot].pid);
  record_process(slot, 0, 0);
  return status;
}

ProcessEnd Keepers::run(std::size_t slot, const Descriptor& check, Capture& output) {
  ProcessEnd end;
  if (slot >= keepers_.size()) {
    end.start_error = start_error_.value_or("no keeper process");
    return end;
  }
  if (keepers_[slot].pid <= 0) {
    end.start_error = "no keeper process could be started in place of one that ended";
    return end;
  }
  const Keeper& keeper = keepers_[slot];
  const KeeperRequest request{.check = static_cast<std::uint32_t>(&check - registry_.data()),
                              .cpu = keep_to(slot)};
  // The keeper ends a check at its time-out; this process ends the keeper
  // a grace later, whatever became of it.
  const auto deadline =
      timeout_ ? std::optional(clock::now() + std::chrono::seconds(*timeout_) + KEEPER_GRACE)
               : std::nullopt;
  bool overdue = false;
  FrameReader reader(keeper.channel);
  if (send_all(keeper.channel, record_frame(KeeperAsk::Run, request))) {
    for (;;) {
      auto frame = reader.take();
      if (!frame) {
        if (deadline && !readable_by(keeper.channel, *deadline)) {
          overdue = true;
          break;
        }
        if (reader.fill() == FrameReader::Read::Closed) break;
        continue;
      }
      if (frame->type == static_cast<std::uint8_t>(KeeperFrame::Output)) {
        output.append(frame->payload);
        continue;
      }
      if (frame->type != static_cast<std::uint8_t>(KeeperFrame::End)) break;
      if (auto decoded = wire::decode<ProcessEnd>(frame->payload)) return std::move(*decoded);
      break;
    }
  }
  replace(slot, overdue, end);
  return end;
}

void Keepers::replace(std::size_t slot, bool overdue, ProcessEnd& end) {
  const std::lock_guard lock(replacing_);
  const pid_t pid = keepers_[slot].pid;
  std::optional<int> stopped_by;
  if (siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid && info.si_code == CLD_STOPPED) {
    stopped_by = info.si_status;
  }
  // The keeper is gone (something ended it), stopped, or speaks no more:
  // what it kept is this process's, as the subreaper of the run, once the
  // keeper is reaped. (Its channel closes before its children are handed
  // on: a sweep before the reap could miss them.)
  const int status = reap(slot, SIGKILL);
  end_children(spared);
  end.timed_out = overdue;
  if (stopped_by) {
    end.keeper_end = "the check's keeper process was stopped by signal " + signal_text(*stopped_by);
  } else if (!overdue || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    end.keeper_end = std::string("the check's keeper process ") +
                     (WIFSIGNALED(status) ? "was " : "") + describe_status(status);
  }
  // Overdue and not stopped: the check timed out and its keeper, killed
  // here, did not say so in time; the time-out is the cause.
  ::close(keepers_[slot].channel);
  keepers_[slot] = {};
  if (starter_.pid <= 0) return;
  const StartRequest asked{.slot = static_cast<std::uint32_t>(slot)};
  Keeper fresh;
  if (send_all(starter_.channel, record_frame(StarterFrame::Start, asked)) &&
      receive_keeper(starter_.channel, fresh.pid, fresh.channel)) {
    record_process(slot, fresh.pid, SIGTERM);
    keepers_[slot] = fresh;
    reaped_[slot] = 0;
  }
}

Outcome Isolated::run(const Descriptor& check, std::size_t worker) {
  Capture output(options_.output_limit);
  const auto start = std::chrono::steady_clock::now();
  ProcessEnd end = keepers_.run(worker, check, output);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return judge_exit(check, output.take(), std::move(end), seconds, options_.timeout);
}

}  // namespace qor::check::detail
