// The worker process's side: the pool runs as in the report's process, and
// every event it tells goes to the supervisor as a frame.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "channel.hpp"
#include "pool.hpp"
#include "signals.hpp"
#include "streams.hpp"
#include "sweep.hpp"
#include "wire.hpp"
#include "worker_process.hpp"

namespace qor::check::detail {
namespace {

// How often a worker whose watch on the runner a check closed looks for it.
constexpr std::chrono::milliseconds RUNNER_LOOK{20};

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
          // Nothing more can be told: end, so the supervisor blames the check.
          if (fd < 0) ::_exit(LOST_CHANNEL);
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

// Ends this worker, and what its checks left, once the report's process is
// gone, however it went (SIGKILL included) and whatever a check did to this
// process's signals: a thread waits for the events pipe to lose its reader.
// False when it cannot be started; then the parent-death signal is all.
bool watch_the_runner(int events, pid_t parent) {
  const int fd = ::fcntl(events, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  try {
    std::thread([fd, parent] {
      pollfd gone{.fd = fd, .events = 0, .revents = 0};
      while (::poll(&gone, 1, -1) < 0 || (gone.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
      }
      // A check closed the descriptor (a poll that was waiting on it says so
      // only once something wakes it, the runner's end among them): the
      // runner is looked for as this process's parent, often. A
      // parent-death signal set now would come too late for a runner gone
      // already, and would hand what the checks left to nobody.
      while ((gone.revents & POLLNVAL) != 0 && ::getppid() == parent)
        std::this_thread::sleep_for(RUNNER_LOOK);
      end_children();
      ::_exit(1);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return false;
  }
  return true;
}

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
  // Once the runner is watched, its death no longer kills this process at
  // once, which would hand what the checks left to nobody.
  if (watch_the_runner(channels.events, parent)) ::prctl(PR_SET_PDEATHSIG, 0);
  const bool alone = channels.alone || plan.workers == 1;
  // What the checks print is theirs; with --nocapture it goes straight out.
  if (!options.nocapture) route_standard_streams(channels.raw, alone, options.output_limit);
  install_worker_notes(Lifeline(channels.notes, parent, channels.notes_read), registry,
                       channels.token);
  FramedEvents events(channels, parent, registry);
  InThread executor(options);
  if (alone) executor.runs_alone();
  {
    Pool pool(planned, options, plan, executor, events, {&events.sink()});
    if (!channels.first) pool.hush();
    if (channels.status_line) pool.clear_line_before_notes();
    (void)pool.go();
  }
  // What is left on descriptors 1 and 2 the report's process reads once
  // this process has exited.
  events.done();
  finish_notes();
  std::cout.flush();
  std::exit(0);
}

}  // namespace qor::check::detail
