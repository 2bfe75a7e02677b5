// The report's side of the default mode: starting worker processes,
// relaying what they tell to the ledger, and settling what a dying worker
// leaves. Single-threaded, so that it may fork a new worker at any time.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>

#include "aftermath.hpp"
#include "capture.hpp"
#include "channel.hpp"
#include "fd.hpp"
#include "judge.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "wire.hpp"
#include "worker_process.hpp"

namespace qor::check::detail {
namespace {

using clock = std::chrono::steady_clock;

// Where the worker process is recorded for the runner's signal handlers,
// after the keepers' places (none in this mode).
constexpr std::size_t WORKER_PLACE = 0;

struct Worker {
  pid_t pid = 0;
  Fd events;
  Fd notes;
  Fd exit_watch;
  Fd ack;
  // The reading end of the pipe the worker's descriptors 1 and 2 are, for
  // what is left in it when the worker dies.
  Fd raw;
  // Held open here, so that the pipe never reads as ended while the worker
  // lives, even when a check closed the worker's end (it opens the pipe
  // again through /proc).
  Fd events_kept;
  // Every event was told as it happened (so what was running is known).
  bool immediate = false;
  // What its notes carry.
  std::uint64_t token = 0;
};

// A token no check can guess from outside its worker's memory.
std::uint64_t fresh_token() {
  std::uint64_t token = 0;
  if (::getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
    token = static_cast<std::uint64_t>(clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 32U);
  }
  return token;
}

// How a worker process ended.
struct Death {
  bool done = false;  // it told the end of its checks
  int status = 0;
  std::optional<Note> note;
  // What the noted check had captured when it ended the process.
  std::string noted_output;
  // It told something no worker tells (a frame longer than the options
  // allow): ended, as if it had crashed.
  bool forged = false;
};

// The largest frame a worker sends: an outcome whose output and failure
// texts, its earlier tries' too, keep within the output limit, and room for
// the rest; none when the output is kept whole.
std::size_t largest_frame(const Options& options) {
  if (options.output_limit == 0) return SIZE_MAX;
  constexpr std::size_t ROOM = std::size_t{1} << 20;
  return 4 * (options.output_limit + failure_text_limit(options.output_limit)) + ROOM;
}

// A worker's pipes, both ends, made before it is forked.
struct WorkerPipes {
  Fd events_read, events_write;
  Fd notes_read, notes_write;
  // --nocapture: the acknowledgement, a socket, so that answering a worker
  // that has just died raises no SIGPIPE here.
  Fd ack_read, ack_write;
  // Otherwise: what its descriptors 1 and 2 become.
  Fd raw_read, raw_write;
};

std::expected<WorkerPipes, std::string> make_worker_pipes(bool nocapture) {
  WorkerPipes pipes;
  const auto make = [](Fd& read, Fd& write, int flags) {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | flags) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
  };
  if (!make(pipes.events_read, pipes.events_write, 0) ||
      !make(pipes.notes_read, pipes.notes_write, 0)) {
    return std::unexpected(errno_text("pipe", errno));
  }
  if (nocapture) {
    std::array<int, 2> ack{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ack.data()) != 0)
      return std::unexpected(errno_text("socketpair", errno));
    pipes.ack_read.reset(ack[0]);
    pipes.ack_write.reset(ack[1]);
  } else if (!make(pipes.raw_read, pipes.raw_write, O_NONBLOCK)) {
    return std::unexpected(errno_text("pipe", errno));
  }
  return pipes;
}

// The note among the bytes a dead worker left on its notes pipe: the one
// that carries its token, the bytes a check wrote on the pipe before it
// passed over; and what the noted check had captured, which follows it.
void find_note(const std::string& noted, std::uint64_t token, Death& death) {
  const std::string_view mark(reinterpret_cast<const char*>(&token), sizeof token);
  constexpr std::size_t TOKEN_AT = offsetof(Note, token);
  for (std::size_t at = noted.find(mark, TOKEN_AT); at != std::string::npos;
       at = noted.find(mark, at + 1)) {
    Note note;
    if (noted.size() - (at - TOKEN_AT) < sizeof note) return;
    std::memcpy(&note, noted.data() + at - TOKEN_AT, sizeof note);
    if (note.magic != Note::MAGIC) continue;
    death.note = note;
    death.noted_output = noted.substr(at - TOKEN_AT + sizeof note);
    return;
  }
}

// Whether process `pid`, a child, has exited (it is not reaped).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

class Supervisor {
 public:
  Supervisor(std::span<const Descriptor> registry, std::span<const Planned> planned,
             const Options& options, const Plan& plan, Ledger& ledger,
             std::span<ReportSink* const> sinks)
      : registry_(registry),
        options_(options),
        plan_(plan),
        ledger_(ledger),
        sinks_(sinks),
        planned_(planned),
        ended_(registry.size(), 0),
        in_batch_(registry.size(), 0),
        crashes_(registry.size()),
        announced_(registry.size(), 0),
        running_(registry.size(), 0),
        since_(registry.size()),
        rest_(planned.begin(), planned.end()) {}

  SupervisedRun go() {
    SupervisedRun run;
    bool first = true;
    // What the run's processes leave becomes this process's, to end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    while ((!suspects_.empty() || !retried_.empty() || !rest_.empty()) && stop_signal() == 0) {
      const bool careful = !suspects_.empty() || !retried_.empty();
      std::vector<Planned> batch;
      std::size_t tries = plan_.tries;
      if (!suspects_.empty()) {
        batch.assign(suspects_.begin(), suspects_.end());
        suspects_.clear();
      } else if (!retried_.empty()) {
        // A check that crashed its worker runs again alone, with the tries
        // it has left.
        batch.push_back(retried_.front());
        retried_.pop_front();
        tries -= crashes_[index(*batch.front().check)].size();
      } else {
        batch.assign(rest_.begin(), rest_.end());
        rest_.clear();
      }
      Worker worker;
      if (auto started = start(batch, careful, tries, first, worker); !started) {
        // What is left runs in the report's own process.
        run.left = batch;
        run.left.insert(run.left.end(), suspects_.begin(), suspects_.end());
        run.left.insert(run.left.end(), retried_.begin(), retried_.end());
        run.left.insert(run.left.end(), rest_.begin(), rest_.end());
        run.why_left = started.error();
        break;
      }
      first = false;
      const Death death = watch(worker);
      record_process(WORKER_PLACE, 0, 0);
      // A signal ended the run (and the worker): the report is completed as
      // it stands.
      if (stop_signal() != 0) break;
      // What its checks started and left running is not to outlive them
      // (orphans are this process's by now: looked for only if it has any).
      if (has_children()) end_children(nullptr, LEFTOVER_GRACE);
      if (death.done) {
        if (death.status != 0) worker_failed_ = death.status;
      } else {
        settle(batch, death, careful, worker.immediate);
      }
      std::ranges::fill(in_batch_, 0);
    }
    // What never ended, and is not left to run, never started: the workers
    // stopped short of it (--fail-fast), or it was dropped after a failure.
    std::vector<char> left(registry_.size(), 0);
    for (const Planned& p : run.left)
      left[index(*p.check)] = 1;
    for (const Planned& p : planned_) {
      if (ended_[index(*p.check)] == 0 && left[index(*p.check)] == 0)
        run.never_started.push_back(p.check);
    }
    run.worker_failed = worker_failed_;
    return run;
  }

 private:
  std::size_t index(const Descriptor& check) const {
    return static_cast<std::size_t>(&check - registry_.data());
  }

  std::expected<void, std::string> start(const std::vector<Planned>& batch, bool careful,
                                         std::size_t tries, bool first, Worker& worker) {
    auto made = make_worker_pipes(options_.nocapture);
    if (!made) return std::unexpected(std::move(made.error()));
    WorkerPipes& pipes = *made;
    // A status line shows what runs, so it hears of every event as it
    // happens (its report still goes out on its own timer).
    worker.immediate = careful || std::ranges::any_of(sinks_, [](const ReportSink* out) {
                         return out->immediate() || out->keeps_footer();
                       });
    Plan plan = plan_;
    plan.tries = tries;
    for (const Planned& p : batch)
      in_batch_[index(*p.check)] = 1;
    // Nothing buffered in this process may be written twice.
    std::cout.flush();
    std::fflush(stdout);
    const pid_t parent = ::getpid();
    worker.token = fresh_token();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const WorkerChannels channels{
          .events = pipes.events_write.get(),
          .notes = pipes.notes_write.get(),
          .ack = pipes.ack_read.get(),
          .immediate = worker.immediate,
          .events_read = pipes.events_read.get(),
          .notes_read = pipes.notes_read.get(),
          .first = first,
          .alone = careful,
          .raw = {pipes.raw_read.get(), pipes.raw_write.get()},
          .token = worker.token,
          .status_line = std::ranges::any_of(sinks_, &ReportSink::keeps_footer)};
      pipes.events_read.reset();
      pipes.notes_read.reset();
      pipes.ack_write.reset();
      serve_worker(channels, parent, registry_, batch, options_, plan);
    }
    if (pid < 0) return std::unexpected(errno_text("fork", errno));
    record_process(WORKER_PLACE, pid, SIGKILL);
    worker.pid = pid;
    ::fcntl(pipes.events_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(pipes.notes_read.get(), F_SETFL, O_NONBLOCK);
    worker.events = std::move(pipes.events_read);
    worker.notes = std::move(pipes.notes_read);
    worker.ack = std::move(pipes.ack_write);
    worker.raw = std::move(pipes.raw_read);
    worker.events_kept = std::move(pipes.events_write);
    worker.exit_watch = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::ranges::fill(running_, 0);
    return {};
  }

  // Reads what the notes pipe has, to its end, so that the writer never
  // blocks; kept within what a check's output may be.
  void read_notes(int fd, std::string& noted) const {
    std::array<char, 65536> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
    const std::size_t most =
        options_.output_limit == 0 ? SIZE_MAX : sizeof(Note) + 2 * options_.output_limit;
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      noted.append(chunk.data(),
                   std::min(static_cast<std::size_t>(got), most - std::min(most, noted.size())));
    }
  }

  // Relays the whole frames read so far, answering each start under
  // --nocapture.
  void relay(FrameReader& reader, const Worker& worker, Death& death) {
    while (auto frame = reader.take()) {
      dispatch(*frame, worker.token, death);
      if (worker.ack.get() >= 0 && frame->type == std::to_underlying(WorkerFrame::Started))
        (void)send_all(worker.ack.get(),
                       frame_bytes(std::to_underlying(ReportFrame::Announced), {}));
    }
  }

  // How long the watch may wait: until the next flush is due, and a few
  // milliseconds at most where no pidfd tells the worker's exit.
  [[nodiscard]] static int wait_ms(bool exit_watched, std::optional<clock::time_point> due) {
    int wait = exit_watched ? -1 : 5;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - clock::now());
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    return wait;
  }

  // Relays the worker's events until it has exited, then what it left in
  // the pipe, and says how it ended.
  Death watch(Worker& worker) {
    Death death;
    FrameReader reader(worker.events.get(), largest_frame(options_));
    bool open = true;
    std::string noted;
    std::optional<clock::time_point> due;
    for (;;) {
      if (stop_signal() != 0) break;
      const int exit_fd = worker.exit_watch.get();
      std::array<pollfd, 3> watch{{
          {.fd = open ? worker.events.get() : -1, .events = POLLIN, .revents = 0},
          {.fd = exit_fd, .events = POLLIN, .revents = 0},
          {.fd = worker.notes.get(), .events = POLLIN, .revents = 0},
      }};
      const int ready = ::poll(watch.data(), watch.size(), wait_ms(exit_fd >= 0, due));
      if (ready < 0 && errno != EINTR) break;
      if (watch[0].revents != 0) {
        open = reader.fill() != FrameReader::Read::Closed;
        relay(reader, worker, death);
        if (reader.overlong()) {
          // Nothing it tells from now on can be trusted.
          death.forged = true;
          ::kill(worker.pid, SIGKILL);
        }
      }
      if (watch[2].revents != 0) read_notes(worker.notes.get(), noted);
      due = flush_due();
      if (watch[1].revents != 0 || (exit_fd < 0 && has_exited(worker.pid))) break;
    }
    death.status = wait_for(worker.pid);
    // What it wrote before it ended; something it started may still hold
    // the pipe, so read what is there, not to its end.
    while (open && reader.fill() == FrameReader::Read::Data)
      relay(reader, worker, death);
    relay(reader, worker, death);
    read_notes(worker.notes.get(), noted);
    // What its checks wrote straight to descriptors 1 and 2 and it had not
    // read: standard error's, as it would have been.
    if (worker.raw.get() >= 0) {
      std::array<char, 65536> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
      for (ssize_t got = 0; (got = ::read(worker.raw.get(), chunk.data(), chunk.size())) > 0;)
        (void)write_all(STDERR_FILENO,
                        std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    if (!death.forged) find_note(noted, worker.token, death);
    return death;
  }

  // Acts on a frame that carries the worker's token and names a check of
  // its batch in the state the frame needs: a start for one not running, a
  // notice or an end for one running. Anything else is dropped.
  void dispatch(const Frame& frame, std::uint64_t token, Death& death) {
    if (const auto event = frame_record<StartedEvent>(frame, WorkerFrame::Started)) {
      if (event->token != token || !in_batch(event->check) || running_[event->check] != 0) return;
      running_[event->check] = 1;
      since_[event->check] = clock::now();
      announce(registry_[event->check]);
    } else if (const auto event = frame_record<SlowEvent>(frame, WorkerFrame::Slow)) {
      if (event->token != token || !running(event->check)) return;
      ledger_.slow(registry_[event->check], event->seconds);
      event_done();
    } else if (auto event = frame_record<EndedEvent>(frame, WorkerFrame::Ended)) {
      // One end for each started check: a second is no worker's.
      if (event->token != token || !running(event->check)) return;
      end(registry_[event->check], std::move(event->outcome));
    } else if (const auto event = frame_record<DoneEvent>(frame, WorkerFrame::Done)) {
      if (event->token == token) death.done = true;
    }
  }

  // A check of the current worker's batch that it was heard to start and
  // not to end.
  [[nodiscard]] bool running(std::uint32_t check) const {
    return in_batch(check) && running_[check] != 0;
  }

  void announce(const Descriptor& check) {
    const std::size_t i = index(check);
    if (announced_[i] != 0) return;
    announced_[i] = 1;
    ledger_.started(check);
    event_done();
  }

  // A check of the current worker's batch that has not ended.
  [[nodiscard]] bool in_batch(std::uint32_t check) const {
    return check < registry_.size() && in_batch_[check] != 0 && ended_[check] == 0;
  }

  void end(const Descriptor& check, Outcome outcome) {
    const std::size_t i = index(check);
    if (!crashes_[i].empty()) {
      // The tries that crashed a worker came first.
      std::vector<Outcome> tries = std::move(crashes_[i]);
      tries.insert(tries.end(), std::make_move_iterator(outcome.failed_tries.begin()),
                   std::make_move_iterator(outcome.failed_tries.end()));
      outcome.failed_tries = std::move(tries);
    }
    ended_[i] = 1;
    running_[i] = 0;
    announce(check);
    ledger_.ended(check, std::move(outcome));
    event_done();
  }

  // A check that could not run at all.
  void fail(const Planned& p, const std::string& why) {
    end(*p.check,
        failed(*p.check, {},
               {FailureKind::Exit, "could not start a worker process: " + why, {}, {}}, 0));
  }

  // The try of `after.blamed` that ended its worker, as a crash: kept for
  // a retry while the check has tries left, its outcome otherwise.
  void blame(const Aftermath& after, const Death& death, const std::vector<Planned>& batch) {
    const Descriptor& blamed = *after.blamed;
    const std::size_t i = index(blamed);
    const FailureKind kind = WIFSIGNALED(death.status) ? FailureKind::Signal : FailureKind::Exit;
    const bool noted = after.noted == after.blamed;
    const double seconds = noted ? death.note->seconds
                           : running_[i] != 0
                               ? std::chrono::duration<double>(clock::now() - since_[i]).count()
                               : 0;
    const bool cut_off = WIFEXITED(death.status) && WEXITSTATUS(death.status) == LOST_CHANNEL;
    std::string message =
        death.forged ? "wrote to the runner's pipe a frame larger than its options allow"
        : cut_off    ? "closed the descriptors the runner reports on, which cannot be opened "
                       "again here (no /proc)"
                     : describe_status(death.status);
    std::string output = noted ? death.noted_output : std::string();
    Outcome crash = failed(blamed, std::move(output), {kind, std::move(message), {}, {}}, seconds);
    if (crashes_[i].size() + 1 < plan_.tries) {
      crashes_[i].push_back(std::move(crash));
      retried_.push_back(*std::ranges::find(batch, &blamed, &Planned::check));
    } else {
      end(blamed, std::move(crash));
    }
  }

  // After a worker died: the check that killed it fails, the checks that
  // ran beside it run again, and so does everything it had not reached.
  void settle(const std::vector<Planned>& batch, const Death& death, bool careful, bool immediate) {
    Aftermath after = aftermath({.registry = registry_,
                                 .batch = batch,
                                 .ended = ended_,
                                 .running = running_,
                                 .note = death.note,
                                 .status = death.status,
                                 .careful = careful,
                                 .immediate = immediate,
                                 .workers = plan_.workers});
    if (after.blamed != nullptr) blame(after, death, batch);
    if (after.none_ran) {
      for (const Planned& p : batch) {
        if (ended_[index(*p.check)] == 0)
          fail(p, "the worker process " + describe_status(death.status) + " before it ran a check");
      }
    }
    std::vector<Planned>& again = after.again;
    const std::vector<Planned>& suspects = after.suspects;
    if (options_.fail_fast && ledger_.failed() > 0) {
      // Only what had started before the failure finishes.
      std::erase_if(again, [&](const Planned& p) { return running_[index(*p.check)] == 0; });
      rest_.clear();
    }
    suspects_.insert(suspects_.begin(), suspects.begin(), suspects.end());
    rest_.insert(rest_.begin(), again.begin(), again.end());
  }

  void event_done() {
    for (ReportSink* out : sinks_)
      out->event_done();
  }

  // Flushes what is due; says when what waits then will be.
  std::optional<clock::time_point> flush_due() {
    const auto now = clock::now();
    std::optional<clock::time_point> next;
    for (ReportSink* out : sinks_) {
      if (const auto due = out->flush_due(now); due && (!next || *due < *next)) next = due;
    }
    return next;
  }

  std::span<const Descriptor> registry_;
  const Options& options_;
  const Plan& plan_;
  Ledger& ledger_;
  std::span<ReportSink* const> sinks_;
  std::span<const Planned> planned_;
  // Per registry index.
  std::vector<char> ended_;
  std::vector<char> in_batch_;  // in the current worker's batch
  // The tries of each check that ended its worker, while it has tries left.
  std::vector<std::vector<Outcome>> crashes_;
  std::deque<Planned> retried_;
  std::vector<char> announced_;
  std::vector<char> running_;  // started in the current worker, not ended
  std::vector<clock::time_point> since_;
  std::deque<Planned> rest_;
  std::deque<Planned> suspects_;
  std::optional<int> worker_failed_;
};

}  // namespace

SupervisedRun supervise(std::span<const Descriptor> registry, std::span<const Planned> planned,
                        const Options& options, const Plan& plan, Ledger& ledger,
                        std::span<ReportSink* const> sinks) {
  Supervisor supervisor(registry, planned, options, plan, ledger, sinks);
  return supervisor.go();
}

}  // namespace qor::check::detail
