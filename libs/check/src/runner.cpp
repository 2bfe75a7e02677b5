// The run: selection, listing, the schedule of workers and the outcome of
// each check. The coordinating thread alone talks to the reporter; workers
// only run checks and hand back outcomes.
#include "qor/check/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process.hpp"
#include "qor/check/options.hpp"
#include "report.hpp"
#include "sink.hpp"

namespace qor::check {
namespace {

using detail::Outcome;
using detail::Status;
using clock = std::chrono::steady_clock;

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
    if (options.exclude_should_panic && check.should_panic) continue;
    bool ignore = check.ignore && options.run_ignored == RunIgnored::No;
    if (check.kind == Kind::Unit && !options.run_tests) ignore = true;
    planned.push_back({&check, ignore});
  }
  return planned;
}

void list(const std::vector<Planned>& planned, const Options& options) {
  std::size_t tests = 0, benches = 0, ignored = 0;
  for (const Planned& p : planned) {
    (p.check->kind == Kind::Bench ? benches : tests) += 1;
    ignored += p.ignore ? 1 : 0;
  }
  if (options.format == Format::Json) {
    std::cout << R"({ "type": "suite", "event": "discovery" })" << '\n';
    for (const Planned& p : planned) {
      const Descriptor& c = *p.check;
      std::cout << R"({ "type": "test", "event": "discovered", "name": )";
      detail::write_json_string(std::cout, c.name);
      std::cout << R"(, "ignore": )" << (p.ignore ? "true" : "false") << R"(, "ignore_message": )";
      detail::write_json_string(std::cout, c.ignore_message);
      std::cout << R"(, "source_path": )";
      detail::write_json_string(std::cout, c.source_file);
      std::cout << R"(, "start_line": )" << c.start_line << R"(, "start_col": )" << c.start_col
                << R"(, "end_line": )" << c.end_line << R"(, "end_col": )" << c.end_col << " }\n";
    }
    std::cout << R"({ "type": "suite", "event": "completed", "tests": )" << tests
              << R"(, "benchmarks": )" << benches << R"(, "total": )" << planned.size()
              << R"(, "ignored": )" << ignored << " }\n";
    return;
  }
  for (const Planned& p : planned) {
    std::cout << p.check->name << (p.check->kind == Kind::Bench ? ": bench\n" : ": test\n");
  }
  if (options.format == Format::Terse) return;
  if (!planned.empty()) std::cout << '\n';
  std::cout << tests << (tests == 1 ? " test, " : " tests, ") << benches
            << (benches == 1 ? " benchmark\n" : " benchmarks\n");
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
  return std::string(file) + ':' + std::to_string(line) + ':' + std::to_string(column);
}

std::string place(const Descriptor& check) {
  return place(check.source_file, check.start_line, check.start_col);
}

std::string failure_header(const Descriptor& check, const std::string& where) {
  return "check '" + std::string(check.name) + "' failed at " + where + ":\n";
}

// What an expected failure that returned normally is told with.
void not_failed(Outcome& outcome, const Descriptor& check) {
  outcome.status = Status::Failed;
  outcome.message = "check did not fail as expected at " + place(check);
  outcome.note = true;
}

// Appends `text` on a line of its own.
void append_block(std::string& output, const std::string& text) {
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += text;
}

// Turns "the body ended with `failure`" into the check's outcome, minding
// expected failures.
Outcome judge(const Descriptor& check, std::string output, std::optional<std::string> failure,
              double seconds) {
  Outcome outcome;
  outcome.output = std::move(output);
  outcome.seconds = seconds;
  if (check.should_panic) {
    if (!failure) not_failed(outcome, check);
    return outcome;
  }
  if (failure) {
    outcome.status = Status::Failed;
    outcome.message = std::move(*failure);
  }
  return outcome;
}

Outcome run_in_thread(const Descriptor& check, bool nocapture) {
  std::ostringstream capture;
  std::optional<std::string> failure;
  std::string where = place(check);
  const auto start = clock::now();
  {
    const detail::SinkScope scope(nocapture ? nullptr : &capture);
    try {
      check.function();
    } catch (const Failure& f) {
      failure = f.what();
      where = place(f.where().file_name(), f.where().line(), f.where().column());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "a non-standard exception escaped the check";
    }
  }
  const std::chrono::duration<double> seconds = clock::now() - start;
  std::string output = std::move(capture).str();
  if (failure) {
    const std::string text = failure_header(check, where) + *failure + '\n';
    if (nocapture) {
      std::cout.flush();
      std::cerr << text << std::flush;
    } else {
      append_block(output, text);
    }
  }
  return judge(check, std::move(output), std::move(failure), seconds.count());
}

// What a child started on one check reported, given its merged output:
// the check's own text between the child's `test NAME ... ` line and its
// result word, and whether it passed.
struct ChildReport {
  std::string output;
  std::optional<bool> passed;  // empty: the child ended before reporting
};

ChildReport read_child_report(const Descriptor& check, std::string text) {
  ChildReport report;
  const std::string header = "\nrunning 1 test\ntest " + detail::display_name(check) + " ... ";
  if (text.starts_with(header)) text.erase(0, header.size());
  const auto summary = text.rfind("\ntest result: ");
  if (summary == std::string::npos) {
    report.output = std::move(text);
    return report;
  }
  const std::string_view tail = std::string_view(text).substr(summary);
  std::string_view head = std::string_view(text).substr(0, summary);
  if (tail.starts_with("\ntest result: ok. 1 passed;") && head.ends_with("ok\n")) {
    head.remove_suffix(3);
    report.passed = true;
  } else if (tail.starts_with("\ntest result: FAILED. 0 passed; 1 failed;") &&
             head.ends_with("\nfailures:\n    " + std::string(check.name) + "\n")) {
    const auto section = head.rfind("FAILED\n\nfailures:\n");
    if (section != std::string_view::npos) {
      head = head.substr(0, section);
      report.passed = false;
    }
  }
  report.output = report.passed.has_value() ? std::string(head) : std::move(text);
  return report;
}

struct ProcessSettings {
  std::string program;
  std::string argv0;
  std::optional<std::uint64_t> timeout;
  bool nocapture = false;
};

// The child runs the check under the same runner, so its verdict already
// minds expected failures; what is left here is telling crashes, exits and
// time-outs, which fail any check.
Outcome run_in_process(const Descriptor& check, bool run_ignored, const ProcessSettings& settings) {
  std::vector<std::string> args{settings.argv0, std::string(check.name), "--exact",
                                "--nocapture",  "--test-threads",        "1"};
  if (run_ignored) args.emplace_back("--include-ignored");
  const auto start = clock::now();
  const auto timeout =
      settings.timeout ? std::optional(std::chrono::seconds(*settings.timeout)) : std::nullopt;
  detail::ChildEnd end = detail::run_child(settings.program, args, timeout);
  const std::chrono::duration<double> seconds = clock::now() - start;

  ChildReport report = read_child_report(check, std::move(end.output));
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.seconds = seconds.count();
  const bool exited = !end.spawn_error && !end.timed_out && WIFEXITED(end.status);
  const int code = exited ? WEXITSTATUS(end.status) : -1;
  if (code == 0 && report.passed == true) {
    outcome.status = Status::Ok;
  } else if (code == 101 && report.passed == false) {
    if (check.should_panic) {
      not_failed(outcome, check);
    } else {
      // The message is what follows the line naming the check: the last such
      // line, as the check may print the same words itself. Written to the
      // merged output, it may follow the check's text on the same line.
      const std::string named = "check '" + std::string(check.name) + "' failed at ";
      auto at = report.output.rfind(named);
      if (at != std::string::npos && at > 0 && report.output[at - 1] != '\n') {
        report.output.insert(at++, 1, '\n');
      }
      const auto line = at == std::string::npos ? at : report.output.find('\n', at);
      if (line != std::string::npos) outcome.message = report.output.substr(line + 1);
      while (!outcome.message.empty() && outcome.message.back() == '\n')
        outcome.message.pop_back();
    }
  } else {
    if (end.spawn_error) {
      outcome.message = "could not start the check's process: " + *end.spawn_error;
    } else if (end.timed_out) {
      outcome.message = "timed out after " + std::to_string(*settings.timeout) + " s";
    } else {
      outcome.message = detail::describe_status(end.status);
    }
    append_block(report.output, failure_header(check, place(check)) + outcome.message + '\n');
  }
  outcome.output = std::move(report.output);
  if (settings.nocapture) {
    std::cout << outcome.output << std::flush;
    outcome.output.clear();
  }
  return outcome;
}

std::string self_executable() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return {};
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// A thread that is joined when it is destroyed: std::jthread without the
// stop token, which not every standard library ships yet (libc++ 16).
class JoiningThread {
 public:
  JoiningThread() = default;
  explicit JoiningThread(std::thread thread) : thread_(std::move(thread)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { join(); }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;
};

// Runs `planned` on up to `workers` threads, feeding the reporter in the
// order checks start and end.
detail::Summary schedule(const std::vector<Planned>& planned, std::size_t workers,
                         const Options& options, detail::Reporter& reporter,
                         const ProcessSettings& process) {
  detail::Summary summary;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::pair<std::size_t, Outcome>> finished;

  struct Running {
    JoiningThread thread;
    clock::time_point start;
    bool warned = false;
  };
  std::map<std::size_t, Running> running;
  const auto warn_after = std::chrono::seconds(options.warn_after);

  const auto record = [&](const Descriptor& check, Outcome outcome) {
    switch (outcome.status) {
      case Status::Ok: ++summary.passed; break;
      case Status::Failed: ++summary.failed; break;
      case Status::Ignored: ++summary.ignored; break;
    }
    reporter.check_end(check, outcome);
    summary.results.push_back({&check, std::move(outcome)});
  };

  std::size_t next = 0;
  while (next < planned.size() || !running.empty()) {
    while (next < planned.size() && running.size() < workers) {
      const Planned& p = planned[next];
      reporter.check_start(*p.check);
      if (p.ignore) {
        Outcome skipped;
        skipped.status = Status::Ignored;
        record(*p.check, std::move(skipped));
      } else {
        const std::size_t index = next;
        Running& slot = running[index];
        slot.start = clock::now();
        slot.thread = JoiningThread(
            std::thread([&planned, &options, &process, &mutex, &finished, &ended, index] {
              const Descriptor& check = *planned[index].check;
              Outcome outcome = options.isolation == Isolation::Process
                                    ? run_in_process(check, check.ignore, process)
                                    : run_in_thread(check, options.nocapture);
              {
                const std::lock_guard lock(mutex);
                finished.emplace_back(index, std::move(outcome));
              }
              ended.notify_one();
            }));
      }
      ++next;
    }
    if (running.empty()) continue;

    std::vector<std::pair<std::size_t, Outcome>> batch;
    {
      std::unique_lock lock(mutex);
      std::optional<clock::time_point> notice;
      if (workers > 1) {
        for (const auto& [index, slot] : running) {
          if (!slot.warned && (!notice || slot.start + warn_after < *notice))
            notice = slot.start + warn_after;
        }
      }
      const auto any = [&] { return !finished.empty(); };
      if (notice) {
        ended.wait_until(lock, *notice, any);
      } else {
        ended.wait(lock, any);
      }
      batch.swap(finished);
    }
    for (auto& [index, outcome] : batch) {
      running.erase(index);  // joins the finished worker
      record(*planned[index].check, std::move(outcome));
    }
    // The harness tells of slow checks only when several run at once.
    const auto now = clock::now();
    for (auto& [index, slot] : running) {
      if (workers > 1 && !slot.warned && now - slot.start >= warn_after) {
        slot.warned = true;
        reporter.check_slow(*planned[index].check, options.warn_after);
      }
    }
  }
  return summary;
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

  const auto parsed = parse_options(args);
  if (!parsed) {
    std::cerr << "error: " << parsed.error() << '\n';
    return 101;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::cout << usage(program);
    return 0;
  }

  std::vector<Planned> planned = select(registry, options);
  if (options.list) {
    list(planned, options);
    return 0;
  }

  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.shuffle && !seed) {
    seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  if (seed) shuffle(planned, *seed);

  const std::size_t workers =
      options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
  if (options.nocapture) {
    // Nothing a check prints may wait in a buffer: it would be lost if the
    // check then crashes, and a parent reading it would see it out of order.
    std::cout << std::unitbuf;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }

  detail::ReportSettings settings{
      .color = options.color == Color::Always ||
               (options.color == Color::Auto && ::isatty(STDOUT_FILENO) == 1),
      .show_output = options.show_output,
      .report_time = options.report_time,
      .serial = workers == 1,
      .suite = std::string(program.substr(program.rfind('/') + 1)),
  };
  const auto reporter = detail::make_reporter(options.format, settings, std::cout);
  const ProcessSettings process{.program = self_executable(),
                                .argv0 = std::string(program),
                                .timeout = options.timeout,
                                .nocapture = options.nocapture};

  const auto start = clock::now();
  reporter->run_start(planned.size(), seed);
  detail::Summary summary = schedule(planned, workers, options, *reporter, process);
  summary.filtered_out = registry.size() - planned.size();
  summary.seconds = std::chrono::duration<double>(clock::now() - start).count();
  reporter->run_end(summary);
  return summary.failed == 0 ? 0 : 101;
}

}  // namespace qor::check
