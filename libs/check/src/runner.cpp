// The run: selection, the worker pool and the outcome of each check.
// Workers started once for the run take checks from a shared counter and
// report each outcome themselves, under one mutex; a monitor thread writes
// out report text that has waited 100 ms and tells of slow checks.
#include "qor/check/runner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "isolation.hpp"
#include "qor/check/options.hpp"
#include "report.hpp"

namespace qor::check {
namespace {

using detail::Capture;
using detail::FailureKind;
using detail::Outcome;
using detail::Output;
using detail::Status;
using clock = std::chrono::steady_clock;

constexpr int FAILED = 101;

// 1 + retries, saturating.
std::size_t tries_of(std::size_t retries) {
  return retries == std::numeric_limits<std::size_t>::max() ? retries : retries + 1;
}

// A selected check and whether it is reported as ignored instead of run.
struct Planned {
  const Descriptor* check;
  bool ignore;
};

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

std::vector<Planned> select(std::span<const Descriptor> registry, const Options& options) {
  std::vector<Planned> planned;
  for (const Descriptor& check : registry) {
    const auto hit = [&](const std::string& pattern) {
      return matches(check.name, pattern, options.exact);
    };
    if (!options.filters.empty() && std::ranges::none_of(options.filters, hit)) continue;
    if (std::ranges::any_of(options.skip, hit)) continue;
    if (options.run_ignored == RunIgnored::Only && !check.ignore) continue;
    if (options.exclude_expected_failures && check.expected_failure) continue;
    const bool ignore =
        (check.ignore && options.run_ignored == RunIgnored::No) || !options.run_tests;
    planned.push_back({&check, ignore});
  }
  if (const auto& part = options.partition) {
    std::vector<Planned> kept;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const std::size_t bucket = part->kind == Partition::Kind::Count
                                     ? i % part->count
                                     : partition_bucket(planned[i].check->name, part->count);
      if (bucket + 1 == part->index) kept.push_back(planned[i]);
    }
    planned = std::move(kept);
  }
  return planned;
}

// The same order from the same seed on every machine: a SplitMix64 stream
// drives a Fisher-Yates shuffle (no standard distribution, whose results
// differ between libraries).
void shuffle(std::vector<Planned>& planned, std::uint64_t seed) {
  std::uint64_t state = seed;
  const auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  for (std::size_t i = planned.size(); i > 1; --i) {
    std::swap(planned[i - 1], planned[next() % i]);
  }
}

std::string place(std::string_view file, std::uint_least32_t line, std::uint_least32_t column) {
  std::string text(file);
  text += ':';
  text += std::to_string(line);
  text += ':';
  text += std::to_string(column);
  return text;
}

std::string place(const Descriptor& check) {
  return place(check.source_file, check.start_line, check.start_col);
}

std::string failure_header(const Descriptor& check, std::string_view where) {
  std::string text = "check '";
  text += check.name;
  text += "' failed at ";
  text += where;
  text += ":\n";
  return text;
}

// Appends `text` on a line of its own.
void append_block(std::string& output, std::string_view text) {
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += text;
}

// How a check's body ended, before expected failures are minded.
struct Fault {
  FailureKind kind = FailureKind::Assert;
  std::string message;
  std::string place;
};

struct BodyEnd {
  std::optional<Fault> fault;
  double seconds = 0;
};

BodyEnd run_body(const Descriptor& check, std::ostream* sink) {
  BodyEnd end;
  const auto start = clock::now();
  {
    const detail::SinkScope scope(sink);
    try {
      check.function();
    } catch (const Failure& f) {
      end.fault = Fault{FailureKind::Assert, f.what(),
                        place(f.where().file_name(), f.where().line(), f.where().column())};
    } catch (const std::exception& e) {
      end.fault = Fault{FailureKind::Exception, e.what(), place(check)};
    } catch (...) {
      end.fault =
          Fault{FailureKind::Exception, "a non-standard exception escaped the check", place(check)};
    }
  }
  end.seconds = std::chrono::duration<double>(clock::now() - start).count();
  return end;
}

// A failure whatever the check expected: a crash, a time-out, an exit.
Outcome failed(const Descriptor& check, std::string output, Fault fault, double seconds) {
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.kind = fault.kind;
  outcome.seconds = seconds;
  outcome.place = fault.place.empty() ? place(check) : std::move(fault.place);
  append_block(output, failure_header(check, outcome.place) + fault.message + '\n');
  outcome.output = std::move(output);
  outcome.message = std::move(fault.message);
  return outcome;
}

// Turns "the body ended with `fault`" into the check's outcome, minding
// expected failures. `shown` is false when the failure text went straight
// to standard error (--nocapture).
Outcome judge(const Descriptor& check, std::string output, std::optional<Fault> fault,
              double seconds, bool shown = true) {
  if (check.expected_failure) {
    Outcome outcome;
    outcome.output = std::move(output);
    outcome.seconds = seconds;
    outcome.place = place(check);
    if (!fault) {
      outcome.status = Status::Failed;
      outcome.message = "check did not fail as expected at " + outcome.place;
      outcome.note = true;
    }
    return outcome;
  }
  if (!fault) {
    Outcome outcome;
    outcome.output = std::move(output);
    outcome.seconds = seconds;
    return outcome;
  }
  if (shown) return failed(check, std::move(output), std::move(*fault), seconds);
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.kind = fault->kind;
  outcome.seconds = seconds;
  outcome.place = std::move(fault->place);
  outcome.message = std::move(fault->message);
  outcome.output = std::move(output);
  return outcome;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  std::string text = std::to_string(count);
  text += ' ';
  text += count == 1 ? one : many;
  return text;
}

// One check's process, seen from the runner: the child's verdict is the
// check's, minded for expected failures; a crash, an exit without a
// verdict, a time-out and processes left running fail any check.
Outcome from_child(const Descriptor& check, detail::ChildEnd end, double seconds,
                   std::optional<std::uint64_t> timeout) {
  if (end.spawn_error) {
    return failed(
        check, std::move(end.output),
        {FailureKind::Exit, "could not start the check's process: " + *end.spawn_error, {}},
        seconds);
  }
  if (end.timed_out) {
    std::string message = end.stopped_by
                              ? "stopped by signal " + detail::signal_text(*end.stopped_by)
                              : "timed out after " + std::to_string(timeout.value_or(0)) + " s";
    return failed(check, std::move(end.output), {FailureKind::Timeout, std::move(message), {}},
                  seconds);
  }
  if (WIFSIGNALED(end.status)) {
    return failed(check, std::move(end.output),
                  {FailureKind::Signal, detail::describe_status(end.status), {}}, seconds);
  }
  if (!end.verdict || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
    std::string message = detail::describe_status(end.status);
    if (!end.verdict && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
      message += " without a verdict";
    return failed(check, std::move(end.output), {FailureKind::Exit, std::move(message), {}},
                  seconds);
  }
  detail::Verdict& verdict = *end.verdict;
  std::optional<Fault> fault;
  if (verdict.failed)
    fault = Fault{verdict.kind, std::move(verdict.message), std::move(verdict.place)};
  Outcome outcome = judge(check, std::move(end.output), std::move(fault), verdict.seconds);
  if (verdict.leftovers > 0 && outcome.status == Status::Ok) {
    return failed(check, std::move(outcome.output),
                  {FailureKind::Exit,
                   "left " + plural(verdict.leftovers, "process", "processes") + " running",
                   {}},
                  verdict.seconds);
  }
  return outcome;
}

// The reporters of one run, fed the same events: standard output's and,
// for a build system, a JUnit file.
class Fanout final : public detail::Reporter {
 public:
  void add(std::unique_ptr<detail::Reporter> reporter) {
    reporters_.push_back(std::move(reporter));
  }
  void list(std::span<const detail::Listed> checks) override {
    for (auto& r : reporters_)
      r->list(checks);
  }
  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    for (auto& r : reporters_)
      r->run_start(count, seed);
  }
  void check_start(const Descriptor& check) override {
    for (auto& r : reporters_)
      r->check_start(check);
  }
  void check_slow(const Descriptor& check, std::uint64_t seconds) override {
    for (auto& r : reporters_)
      r->check_slow(check, seconds);
  }
  void check_end(const Descriptor& check, const Outcome& outcome) override {
    for (auto& r : reporters_)
      r->check_end(check, outcome);
  }
  void run_end(const detail::Summary& summary) override {
    for (auto& r : reporters_)
      r->run_end(summary);
  }

 private:
  std::vector<std::unique_ptr<detail::Reporter>> reporters_;
};

struct Environment {
  std::optional<std::string> junit_file;
  std::optional<std::string> premature_exit_file;
};

const char* variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<std::size_t> decimal(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// The test protocol of build systems, read from the environment.
std::expected<Environment, std::string> read_environment(Options& options) {
  Environment environment;
  const char* total = variable("TEST_TOTAL_SHARDS");
  const char* index = variable("TEST_SHARD_INDEX");
  if ((total == nullptr) != (index == nullptr)) {
    return std::unexpected(
        "the environment variables TEST_TOTAL_SHARDS and TEST_SHARD_INDEX must be set together");
  }
  if (total != nullptr) {
    const auto shards = decimal(total);
    if (!shards || *shards == 0) {
      return std::unexpected("TEST_TOTAL_SHARDS must be a number > 0 (was " + std::string(total) +
                             ")");
    }
    const auto shard = decimal(index);
    if (!shard || *shard >= *shards) {
      return std::unexpected("TEST_SHARD_INDEX must be a number below TEST_TOTAL_SHARDS (was " +
                             std::string(index) + ")");
    }
    if (!options.partition) {
      options.partition = Partition{Partition::Kind::Count, *shard + 1, *shards};
    }
    if (const char* status = variable("TEST_SHARD_STATUS_FILE")) touch(status);
  }
  if (const char* file = variable("XML_OUTPUT_FILE")) environment.junit_file = file;
  if (const char* file = variable("TEST_PREMATURE_EXIT_FILE"))
    environment.premature_exit_file = file;
  return environment;
}

// Writes a refusal or a runner error as the one `error: ` line.
int refuse(std::string_view reason) {
  std::string line = "error: ";
  line += reason;
  line += '\n';
  std::cout.flush();
  std::cerr << line << std::flush;
  return FAILED;
}

// In a check's own process: run the one check and send the verdict.
int serve_child(std::span<const Descriptor> registry, const Options& options,
                std::string_view program) {
  const ChildRun& child = *options.child;
  Capture capture(options.output_limit);
  if (!detail::enter_child(static_cast<pid_t>(child.parent), child.fd,
                           options.nocapture ? nullptr : &capture, program)) {
    return FAILED;
  }
  // Whatever the check prints through C stdio survives a crash that follows.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string_view name = options.filters.front();
  const auto found = std::ranges::lower_bound(registry, name, {}, &Descriptor::name);
  detail::Verdict verdict;
  if (found == registry.end() || found->name != name) {
    verdict.failed = true;
    verdict.kind = FailureKind::Exit;
    verdict.message = "no check is named " + std::string(name);
  } else {
    std::ostream sink(&capture);
    if (options.nocapture) std::cout << std::unitbuf;
    BodyEnd body = run_body(*found, options.nocapture ? nullptr : &sink);
    verdict.seconds = body.seconds;
    verdict.leftovers = static_cast<std::uint32_t>(detail::end_descendants());
    if (body.fault) {
      verdict.failed = true;
      verdict.kind = body.fault->kind;
      verdict.message = std::move(body.fault->message);
      verdict.place = std::move(body.fault->place);
    }
    capture.write_to(STDOUT_FILENO);
  }
  detail::send_verdict(child.fd, verdict);
  ::close(child.fd);
  return 0;
}

class Run;
std::atomic<Run*> active_run{nullptr};
// The worker slot of the calling thread, while it runs a check.
thread_local std::optional<std::size_t> worker_slot;

extern "C" void process_ended_during_run();

class Run {
 public:
  struct Settings {
    std::size_t workers = 1;
    bool fail_fast = false;
    std::size_t tries = 1;
    bool show_output = false;
    bool nocapture = false;
    std::uint64_t warn_after = 60;
    std::size_t output_limit = 0;
    std::optional<std::uint64_t> timeout;
    std::size_t filtered_out = 0;
  };

  Run(const std::vector<Planned>& planned, Settings settings, detail::Reporter& reporter,
      std::vector<Output*> outputs, const detail::Children* children)
      : planned_(planned),
        settings_(settings),
        reporter_(reporter),
        outputs_(std::move(outputs)),
        children_(children),
        running_(settings.workers) {}

  detail::Summary go(std::optional<std::uint64_t> seed) {
    start_ = clock::now();
    {
      const std::lock_guard lock(mutex_);
      reporter_.run_start(planned_.size(), seed);
    }
    static std::once_flag handlers;
    std::call_once(handlers, [] {
      std::atexit(process_ended_during_run);
      std::at_quick_exit(process_ended_during_run);
    });
    active_run.store(this);

    const bool watched =
        settings_.workers > 1 ||
        std::ranges::any_of(outputs_, [](const Output* out) { return !out->immediate(); });
    std::thread monitor;
    if (watched) {
      try {
        monitor = std::thread([this] { watch(); });
      } catch (const std::system_error&) {
        // Without a monitor every event is written as it ends.
        for (Output* out : outputs_)
          out->set_immediate();
      }
    }
    if (!monitor.joinable()) {
      // Nothing could start workers later: start them all now.
      const std::lock_guard lock(mutex_);
      start_workers();
    }
    work(0);
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (monitor.joinable()) monitor.join();
    for (std::thread& worker : workers_)
      worker.join();
    active_run.store(nullptr);
    return finish();
  }

  // The process is ending while checks run (std::exit, std::quick_exit):
  // the checks running now fail, the report is completed, and the status
  // is 101 whatever the exit status was.
  [[noreturn]] void end_early() {
    // A thread that holds the lock for a moment lets go of it; one that
    // cannot (it is the one ending the process) must not hold us up.
    std::unique_lock lock(mutex_, std::defer_lock);
    for (int i = 0; i < 1000 && !lock.try_lock(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::optional<std::size_t> self = worker_slot;
    std::vector<const Descriptor*> blamed;
    for (std::size_t w = 0; w < running_.size(); ++w) {
      if (running_[w].check != nullptr && (!self || *self == w))
        blamed.push_back(running_[w].check);
    }
    std::string lines;
    for (const Descriptor* check : blamed) {
      lines += "error: the process was ended by check '";
      lines += check->name;
      lines += "' while it ran\n";
    }
    if (!lines.empty()) (void)!::write(STDERR_FILENO, lines.data(), lines.size());
    for (Running& slot : running_) {
      const Descriptor* check = slot.check;
      if (check == nullptr) continue;
      slot.check = nullptr;
      std::string message = std::ranges::find(blamed, check) != blamed.end()
                                ? "the process was ended by this check while it ran"
                                : "the process was ended by another check while this one ran";
      record(*check, failed(*check, {}, {FailureKind::Exit, std::move(message), {}},
                            std::chrono::duration<double>(clock::now() - slot.start).count()));
    }
    (void)finish_locked();
    std::_Exit(FAILED);
  }

 private:
  struct Running {
    const Descriptor* check = nullptr;
    clock::time_point start;
    bool warned = false;
  };

  void work(std::size_t w) {
    Capture capture(settings_.output_limit);
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= planned_.size()) return;
      const Planned& p = planned_[index];
      {
        const std::lock_guard lock(mutex_);
        if (stop_.load(std::memory_order_relaxed)) return;
        reporter_.check_start(*p.check);
        end_event();
        if (!p.ignore) {
          running_[w] = {p.check, clock::now(), false};
          // The harness tells of slow checks only when several run at once.
          if (settings_.workers > 1)
            nudge(running_[w].start + std::chrono::seconds(settings_.warn_after));
        }
      }
      Outcome outcome;
      if (p.ignore) {
        outcome.status = Status::Ignored;
      } else {
        worker_slot = w;
        outcome = tries(*p.check, w, capture);
        worker_slot.reset();
      }
      const std::lock_guard lock(mutex_);
      running_[w].check = nullptr;
      if (outcome.status == Status::Failed && settings_.fail_fast) stop_.store(true);
      record(*p.check, std::move(outcome));
    }
  }

  // Runs `check` until it passes or has had every try.
  Outcome tries(const Descriptor& check, std::size_t w, Capture& capture) {
    std::vector<Outcome> failures;
    for (;;) {
      Outcome outcome = once(check, w, capture);
      if (outcome.status != Status::Failed || failures.size() + 1 >= settings_.tries) {
        outcome.failed_tries = std::move(failures);
        return outcome;
      }
      failures.push_back(std::move(outcome));
    }
  }

  Outcome once(const Descriptor& check, std::size_t w, Capture& capture) {
    if (children_ != nullptr) {
      const auto start = clock::now();
      detail::ChildEnd end = children_->run(check.name, w);
      const double seconds = std::chrono::duration<double>(clock::now() - start).count();
      Outcome outcome = from_child(check, std::move(end), seconds, settings_.timeout);
      if (settings_.nocapture) {
        // The check's text goes straight through, as it would in-process.
        const std::lock_guard lock(mutex_);
        for (Output* out : outputs_) {
          if (out->fd() == STDOUT_FILENO) {
            *out << std::string_view(outcome.output);
            out->event_done();
          }
        }
        outcome.output.clear();
      }
      return outcome;
    }
    std::optional<std::ostream> sink;
    if (!settings_.nocapture) {
      capture.reset();
      sink.emplace(&capture);
    }
    BodyEnd body = run_body(check, sink ? &*sink : nullptr);
    std::string output = sink ? capture.take() : std::string();
    if (settings_.nocapture && body.fault && !check.expected_failure) {
      std::cout.flush();
      std::cerr << failure_header(check, body.fault->place) << body.fault->message << '\n'
                << std::flush;
      return judge(check, std::move(output), std::move(body.fault), body.seconds, false);
    }
    return judge(check, std::move(output), std::move(body.fault), body.seconds);
  }

  // Called with the lock held.
  void record(const Descriptor& check, Outcome outcome) {
    switch (outcome.status) {
      case Status::Ok:
        ++summary_.passed;
        if (!outcome.failed_tries.empty()) ++summary_.flaky;
        // A passing check's output is shown only when asked for.
        // (Swapped out: assigning an empty string would keep the capacity.)
        if (!settings_.show_output) std::string().swap(outcome.output);
        break;
      case Status::Failed: ++summary_.failed; break;
      case Status::Ignored: ++summary_.ignored; break;
    }
    reporter_.check_end(check, outcome);
    end_event();
    summary_.results.push_back({&check, std::move(outcome)});
  }

  // Called with the lock held after each event.
  void end_event() {
    for (Output* out : outputs_) {
      out->event_done();
      if (const auto since = out->pending_since()) nudge(*since + flush_delay);
    }
  }

  // Wakes the monitor when it must act before it planned to.
  void nudge(clock::time_point when) {
    if (when < wake_at_) {
      wake_at_ = when;
      wake_.notify_one();
    }
  }

  // Starts the workers not yet started, with the lock held. Those that
  // cannot be started are noted once; the run goes on without them.
  void start_workers() {
    workers_.reserve(settings_.workers - 1);
    for (std::size_t w = started_; w < settings_.workers; ++w) {
      try {
        workers_.emplace_back([this, w] { work(w); });
      } catch (const std::system_error& e) {
        std::cerr << "note: started " << workers_.size() + 1 << " of " << settings_.workers
                  << " worker threads (" << e.what() << "); the checks run on those\n"
                  << std::flush;
        break;
      }
    }
    started_ = settings_.workers;
  }

  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto now = clock::now();
      // The calling thread runs checks alone while they are quick; the
      // other workers start once one has run for a moment, so that a run
      // of trivial checks pays no thread's start or contention.
      std::optional<clock::time_point> spawn;
      if (started_ < settings_.workers) {
        spawn = now + spawn_delay;
        for (const Running& slot : running_) {
          if (slot.check != nullptr) spawn = std::min(*spawn, slot.start + spawn_delay);
        }
        if (*spawn <= now) {
          start_workers();
          spawn.reset();
        }
      }
      for (Output* out : outputs_) {
        if (const auto since = out->pending_since(); since && *since + flush_delay <= now)
          out->flush();
      }
      std::optional<clock::time_point> next = spawn;
      const auto sooner = [&](clock::time_point t) {
        if (!next || t < *next) next = t;
      };
      for (Output* out : outputs_) {
        if (const auto since = out->pending_since()) sooner(*since + flush_delay);
      }
      // The harness tells of slow checks only when several run at once.
      if (settings_.workers > 1) {
        const auto warn_after = std::chrono::seconds(settings_.warn_after);
        for (Running& slot : running_) {
          if (slot.check == nullptr || slot.warned) continue;
          if (slot.start + warn_after <= now) {
            slot.warned = true;
            reporter_.check_slow(*slot.check, settings_.warn_after);
            end_event();
          } else {
            sooner(slot.start + warn_after);
          }
        }
      }
      wake_at_ = next.value_or(clock::time_point::max());
      if (next) {
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
    }
  }

  detail::Summary finish() {
    const std::lock_guard lock(mutex_);
    return finish_locked();
  }

  detail::Summary finish_locked() {
    summary_.filtered_out = settings_.filtered_out;
    summary_.seconds = std::chrono::duration<double>(clock::now() - start_).count();
    reporter_.run_end(summary_);
    for (Output* out : outputs_)
      out->flush();
    return std::move(summary_);
  }

  static constexpr std::chrono::milliseconds flush_delay{100};
  static constexpr std::chrono::microseconds spawn_delay{500};

  const std::vector<Planned>& planned_;
  Settings settings_;
  detail::Reporter& reporter_;
  std::vector<Output*> outputs_;
  const detail::Children* children_;

  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards everything below, the reporter and the outputs
  std::condition_variable wake_;
  clock::time_point wake_at_ = clock::time_point::max();
  bool done_ = false;
  std::vector<std::thread> workers_;
  std::size_t started_ = 1;  // the calling thread is the first worker
  std::vector<Running> running_;
  detail::Summary summary_;
  clock::time_point start_;
};

extern "C" void process_ended_during_run() {
  if (Run* run = active_run.exchange(nullptr)) run->end_early();
}

bool colour(Color color) {
  if (color != Color::Auto) return color == Color::Always;
  const char* term = variable("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb" &&
         variable("NO_COLOR") == nullptr;
}

// The report's last word: a report that could not be written fails the
// run, whatever the checks did.
int verdict(int status, std::span<Output* const> outputs) {
  for (const Output* out : outputs) {
    if (out->error()) return refuse("cannot write the report: " + *out->error());
  }
  return status;
}

}  // namespace

int run(std::span<const Descriptor> registry, int argc, const char* const* argv) {
  if (!is_sorted_unique(registry)) {
    throw std::invalid_argument("qor::check::run: the registry is not sorted by name and unique");
  }
  if (std::ranges::any_of(registry, [](const Descriptor& d) { return d.function == nullptr; })) {
    throw std::invalid_argument("qor::check::run: a descriptor has no function");
  }
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "qor-check";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);

  auto parsed = parse_options(args);
  if (!parsed) return refuse(parsed.error());
  Options& options = *parsed;
  if (options.help) {
    std::cout << usage(program) << std::flush;
    return 0;
  }
  if (options.child) return serve_child(registry, options, program);

  const auto environment = read_environment(options);
  if (!environment) return refuse(environment.error());

  std::vector<Planned> planned = select(registry, options);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  detail::ReportSettings settings{
      .color = colour(options.color),
      .show_output = options.show_output,
      .report_time = options.report_time,
      .serial = false,
      .tries = tries_of(options.retries),
      .suite = std::string(program.substr(program.rfind('/') + 1)),
  };
  Output out(STDOUT_FILENO, terminal || options.nocapture);
  if (options.list) {
    std::vector<detail::Listed> listed;
    listed.reserve(planned.size());
    for (const Planned& p : planned)
      listed.push_back({p.check, p.ignore});
    detail::make_reporter(options.format, settings, out)->list(listed);
    out.flush();
    const std::array<Output*, 1> outputs{&out};
    return verdict(0, outputs);
  }

  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.shuffle && !seed) {
    seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  if (seed) shuffle(planned, *seed);

  const std::size_t workers = std::max<std::size_t>(
      1, std::min(options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency())),
                  std::max<std::size_t>(planned.size(), 1)));
  if (options.nocapture) {
    // Nothing a check prints may wait in a buffer: it would be lost if the
    // check then crashes, and would come out of order with the report.
    std::cout << std::unitbuf;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  settings.serial = workers == 1;

  Fanout reporter;
  reporter.add(detail::make_reporter(options.format, settings, out));
  std::vector<Output*> outputs{&out};
  std::optional<Output> junit_out;
  int junit_fd = -1;
  const auto close_junit = [&junit_fd] {
    if (junit_fd >= 0) ::close(junit_fd);
  };
  if (environment->junit_file) {
    const int fd =
        ::open(environment->junit_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return refuse("cannot write the report to " + *environment->junit_file + ": " +
                    std::generic_category().message(errno));
    }
    junit_fd = fd;
    junit_out.emplace(fd, false);
    reporter.add(detail::make_reporter(Format::Junit, settings, *junit_out));
    outputs.push_back(&*junit_out);
  }
  if (environment->premature_exit_file) touch(*environment->premature_exit_file);

  std::optional<detail::Children> children;
  if (options.isolation == Isolation::Process) {
    children.emplace(
        workers,
        detail::ChildSettings{
            .argv0 = std::string(program),
            .output_limit = options.output_limit,
            .timeout = options.timeout ? std::optional(std::chrono::seconds(*options.timeout))
                                       : std::nullopt,
            .nocapture = options.nocapture,
        });
  }
  Run run(planned,
          {.workers = workers,
           .fail_fast = options.fail_fast,
           .tries = tries_of(options.retries),
           .show_output = options.show_output,
           .nocapture = options.nocapture,
           .warn_after = options.warn_after,
           .output_limit = options.output_limit,
           .timeout = options.timeout,
           .filtered_out = registry.size() - planned.size()},
          reporter, outputs, children ? &*children : nullptr);
  const detail::Summary summary = run.go(seed);
  const int status = verdict(summary.failed == 0 ? 0 : FAILED, outputs);
  close_junit();
  if (environment->premature_exit_file) ::unlink(environment->premature_exit_file->c_str());
  return status;
}

}  // namespace qor::check
