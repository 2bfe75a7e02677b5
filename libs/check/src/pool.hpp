// The worker pool: `workers` threads started once for the run (the calling
// thread is the first) take checks from a shared counter, run each with the
// run's executor, retry failures and tell every event, one at a time, under
// one lock. A monitor thread writes out report text that has waited 100 ms,
// tells of slow checks and starts the other workers once a check has run
// for a moment, so that a run of quick checks pays no thread's start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "ledger.hpp"
#include "outcome.hpp"
#include "plan.hpp"
#include "qor/check/options.hpp"
#include "report.hpp"
#include "selection.hpp"

namespace qor::check::detail {

// How one try of a check is run.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `check` once, on behalf of worker `worker` (below the pool's count).
  [[nodiscard]] virtual Outcome run(const Descriptor& check, std::size_t worker) = 0;
  // The most checks it can run at once: the pool runs that many workers
  // at most, whatever the plan asks for.
  [[nodiscard]] virtual std::size_t width() const { return SIZE_MAX; }
};

// What a check must spend to do a thing itself, well under the quickest of
// each measured (`runner_bench` prints them): a system call that writes to
// a pipe, and one that starts a process. A check that ran for less did not,
// and where checks run alone the runner then asks the kernel nothing after
// it: the system calls would cost a trivial check several times its time.
inline constexpr std::chrono::nanoseconds QUICKEST_WRITE{100};
inline constexpr std::chrono::nanoseconds QUICKEST_PROCESS_START{1000};

// On the worker thread itself, its output captured (or, with --nocapture,
// straight through, the failure text on standard error).
class InThread final : public Executor {
 public:
  explicit InThread(const Options& options) : options_(options) {}
  [[nodiscard]] Outcome run(const Descriptor& check, std::size_t worker) override;
  // Where checks run one at a time in a worker process that is the
  // subreaper of what they start: what a check writes straight to
  // descriptors 1 and 2 is its output, and what it leaves running is ended
  // after it, a passing check failing for it.
  void runs_alone() { alone_ = true; }
  [[nodiscard]] std::size_t width() const override { return alone_ ? 1 : SIZE_MAX; }

 private:
  const Options& options_;
  bool alone_ = false;
};

class Pool {
 public:
  // `sinks` are the ones the monitor flushes; `catch_exit`: a check that
  // ends the process with exit or quick_exit is reported and the report
  // completed (when the checks run in the report's own process).
  Pool(std::span<const Planned> planned, const Options& options, const Plan& plan,
       Executor& executor, RunEvents& events, std::vector<ReportSink*> sinks);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // In the report's own process: a check that ends the process with exit or
  // quick_exit while the run goes on is reported failed, `finish` is called
  // to complete the report, and the process ends with 101.
  void catch_exit(std::function<void()> finish);

  // Gives no note of workers that could not be started (another pool of the
  // run gave it).
  void hush() { hushed_ = true; }
  // Standard error shares a terminal with a status line that another
  // process draws: a note clears the line, in the same write, before it.
  void clear_line_before_notes() { clear_line_ = true; }
  // go() starts no monitor: another thread calls start_monitor() once the
  // run has gone on for `SPAWN_DELAY`, the moment the monitor would first
  // act, so that a run that ends sooner starts no thread at all.
  void monitor_later() { monitor_later_ = true; }
  // While go() runs, starts the monitor the run needs and has not got (or,
  // when it cannot be started, the workers); from any thread. False when
  // go() has not begun: it is for later.
  bool start_monitor();

  static constexpr std::chrono::microseconds SPAWN_DELAY{500};

  // Runs every planned check; returns those never started (--fail-fast).
  std::vector<const Descriptor*> go();

  // The process is ending while checks run: see catch_exit.
  [[noreturn]] void end_early();

  // A signal ended the run while checks may run on any of the pool's
  // threads: from another thread, takes the lock as end_early does, never to
  // give it back, and calls `finish`, which completes the report and ends
  // the process.
  [[noreturn]] void end_stopped(const std::function<void()>& finish);

 private:
  struct Running {
    const Descriptor* check = nullptr;
    std::chrono::steady_clock::time_point start;
    bool warned = false;
  };
  using clock = std::chrono::steady_clock;

  void work(std::size_t w);
  Outcome tries(const Descriptor& check, std::size_t w);
  void ended(const Descriptor& check, Outcome outcome);
  void end_event();
  void nudge(clock::time_point when);
  void start_workers();
  void note(std::string lines);
  void watch();
  [[nodiscard]] std::optional<clock::time_point> next_spawn(clock::time_point now) const;
  void give_notices(clock::time_point now, std::optional<clock::time_point>& next);
  void start_monitor_locked();

  std::span<const Planned> planned_;
  const Options& options_;
  const Plan& plan_;
  // Workers: the plan's, as far as the executor can run them.
  std::size_t width_;
  Executor& executor_;
  RunEvents& events_;
  std::vector<ReportSink*> sinks_;
  std::function<void()> finish_;
  bool hushed_ = false;
  bool clear_line_ = false;
  bool monitor_later_ = false;

  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards everything below, the events and the sinks
  std::condition_variable wake_;
  clock::time_point wake_at_ = clock::time_point::max();
  bool done_ = false;
  // Between the start and the end of go(): whether the run needs a monitor,
  // and the monitor once started.
  bool going_ = false;
  bool watched_ = false;
  std::thread monitor_;
  std::vector<std::thread> workers_;
  std::size_t started_ = 1;  // the calling thread is the first worker
  std::vector<char> begun_;  // per planned check: handed to a worker
  std::vector<Running> running_;
};

}  // namespace qor::check::detail
