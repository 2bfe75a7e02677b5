// The entry: reads the command line and the environment, selects the
// checks, settles where they run (a worker process, keepers for process
// isolation, or this process) and composes the parts that run and report
// them.
#include "qor/check/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "environment.hpp"
#include "fd.hpp"
#include "isolation.hpp"
#include "judge.hpp"
#include "ledger.hpp"
#include "plan.hpp"
#include "pool.hpp"
#include "report.hpp"
#include "report_text.hpp"
#include "selection.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "timings.hpp"
#include "worker_process.hpp"

namespace qor::check {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the parts this file composes

// Writes a refusal or a runner error as the one `error: ` line.
int refuse(std::string_view reason) {
  std::string line = "error: ";
  line += reason;
  line += '\n';
  std::cout.flush();
  std::cerr << line << std::flush;
  return FAILED;
}

void note(std::string_view text) {
  std::cout.flush();
  std::cerr << "note: " << text << '\n' << std::flush;
}

// The exit status the report allows: one that could not be written fails
// the run, whatever the checks did.
int exit_status(int status, std::span<ReportSink* const> sinks) {
  for (const ReportSink* out : sinks) {
    if (out->error()) return refuse("cannot write the report: " + *out->error());
  }
  return status;
}

// What the command line and the environment ask for.
struct Request {
  Options options;
  Environment environment;
  std::string_view program;
  // The recorded times a time partition is weighed by.
  Timings timings;
};

// The times a time partition is weighed by (none for another partition);
// the error is the refusal.
std::expected<Timings, std::string> partition_timings(const Options& options) {
  if (!options.partition || options.partition->kind != Partition::Kind::Time) return Timings{};
  return read_timings(options.timings.value_or(""));
}

// The request, or the exit status of a run that ends before any check
// (--help, a refusal).
std::variant<Request, int> read_request(int argc, const char* const* argv) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "qor-check";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  const std::vector<Variable> variables = process_variables();
  auto options = parse_options(args, variables);
  if (!options) return refuse(options.error());
  if (options->help) {
    ReportSink out(STDOUT_FILENO, true);
    out << usage(program);
    out.flush();
    const std::array<ReportSink*, 1> sinks{&out};
    return exit_status(0, sinks);
  }
  if (options->logfile) {
    // The harness's warning, without a newline as there.
    std::cout.flush();
    std::cerr << "warning: `--logfile` is deprecated" << std::flush;
  }
  if (auto read = read_run_variables(*options, variables); !read) return refuse(read.error());
  auto environment = read_environment(*options);
  if (!environment) return refuse(environment.error());
  // Read here, once, before any process is forked: every part of the run
  // sees the same split.
  auto timings = partition_timings(*options);
  if (!timings) return refuse(timings.error());
  return Request{std::move(*options), std::move(*environment), program, std::move(*timings)};
}

// ---- A run ended by a signal ----
//
// The signal handler ends the run's other processes and leaves this process
// to complete its report: the report's thread (the supervisor's, or the
// StopWatch beside a pool) ends the checks still running as interrupted,
// reports those never started as skipped, and dies by the signal.

// How a check that ran when `signal` ended the run ends, with what it wrote.
Outcome interrupted(const Descriptor& check, int signal, std::string output, double seconds) {
  return failed(check, std::move(output),
                {FailureKind::Interrupted,
                 "the run was ended by signal " + signal_text(signal) + " while this check ran",
                 {},
                 {}},
                seconds);
}

// The end of a run that `signal` ended: the checks still running fail,
// interrupted; the planned ones never started are skipped.
void finish_stopped(Ledger& ledger, std::span<const Planned> planned, std::size_t filtered_out,
                    double seconds, int signal) {
  const auto now = std::chrono::steady_clock::now();
  const std::vector<Ledger::Running> running = ledger.running();
  for (const Ledger::Running& r : running) {
    ledger.ended(*r.check, interrupted(*r.check, signal, {},
                                       std::chrono::duration<double>(now - r.since).count()));
  }
  std::vector<const Descriptor*> not_run;
  for (const Planned& p : planned) {
    if (!ledger.has_started(*p.check)) not_run.push_back(p.check);
  }
  ledger.finish(filtered_out, seconds, std::move(not_run), signal);
}

// The ledger as a pool tells it, once a signal stopped the run: a check
// starting now never runs (it is reported as never started), and one whose
// process the handler ended (a keeper's check) is interrupted, not failed.
class StopGate final : public RunEvents {
 public:
  explicit StopGate(Ledger& ledger) : ledger_(ledger) {}
  void started(const Descriptor& check) override {
    if (stop_signal() != 0 && !ledger_.has_started(check)) {
      late_.insert(&check);
      return;
    }
    ledger_.started(check);
  }
  void slow(const Descriptor& check, std::uint64_t seconds) override {
    if (stop_signal() == 0) ledger_.slow(check, seconds);
  }
  void ended(const Descriptor& check, Outcome outcome) override {
    if (late_.contains(&check)) return;
    const int signal = stop_signal();
    if (signal != 0 && outcome.status == Status::Failed &&
        (outcome.kind == FailureKind::Exit || outcome.kind == FailureKind::Signal)) {
      // What the check wrote stays; the failure the lost process gave goes.
      std::string output = std::move(outcome.output);
      const std::string text = failure_header(check, outcome.place) + outcome.message + '\n';
      if (output.ends_with(text)) output.resize(output.size() - text.size());
      outcome = interrupted(check, signal, std::move(output), outcome.seconds);
    }
    ledger_.ended(check, std::move(outcome));
  }

 private:
  Ledger& ledger_;
  std::unordered_set<const Descriptor*> late_;
};

// Beside a pool, whose threads (the calling one too) may be running checks
// that never end: a thread that waits for a signal to stop the run and then
// completes the report under the pool's lock with `complete`.
class StopWatch {
 public:
  StopWatch(Pool& pool, const std::function<void()>& complete) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return;
    cancelled_.reset(ends[0]);
    cancel_.reset(ends[1]);
    try {
      thread_ = std::thread([this, &pool, &complete] {
        if (wait()) pool.end_stopped(complete);
      });
    } catch (const std::system_error&) {
      // Then the report is completed once the pool is done.
    }
  }
  ~StopWatch() {
    cancel_.reset();
    if (thread_.joinable()) thread_.join();
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  // True once a signal stopped the run; false when the pool is done first.
  bool wait() const {
    for (;;) {
      if (stop_signal() != 0) return true;
      std::array<pollfd, 2> fds{{{.fd = stop_fd(), .events = POLLIN, .revents = 0},
                                 {.fd = cancelled_.get(), .events = POLLIN, .revents = 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
      if (stop_signal() != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }

  Fd cancelled_;
  Fd cancel_;
  std::thread thread_;
};

// Readies the run where the plan says it runs, while this process still
// has one thread, so that it may fork: under --isolation process, the
// keepers.
std::unique_ptr<Keepers> settle(std::span<const Descriptor> registry,
                                std::span<const Planned> planned, const Options& options,
                                const Plan& plan) {
  const bool pidfds = have_pidfds();
  if (!pidfds) note("this kernel has no pidfds; the runner polls for the end of its processes");
  install_runner_handlers(plan.workers + 1);
  if (plan.where != Where::KeeperProcesses) return nullptr;
  const bool any_runs = std::ranges::any_of(planned, [](const Planned& p) { return !p.ignore; });
  if (any_runs && !children_are_listed()) {
    note(
        "/proc lists no process's children here; what a check leaves outside its process group "
        "fails it but cannot be ended");
  }
  auto keepers = std::make_unique<Keepers>(any_runs ? plan.workers : 0, registry,
                                           KeeperSettings{.options = options, .pidfd = pidfds});
  if (any_runs && keepers->count() < plan.workers) {
    note("started " + std::to_string(keepers->count()) + " of " + std::to_string(plan.workers) +
         " keeper processes (" + keepers->start_error().value_or("") +
         "); the checks run on those");
  }
  return keepers;
}

// What running the checks needs, wherever they run.
struct Execution {
  std::span<const Descriptor> registry;
  std::span<const Planned> planned;
  const Options& options;
  const Plan& plan;
  // Under --isolation process.
  Keepers* keepers = nullptr;
  Ledger& ledger;
  std::span<ReportSink* const> sinks;
  // Completes the report of a run that a check ends by exiting.
  std::function<void()> finish;
  // Completes the report of a run a signal ended, from a pool's StopWatch.
  std::function<void()> stopped;
};

struct Executed {
  std::vector<const Descriptor*> never_started;
  // 101 when a worker process ended badly.
  int status = 0;
};

// Runs `checks` on threads of this process.
std::vector<const Descriptor*> in_this_process(const Execution& run,
                                               std::span<const Planned> checks, RunEvents& events) {
  InThread executor(run.options);
  Pool pool(checks, run.options, run.plan, executor, events,
            std::vector<ReportSink*>(run.sinks.begin(), run.sinks.end()));
  pool.catch_exit(run.finish);
  const StopWatch watch(pool, run.stopped);
  return pool.go();
}

// Runs the checks in worker processes, and those no worker process could
// be started for in this one.
Executed in_workers(const Execution& run, RunEvents& events) {
  SupervisedRun supervised =
      supervise(run.registry, run.planned, run.options, run.plan, run.ledger, run.sinks);
  Executed executed{.never_started = std::move(supervised.never_started)};
  // What follows goes to standard error, perhaps the terminal the status
  // line is on.
  if (supervised.worker_failed || !supervised.left.empty()) {
    for (ReportSink* out : run.sinks)
      out->erase_footer();
  }
  if (const auto bad = supervised.worker_failed) {
    refuse("the worker process " + describe_status(*bad) + " after its checks");
    executed.status = FAILED;
  }
  if (supervised.left.empty()) return executed;
  note("cannot start a worker process (" + supervised.why_left +
       "); the checks run in this process");
  auto never = in_this_process(run, supervised.left, events);
  executed.never_started.insert(executed.never_started.begin(), never.begin(), never.end());
  return executed;
}

// Runs the checks where the plan says, telling the ledger.
Executed execute(const Execution& run) {
  StopGate gate(run.ledger);
  switch (run.plan.where) {
    case Where::KeeperProcesses: {
      Isolated executor(*run.keepers, run.options);
      Pool pool(run.planned, run.options, run.plan, executor, gate,
                std::vector<ReportSink*>(run.sinks.begin(), run.sinks.end()));
      const StopWatch watch(pool, run.stopped);
      return {.never_started = pool.go()};
    }
    case Where::WorkerProcess: return in_workers(run, gate);
    case Where::ThisProcess: break;
  }
  return {.never_started = in_this_process(run, run.planned, gate)};
}

// A report written to a file beside standard output's.
struct FileReport {
  ReportFile file;
  ReportSink out;
  explicit FileReport(ReportFile opened) : file(std::move(opened)), out(file.fd(), false) {}
};

// The --logfile, opened (created or emptied) into `log`; the error is the
// refusal.
std::expected<void, std::string> open_log(const Options& options, std::optional<FileReport>& log) {
  if (!options.logfile) return {};
  auto opened = ReportFile::open(*options.logfile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  log.emplace(std::move(*opened));
  return {};
}

// The reports of a run: standard output's in its format and, for a build
// system, the JUnit file beside it, and the --logfile.
struct Reports {
  ReportSink out;
  MultiReporter reporter;
  std::optional<ReportFile> junit_file;
  std::optional<ReportSink> junit_out;
  std::optional<FileReport> log;
  std::vector<ReportSink*> sinks;

  // With `status_line`, standard output (a terminal) keeps one under the
  // report; its text then goes out on the footer's timer, a write per
  // 100 ms or per block, rather than a write per event.
  Reports(const Options& options, const ReportSettings& settings, bool status_line)
      : out(STDOUT_FILENO, !status_line && (::isatty(STDOUT_FILENO) == 1 || options.nocapture)),
        sinks{&out} {
    // The status line hears of each event first, so that the report's
    // text, which may draw it, goes out with it up to date.
    if (status_line) reporter.add(make_status_line(settings, out));
    reporter.add(make_reporter(options.format, settings, out));
  }
  // Adds the JUnit file at `path`; the error is the refusal.
  std::expected<void, std::string> add_junit_file(const std::string& path,
                                                  const ReportSettings& settings) {
    auto opened = ReportFile::open(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    junit_file.emplace(std::move(*opened));
    junit_out.emplace(junit_file->fd(), false);
    reporter.add(make_reporter("junit", settings, *junit_out));
    sinks.push_back(&*junit_out);
    return {};
  }
  // Adds the --logfile, if asked for; the error is the refusal.
  std::expected<void, std::string> add_log(const Options& options, const ReportSettings& settings) {
    if (auto opened = open_log(options, log); !opened || !log) return opened;
    reporter.add(make_log(settings, log->out));
    sinks.push_back(&log->out);
    return {};
  }
};

// Whether standard output keeps a status line under the report: a format
// read on a terminal, on one that can erase it, and nobody else writing
// there while the checks run (with --nocapture the checks do, straight
// through, and the line could not be erased before their text; a debugger
// has the terminal too). Nor when the checks run in this process by
// request (--force-run-in-process, for a debugger): a crash there would
// lose the report's last lines, which wait to go out with the line.
bool status_line_wanted(const Options& options) {
  const ReporterEntry* format = find_reporter(options.format);
  return format != nullptr && format->status_line && !options.nocapture && !options.in_process &&
         status_line_shown(options.status_line) && !traced();
}

// --list: the selection in the format asked for, and nothing run.
int list(std::span<const Planned> planned, const Options& options, const ReportSettings& settings) {
  std::optional<FileReport> log;
  if (auto opened = open_log(options, log); !opened) return refuse(opened.error());
  ReportSink out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
  std::vector<Listed> listed;
  for (const Planned& p : planned)
    listed.push_back({p.check, p.ignore});
  make_reporter(options.format, settings, out)->list(listed);
  out.flush();
  std::vector<ReportSink*> sinks{&out};
  if (log) {
    make_log(settings, log->out)->list(listed);
    log->out.flush();
    sinks.push_back(&log->out);
  }
  return exit_status(0, sinks);
}

// The registry as run() takes it: sorted by name and unique, every check
// with a function.
void check_registry(std::span<const Descriptor> registry) {
  if (!is_sorted_unique(registry)) {
    throw std::invalid_argument("qor::check::run: the registry is not sorted by name and unique");
  }
  if (std::ranges::any_of(registry, [](const Descriptor& d) { return d.function == nullptr; })) {
    throw std::invalid_argument("qor::check::run: a descriptor has no function");
  }
}

ReportSettings report_settings(const Options& options, const Plan& plan, std::string_view program) {
  return {
      .color = colour_wanted(options.color),
      .show_output = options.show_output,
      .report_time = options.report_time,
      .time_limits = options.time_limits,
      // The serial layout follows the threads asked for, not the checks:
      // one check at the default count reads as a concurrent run's.
      .serial = !plan.notices,
      .tries = plan.tries,
      .suite = std::string(program.substr(program.rfind('/') + 1)),
  };
}

// Runs the checks and completes their report; the exit status.
int run_and_report(std::span<const Descriptor> registry, std::span<const Planned> planned,
                   const Options& options, const Plan& plan, Keepers* keepers, Reports& reports) {
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  reports.reporter.run_start(planned.size(), plan.seed);
  Ledger ledger(reports.reporter);
  // From here a run ended by SIGINT, SIGTERM or SIGHUP completes its report.
  const auto complete_stopped = [&] {
    finish_stopped(ledger, planned, plan.filtered_out, seconds(), stop_signal());
    for (ReportSink* o : reports.sinks)
      o->flush();
  };
  arm_stop();
  auto [never_started, status] = execute({
      .registry = registry,
      .planned = planned,
      .options = options,
      .plan = plan,
      .keepers = keepers,
      .ledger = ledger,
      .sinks = reports.sinks,
      .finish = [&] { ledger.finish(plan.filtered_out, seconds(), {}); },
      .stopped = complete_stopped,
  });
  if (stop_signal() != 0) {
    complete_stopped();
    die_of_stop();
  }
  ledger.finish(plan.filtered_out, seconds(), std::move(never_started));
  for (ReportSink* o : reports.sinks)
    o->flush();
  // A signal that came as the report ended found it complete.
  if (disarm_stop() != 0) die_of_stop();
  if (ledger.failed() > 0) status = FAILED;
  return exit_status(status, reports.sinks);
}

}  // namespace

int run(std::span<const Descriptor> registry, int argc, const char* const* argv) {
  check_registry(registry);
  const bool output_open = open_standard_descriptors();
  // What the program wrote before the run comes before the report, which
  // is written past the streams' buffers; and nothing buffered may be
  // written again by a process forked later.
  std::cout.flush();
  std::fflush(stdout);
  auto request = read_request(argc, argv);
  if (const int* status = std::get_if<int>(&request)) return *status;
  const auto& [options, environment, program, timings] = std::get<Request>(request);
  if (!output_open) return refuse("cannot write the report: standard output is closed");

  for (const std::string& text : selection_notes(registry, options))
    note(text);
  std::vector<Planned> planned = select(registry, options, timings);
  const Plan plan = make_plan(options, registry.size(), planned.size());
  const ReportSettings settings = report_settings(options, plan, program);
  if (options.list) return list(planned, options, settings);
  if (plan.seed) shuffle(planned, *plan.seed);
  if (options.nocapture) {
    // Nothing a check prints may wait in a buffer: it would be lost if the
    // check then crashes, and would come out of order with the report.
    std::cout << std::unitbuf;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  const std::unique_ptr<Keepers> keepers = settle(registry, planned, options, plan);

  Reports reports(options, settings, status_line_wanted(options));
  if (auto added = reports.add_log(options, settings); !added) return refuse(added.error());
  if (environment.junit_file) {
    if (auto added = reports.add_junit_file(*environment.junit_file, settings); !added)
      return refuse(added.error());
  }
  const PrematureExitFile premature(environment.premature_exit_file);
  return run_and_report(registry, planned, options, plan, keepers.get(), reports);
}

}  // namespace qor::check
