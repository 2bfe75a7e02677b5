// The worker pool and its monitor.
#include "pool.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "capture.hpp"
#include "channel.hpp"
#include "judge.hpp"
#include "signals.hpp"
#include "streams.hpp"
#include "sweep.hpp"

namespace qor::check::detail {
namespace {

std::atomic<Pool*> active_pool{nullptr};
// The worker slot of the calling thread, while it runs a check.
thread_local std::optional<std::size_t> worker_slot;

bool address_space_limited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Under a limit of the address space, malloc keeps to one arena: each more,
// made on a thread's first allocation, would take 64 MiB of the limit, and
// then the runner's own allocations fail. Set before any thread of the run
// allocates (the monitor, or a worker process's service thread, which
// starts it).
void keep_to_one_arena() {
  if (address_space_limited()) ::mallopt(M_ARENA_MAX, 1);
}

// Under a limit of the address space, threads are started only as long as
// room is kept beside their stacks for what the runner itself allocates as
// the run goes on (its reports, the checks' output): a mapping of that size
// is held while they start and given back once they have.
class Headroom {
 public:
  Headroom() {
    if (!address_space_limited()) return;
    held_ = ::mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Headroom() {
    if (held_ != MAP_FAILED) ::munmap(held_, SIZE);
  }
  Headroom(const Headroom&) = delete;
  Headroom& operator=(const Headroom&) = delete;

 private:
  static constexpr std::size_t SIZE = std::size_t{256} << 20;
  void* held_ = MAP_FAILED;
};

extern "C" void process_ended_during_run() {
  if (Pool* pool = active_pool.exchange(nullptr)) pool->end_early();
}

}  // namespace

Outcome InThread::run(const Descriptor& check, std::size_t /*worker*/) {
  const bool capture = !options_.nocapture;
  Capture captured(options_.output_limit);
  set_running_check(&check, capture ? &captured : nullptr);
  if (alone_) raw_output_begins();
  BodyEnd body =
      run_body(check, capture ? &captured : nullptr, failure_text_limit(options_.output_limit));
  const std::chrono::duration<double> took(body.seconds);
  // What it wrote straight to descriptors 1 and 2 comes after the rest.
  if (alone_) captured.append(raw_output_ends(took >= QUICKEST_WRITE));
  set_running_check(nullptr);
  std::string output = capture ? captured.take() : std::string();
  if (!capture && body.fault) {
    std::cout.flush();
    std::cerr << failure_header(check, body.fault->place) << body.fault->message << '\n'
              << std::flush;
  }
  Outcome outcome = judge(check, std::move(output), std::move(body), !capture);
  if (!alone_ || took < QUICKEST_PROCESS_START || !has_children()) return outcome;
  return judge_leftovers(check, std::move(outcome), end_children(nullptr, LEFTOVER_GRACE));
}

Pool::Pool(std::span<const Planned> planned, const Options& options, const Plan& plan,
           Executor& executor, RunEvents& events, std::vector<ReportSink*> sinks)
    : planned_(planned),
      options_(options),
      plan_(plan),
      width_(std::min(plan.workers, executor.width())),
      executor_(executor),
      events_(events),
      sinks_(std::move(sinks)),
      begun_(planned.size(), 0),
      running_(width_) {}

Pool::~Pool() {
  Pool* self = this;
  active_pool.compare_exchange_strong(self, nullptr);
}

void Pool::catch_exit(std::function<void()> finish) {
  finish_ = std::move(finish);
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    std::atexit(process_ended_during_run);
    std::at_quick_exit(process_ended_during_run);
  });
  active_pool.store(this);
}

std::vector<const Descriptor*> Pool::go() {
  keep_to_one_arena();
  {
    const std::lock_guard lock(mutex_);
    // The monitor starts workers, gives slow-check notices and flushes what
    // waits in buffered sinks: a run that needs none of that goes without.
    watched_ = width_ > 1 || plan_.notices ||
               std::ranges::any_of(sinks_, [](const ReportSink* out) { return !out->immediate(); });
    going_ = true;
    if (!monitor_later_) start_monitor_locked();
  }
  work(0);
  {
    // Every check is taken: no worker starts now, and the monitor serves
    // the others (notices, flushing) until their last check ends.
    const std::lock_guard lock(mutex_);
    started_ = width_;
  }
  for (std::thread& worker : workers_)
    worker.join();
  {
    // No monitor starts from now on.
    const std::lock_guard lock(mutex_);
    done_ = true;
    going_ = false;
  }
  wake_.notify_one();
  if (monitor_.joinable()) monitor_.join();
  Pool* self = this;
  active_pool.compare_exchange_strong(self, nullptr);
  std::vector<const Descriptor*> never;
  for (std::size_t i = 0; i < planned_.size(); ++i) {
    if (begun_[i] == 0) never.push_back(planned_[i].check);
  }
  return never;
}

bool Pool::start_monitor() {
  const std::lock_guard lock(mutex_);
  start_monitor_locked();
  return going_ || done_;
}

// Called with the lock held.
void Pool::start_monitor_locked() {
  if (!going_ || monitor_.joinable()) return;
  if (watched_) {
    try {
      monitor_ = std::thread([this] { watch(); });
      return;
    } catch (const std::system_error&) {
      // Without a monitor every event is written as it ends.
      for (ReportSink* out : sinks_)
        out->set_immediate();
    }
  }
  // Nothing could start workers later: start them all now.
  start_workers();
}

// The checks running now fail, the report is completed, and the status is
// 101 whatever the exit status was.
void Pool::end_early() {
  // A thread that holds the lock for a moment lets go of it; one that
  // cannot (it is the one ending the process) must not hold us up.
  std::unique_lock lock(mutex_, std::defer_lock);
  for (int i = 0; i < 1000 && !lock.try_lock(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::optional<std::size_t> self = worker_slot;
  std::vector<const Descriptor*> blamed;
  for (std::size_t w = 0; w < running_.size(); ++w) {
    if (running_[w].check != nullptr && (!self || *self == w)) blamed.push_back(running_[w].check);
  }
  std::string lines;
  for (const Descriptor* check : blamed) {
    lines += "error: the process was ended by check '";
    lines += check->name;
    lines += "' while it ran\n";
  }
  if (!lines.empty()) note(lines);
  for (Running& slot : running_) {
    const Descriptor* check = slot.check;
    if (check == nullptr) continue;
    slot.check = nullptr;
    std::string message = std::ranges::find(blamed, check) != blamed.end()
                              ? "the process was ended by this check while it ran"
                              : "the process was ended by another check while this one ran";
    events_.ended(*check, failed(*check, {}, {FailureKind::Exit, std::move(message), {}, {}},
                                 std::chrono::duration<double>(clock::now() - slot.start).count()));
  }
  if (finish_) finish_();
  for (ReportSink* out : sinks_)
    out->flush();
  std::_Exit(FAILED);
}

void Pool::end_stopped(const std::function<void()>& finish) {
  std::unique_lock lock(mutex_, std::defer_lock);
  for (int i = 0; i < 1000 && !lock.try_lock(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_.store(true);
  finish();
  die_of_stop();
}

void Pool::work(std::size_t w) {
  prepare_thread();
  for (;;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= planned_.size()) return;
    const Planned& p = planned_[index];
    {
      const std::lock_guard lock(mutex_);
      if (stop_.load(std::memory_order_relaxed)) return;
      begun_[index] = 1;
      events_.started(*p.check);
      end_event();
      if (!p.ignore) {
        running_[w] = {p.check, clock::now(), false};
        if (plan_.notices) nudge(running_[w].start + std::chrono::seconds(options_.warn_after));
      }
    }
    Outcome outcome;
    if (p.ignore) {
      outcome.status = Status::Ignored;
    } else {
      worker_slot = w;
      outcome = tries(*p.check, w);
      worker_slot.reset();
    }
    const std::lock_guard lock(mutex_);
    running_[w].check = nullptr;
    if (outcome.status == Status::Failed && options_.fail_fast) stop_.store(true);
    ended(*p.check, std::move(outcome));
  }
}

// Runs `check` until it passes or has had every try.
Outcome Pool::tries(const Descriptor& check, std::size_t w) {
  std::vector<Outcome> failures;
  // What the earlier tries keep of their texts, together, is bounded as one
  // try's output is: the oldest give theirs up first.
  const std::size_t limit = options_.output_limit;
  std::size_t kept = 0;
  std::size_t oldest = 0;
  for (;;) {
    Outcome outcome = executor_.run(check, w);
    enforce_time_limit(outcome, options_);
    if (outcome.status != Status::Failed || failures.size() + 1 >= plan_.tries) {
      outcome.failed_tries = std::move(failures);
      return outcome;
    }
    kept += outcome.output.size() + outcome.message.size();
    failures.push_back(std::move(outcome));
    while (limit != 0 && kept > limit && oldest + 1 < failures.size()) {
      Outcome& old = failures[oldest++];
      kept -= old.output.size() + old.message.size();
      std::string("[... the output of this try was not kept ...]\n").swap(old.output);
      bound_text(old.message, 256);
      kept += old.output.size() + old.message.size();
    }
  }
}

// Called with the lock held.
void Pool::ended(const Descriptor& check, Outcome outcome) {
  // A passing check's output is shown only when asked for. (Swapped out:
  // assigning an empty string would keep the capacity.)
  if (outcome.status == Status::Ok && !options_.show_output) std::string().swap(outcome.output);
  events_.ended(check, std::move(outcome));
  end_event();
}

// Called with the lock held after each event.
void Pool::end_event() {
  for (ReportSink* out : sinks_) {
    out->event_done();
    if (const auto since = out->pending_since()) nudge(*since + ReportSink::FLUSH_DELAY);
  }
}

// Wakes the monitor when it must act before it planned to.
void Pool::nudge(clock::time_point when) {
  if (when < wake_at_) {
    wake_at_ = when;
    wake_.notify_one();
  }
}

// Writes `lines` to standard error in one write, the status line erased
// first, so that no piece of it stays above them.
void Pool::note(std::string lines) {
  for (ReportSink* out : sinks_)
    out->erase_footer();
  if (clear_line_ && ::isatty(STDERR_FILENO) == 1) lines.insert(0, "\r\x1b[K");
  (void)write_all(STDERR_FILENO, lines);
}

// Starts the workers not yet started, with the lock held. Those that cannot
// be started are noted once; the run goes on without them.
void Pool::start_workers() {
  workers_.reserve(width_ - 1);
  const Headroom headroom;
  for (std::size_t w = started_; w < width_; ++w) {
    try {
      workers_.emplace_back([this, w] { work(w); });
    } catch (const std::system_error& e) {
      if (hushed_) break;
      note("note: started " + std::to_string(workers_.size() + 1) + " of " +
           std::to_string(width_) + " worker threads (" + e.what() +
           "); the checks run on those\n");
      break;
    }
  }
  started_ = width_;
}

// When the other workers are to start: once a running check has run for a
// moment. Empty when they have started.
std::optional<Pool::clock::time_point> Pool::next_spawn(clock::time_point now) const {
  if (started_ >= width_) return std::nullopt;
  clock::time_point spawn = now + SPAWN_DELAY;
  for (const Running& slot : running_) {
    if (slot.check != nullptr) spawn = std::min(spawn, slot.start + SPAWN_DELAY);
  }
  return spawn;
}

void Pool::give_notices(clock::time_point now, std::optional<clock::time_point>& next) {
  if (!plan_.notices) return;
  const auto warn_after = std::chrono::seconds(options_.warn_after);
  for (Running& slot : running_) {
    if (slot.check == nullptr || slot.warned) continue;
    if (slot.start + warn_after <= now) {
      slot.warned = true;
      events_.slow(*slot.check, options_.warn_after);
      end_event();
    } else if (!next || slot.start + warn_after < *next) {
      next = slot.start + warn_after;
    }
  }
}

void Pool::watch() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    const auto now = clock::now();
    std::optional<clock::time_point> next = next_spawn(now);
    if (next && *next <= now) {
      start_workers();
      next.reset();
    }
    // Notices first, so that their text is flushed on this round's timer.
    give_notices(now, next);
    for (ReportSink* out : sinks_) {
      if (const auto due = out->flush_due(now); due && (!next || *due < *next)) next = due;
    }
    wake_at_ = next.value_or(clock::time_point::max());
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace qor::check::detail
