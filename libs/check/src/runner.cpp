// The entry: reads the command line and the environment, selects the
// checks, chooses where they run (a worker process, keepers for process
// isolation, or this process) and composes the parts that run and report
// them.
#include "qor/check/runner.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "environment.hpp"
#include "isolation.hpp"
#include "judge.hpp"
#include "ledger.hpp"
#include "plan.hpp"
#include "pool.hpp"
#include "report.hpp"
#include "selection.hpp"
#include "signals.hpp"
#include "worker_process.hpp"

namespace qor::check {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the parts this file composes

constexpr int FAILED = 101;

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

Plan make_plan(const Options& options, std::size_t registry_size, std::size_t selected) {
  const std::size_t asked =
      options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
  Plan plan;
  plan.workers = std::max<std::size_t>(1, std::min(asked, std::max<std::size_t>(selected, 1)));
  plan.notices = asked > 1;
  plan.seed = options.shuffle_seed;
  if (options.shuffle && !plan.seed) {
    plan.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  plan.tries = options.retries == std::numeric_limits<std::size_t>::max() ? options.retries
                                                                          : options.retries + 1;
  plan.filtered_out = registry_size - selected;
  return plan;
}

bool colour(Color color) {
  if (color != Color::Auto) return color == Color::Always;
  const char* term = std::getenv("TERM");          // NOLINT(concurrency-mt-unsafe)
  const char* no_color = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' &&
         std::string_view(term) != "dumb" && (no_color == nullptr || *no_color == '\0');
}

bool have_pidfds() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// The exit status the report allows: one that could not be written fails
// the run, whatever the checks did.
int exit_status(int status, std::span<Output* const> outputs) {
  for (const Output* out : outputs) {
    if (out->error()) return refuse("cannot write the report: " + *out->error());
  }
  return status;
}

// The checks in this process or in worker processes, per `options`.
struct Where {
  std::optional<Keepers> keepers;
  bool supervised = false;
};

}  // namespace

int run(std::span<const Descriptor> registry, int argc, const char* const* argv) {
  if (!is_sorted_unique(registry)) {
    throw std::invalid_argument("qor::check::run: the registry is not sorted by name and unique");
  }
  if (std::ranges::any_of(registry, [](const Descriptor& d) { return d.function == nullptr; })) {
    throw std::invalid_argument("qor::check::run: a descriptor has no function");
  }
  remember_start_dispositions();
  const bool output_open = open_standard_descriptors();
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
  const auto environment = read_environment(options);
  if (!environment) return refuse(environment.error());

  std::vector<Planned> planned = select(registry, options);
  const Plan plan = make_plan(options, registry.size(), planned.size());
  ReportSettings settings{
      .color = colour(options.color),
      .show_output = options.show_output,
      .report_time = options.report_time,
      .serial = plan.workers == 1,
      .tries = plan.tries,
      .suite = std::string(program.substr(program.rfind('/') + 1)),
  };
  Output out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1 || options.nocapture);
  std::vector<Output*> outputs{&out};
  if (!output_open) return FAILED;
  if (options.list) {
    std::vector<Listed> listed;
    listed.reserve(planned.size());
    for (const Planned& p : planned)
      listed.push_back({p.check, p.ignore});
    make_reporter(options.format, settings, out)->list(listed);
    out.flush();
    return exit_status(0, outputs);
  }
  if (plan.seed) shuffle(planned, *plan.seed);
  if (options.nocapture) {
    // Nothing a check prints may wait in a buffer: it would be lost if the
    // check then crashes, and would come out of order with the report.
    std::cout << std::unitbuf;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }

  // Processes of the run are forked now, while this one has a single thread.
  const bool pidfds = have_pidfds();
  install_runner_handlers(plan.workers + 1);
  Where where;
  if (options.isolation == Isolation::Process) {
    std::cout.flush();
    std::fflush(stdout);
    const bool any_runs = std::ranges::any_of(planned, [](const Planned& p) { return !p.ignore; });
    where.keepers.emplace(
        any_runs ? plan.workers : 0, registry,
        KeeperSettings{
            .timeout = options.timeout ? std::optional(std::chrono::seconds(*options.timeout))
                                       : std::nullopt,
            .nocapture = options.nocapture,
            .text_limit = failure_text_limit(options.output_limit),
            .pidfd = pidfds,
        });
    if (any_runs && where.keepers->count() < plan.workers) {
      note("started " + std::to_string(where.keepers->count()) + " of " +
           std::to_string(plan.workers) + " keeper processes (" +
           where.keepers->start_error().value_or("") + "); the checks run on those");
    }
  } else {
    where.supervised = !options.in_process && !traced();
  }
  if (!pidfds) note("this kernel has no pidfds; the runner polls for the end of its processes");

  MultiReporter reporter;
  reporter.add(make_reporter(options.format, settings, out));
  std::optional<JunitFile> junit_file;
  std::optional<Output> junit_out;
  if (environment->junit_file) {
    auto opened = JunitFile::open(*environment->junit_file);
    if (!opened) return refuse(opened.error());
    junit_file.emplace(std::move(*opened));
    junit_out.emplace(junit_file->fd(), false);
    reporter.add(make_reporter(Format::Junit, settings, *junit_out));
    outputs.push_back(&*junit_out);
  }
  const PrematureExitFile premature(environment->premature_exit_file);

  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  reporter.run_start(planned.size(), plan.seed);
  Ledger ledger(reporter);
  int status = 0;
  std::vector<const Descriptor*> never_started;
  if (where.keepers) {
    Plan kept = plan;
    kept.workers = std::max<std::size_t>(1, std::min(plan.workers, where.keepers->count()));
    Isolated executor(*where.keepers, options);
    Pool pool(planned, options, kept, executor, ledger, outputs);
    never_started = pool.go();
  } else {
    bool here = !where.supervised;
    if (where.supervised) {
      auto supervised = supervise(registry, planned, options, plan, ledger, outputs);
      if (supervised) {
        never_started = std::move(supervised->never_started);
        if (const auto bad = supervised->worker_failed) {
          refuse("the worker process " + describe_status(*bad) + " after its checks");
          status = FAILED;
        }
      } else {
        note("cannot start a worker process (" + supervised.error() +
             "); the checks run in this process");
        here = true;
      }
    }
    if (here) {
      InThread executor(options);
      Pool pool(planned, options, plan, executor, ledger, outputs);
      pool.catch_exit([&] { ledger.finish(plan.filtered_out, seconds(), {}); });
      never_started = pool.go();
    }
  }
  ledger.finish(plan.filtered_out, seconds(), std::move(never_started));
  for (Output* o : outputs)
    o->flush();
  if (ledger.failed() > 0) status = FAILED;
  return exit_status(status, outputs);
}

}  // namespace qor::check
