// The worker process's side: the pool runs as in the report's process, and
// every event it tells goes to the supervisor as a frame.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "channel.hpp"
#include "pool.hpp"
#include "signals.hpp"
#include "streams.hpp"
#include "sweep.hpp"
#include "wire.hpp"
#include "worker_process.hpp"

namespace qor::check::detail {
namespace {

// How often a worker looks for the runner as its parent: whose watch on the
// runner a check closed, and whose watch is still open.
constexpr std::chrono::milliseconds RUNNER_LOOK{20};
constexpr std::chrono::milliseconds RUNNER_LOOK_WATCHED{200};

class FramedEvents final : public RunEvents {
 public:
  FramedEvents(const WorkerChannels& channels, pid_t parent, std::span<const Descriptor> registry)
      : line_(channels.events, parent, channels.events_read),
        out_(channels.events, channels.immediate),
        ack_(channels.ack),
        token_(channels.token),
        registry_(registry) {
    out_.guard(
        [](void* line) {
          const int fd = static_cast<Lifeline*>(line)->get();
          // Nothing more can be told: end, so the supervisor blames the
          // check, and end what the checks left first, for a runner gone
          // already (SIGKILL) can no longer end it.
          if (fd < 0) {
            end_children();
            ::_exit(LOST_CHANNEL);
          }
          return fd;
        },
        &line_);
  }

  void started(const Descriptor& check) override {
    send(WorkerFrame::Started, StartedEvent{.token = token_, .check = index(check)});
    if (ack_ < 0) return;
    out_.flush();
    // Whatever it says, or the end of the socket: the report's line is out,
    // or will never be.
    FrameReader announced(ack_, 0);
    (void)announced.next();
  }
  void slow(const Descriptor& check, std::uint64_t seconds) override {
    send(WorkerFrame::Slow, SlowEvent{.token = token_, .check = index(check), .seconds = seconds});
  }
  void ended(const Descriptor& check, Outcome outcome) override {
    send(WorkerFrame::Ended,
         EndedEvent{.token = token_, .check = index(check), .outcome = std::move(outcome)});
  }
  void done() {
    send(WorkerFrame::Done, DoneEvent{.token = token_});
    out_.flush();
  }
  ReportSink& sink() { return out_; }

 private:
  std::uint32_t index(const Descriptor& check) const {
    return static_cast<std::uint32_t>(&check - registry_.data());
  }
  template <class Event>
  void send(WorkerFrame type, const Event& event) {
    out_ << record_frame(type, event);
  }

  Lifeline line_;
  ReportSink out_;
  int ack_;
  std::uint64_t token_;
  std::span<const Descriptor> registry_;
};

// The worker's one thread beside those that run checks, for its whole life.
// It ends this worker, and what its checks left, once the report's process
// is gone, however it went (SIGKILL included) and whatever a check did to
// this process's signals: it waits for the events pipe to lose its reader.
// It reads descriptors 1 and 2 as they fill (streams.cpp). And it starts the
// pool's monitor once the run has gone on for the monitor's first moment,
// so that a run of quick checks starts no other thread (a second thread
// started while the first runs cost some three times the first, measured on
// the runner's start-up).
class Service {
 public:
  Service(int events, int raw, Pool& pool, pid_t parent)
      : events_(events),
        raw_(raw),
        parent_(parent),
        pool_(&pool),
        due_(clock::now() + Pool::SPAWN_DELAY) {}

  // Starts the thread, which keeps the service (never freed: it serves to
  // the process's end); false when it cannot be started, the service then
  // freed. The thread starts on the calling thread's processor and keeps to
  // it until the monitor's moment: until then, the copies of the pages this
  // process shares with the report's process, made as the checks first write
  // them, interrupt no other processor to flush its translations. (A thread
  // that a sanitizer's runtime starts with this one keeps to it for good.)
  static bool start(int events, int raw, Pool& pool, pid_t parent) {
    const int fd = ::fcntl(events, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return false;
    auto* service = new Service(fd, raw, pool, parent);  // NOLINT(cppcoreguidelines-owning-memory)
    cpu_set_t run_cpus;
    CPU_ZERO(&run_cpus);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int here = ::sched_getcpu();
    if (here >= 0) CPU_SET(here, &one);
    const bool kept = here >= 0 && ::sched_getaffinity(0, sizeof run_cpus, &run_cpus) == 0 &&
                      ::sched_setaffinity(0, sizeof one, &one) == 0;
    // Set before the thread starts, which then owns them.
    service->kept_ = kept;
    service->run_cpus_ = run_cpus;
    bool started = true;
    try {
      std::thread([service] { service->serve(); }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    // This thread runs the checks where the run may.
    if (kept) ::sched_setaffinity(0, sizeof run_cpus, &run_cpus);
    if (!started) {
      ::close(fd);
      delete service;  // NOLINT(cppcoreguidelines-owning-memory)
      return false;
    }
    running = service;
    return true;
  }

  // The pool's go() has returned: the service no longer touches it.
  static void pool_done() {
    if (running == nullptr) return;
    const std::lock_guard lock(running->lock_);
    running->pool_ = nullptr;
  }

 private:
  using clock = std::chrono::steady_clock;

  void serve() {
    for (;;) {
      // The runner is also looked for as this process's parent, now and
      // then: a check may close the watch (a poll that was waiting on it
      // says so only once something wakes it, the runner's end among them),
      // or put a file of its own at its number, which never says the runner
      // has gone. (A parent-death signal set then would come too late for a
      // runner gone already, and would hand what the checks left to nobody.)
      if (::getppid() != parent_) {
        end_children();
        ::_exit(1);
      }
      std::array<pollfd, 2> fds{{{.fd = events_, .events = 0, .revents = 0},
                                 {.fd = raw_, .events = POLLIN, .revents = 0}}};
      auto left = clock::duration::max();
      {
        const std::lock_guard lock(lock_);
        if (pool_ != nullptr) left = std::max(clock::duration::zero(), due_ - clock::now());
      }
      const auto look = events_ < 0 ? RUNNER_LOOK : RUNNER_LOOK_WATCHED;
      const bool looking = left > look;
      if (looking) left = look;
      const bool timed = left != clock::duration::max();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
      const timespec wait{.tv_sec = timed ? static_cast<time_t>(seconds.count()) : 0,
                          .tv_nsec = timed ? static_cast<long>((left - seconds).count()) : 0};
      const int ready = ::ppoll(fds.data(), fds.size(), timed ? &wait : nullptr, nullptr);
      if (ready < 0 || (ready == 0 && looking)) continue;
      if (ready == 0) {
        // First where the run may: the threads started from here on (the
        // monitor, the workers it starts) take this thread's processors.
        if (std::exchange(kept_, false)) ::sched_setaffinity(0, sizeof run_cpus_, &run_cpus_);
        // The moment comes from the start of the pool's run.
        const std::lock_guard lock(lock_);
        if (pool_ != nullptr && !pool_->start_monitor()) {
          due_ = clock::now() + Pool::SPAWN_DELAY;
          continue;
        }
        pool_ = nullptr;
        continue;
      }
      if ((fds[0].revents & POLLNVAL) != 0) {
        events_ = -1;
      } else if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        end_children();
        ::_exit(1);
      }
      if (fds[1].revents != 0 && !serve_raw_output()) raw_ = -1;
    }
  }

  int events_;
  int raw_;
  pid_t parent_;
  std::mutex lock_;
  Pool* pool_;  // until its go() has returned
  clock::time_point due_;
  // Whether the thread keeps to its first processor, and the run's.
  bool kept_ = false;
  cpu_set_t run_cpus_{};
  static inline Service* running = nullptr;
};

}  // namespace

void serve_worker(const WorkerChannels& channels, pid_t parent,
                  std::span<const Descriptor> registry, std::span<const Planned> planned,
                  const Options& options, const Plan& plan) {
  // Nothing of the run outlives the report's process.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  reset_signals();
  // What the checks start and leave is this process's, to end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const bool alone = channels.alone || plan.workers == 1;
  // Everything the process maps (the notes' signal stack, the pool) is
  // mapped before its service thread starts, the first thread beside this.
  install_worker_notes(Lifeline(channels.notes, parent, channels.notes_read), registry,
                       channels.token);
  const int raw = options.nocapture ? -1 : prepare_raw_output(channels.raw, options.output_limit);
  FramedEvents events(channels, parent, registry);
  InThread executor(options);
  if (alone) executor.runs_alone();
  {
    Pool pool(planned, options, plan, executor, events, {&events.sink()});
    if (!channels.first) pool.hush();
    if (channels.status_line) pool.clear_line_before_notes();
    const bool served = Service::start(channels.events, raw, pool, parent);
    // Once the runner is watched, its death no longer kills this process at
    // once, which would hand what the checks left to nobody.
    if (served) {
      ::prctl(PR_SET_PDEATHSIG, 0);
      pool.monitor_later();
    }
    // What the checks print is theirs; with --nocapture it goes straight out.
    if (!options.nocapture) route_standard_streams(served, alone);
    (void)pool.go();
    Service::pool_done();
  }
  // What is left on descriptors 1 and 2 the report's process reads once
  // this process has exited.
  events.done();
  finish_notes();
  std::cout.flush();
  std::exit(0);
}

}  // namespace qor::check::detail
