// The console formats, pretty and terse, line for line as the harness
// prints them, plus the runner's own notes on retried checks: on the check's
// line, and the flaky checks named before the summary, whose line stays the
// harness's. Names and captured text go through write_text, which escapes
// control characters on a terminal. Checks that failed only by their time
// (--ensure-time) are listed apart in pretty and not at all in terse, as the
// harness does.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "report_text.hpp"

namespace qor::check::detail {
namespace {

enum class Paint : std::uint8_t { Green, Red, Yellow };

bool flaky(const Outcome& outcome) {
  return outcome.status == Status::Ok && !outcome.failed_tries.empty();
}

bool failed(const Outcome& outcome) {
  return outcome.status == Status::Failed && !outcome.time_limit_exceeded;
}

bool over_time(const Outcome& outcome) {
  return outcome.status == Status::Failed && outcome.time_limit_exceeded;
}

constexpr std::array<std::string_view, 3> PAINT_CODES{"\x1b[32m", "\x1b[31m", "\x1b[33m"};
constexpr std::string_view PAINT_RESET = "\x1b(B\x1b[m";

// The run header, the output sections and the summary line.
class Console : public Reporter {
 public:
  Console(ReportSettings settings, ReportSink& out) : settings_(std::move(settings)), out_(out) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    total_ = count;
    out_ << "\nrunning " << count << (count == 1 ? " test" : " tests");
    if (seed) out_ << " (shuffle seed: " << *seed << ')';
    out_ << '\n';
    out_.event_done();
  }

  void check_slow(const Descriptor& check, std::uint64_t seconds) override {
    out_ << "test ";
    write_text(out_, check.name);
    out_ << " has been running for over " << seconds << (seconds == 1 ? " second\n" : " seconds\n");
    out_.event_done();
  }

  void run_end(const Summary& summary) override {
    if (settings_.show_output) {
      section(summary, "successes", [](const Outcome& o) { return o.status == Status::Ok; });
    }
    if (summary.failed > 0) {
      const auto any = [&](bool (*keep)(const Outcome&)) {
        return std::ranges::any_of(summary.results,
                                   [&](const Result& r) { return keep(r.outcome); });
      };
      if (!lists_time_failures_apart() || any(failed)) section(summary, "failures", failed);
      if (lists_time_failures_apart() && any(over_time)) {
        section(summary, "failures (time limit exceeded)", over_time);
      }
    }
    if (summary.flaky > 0) names(summary, "flaky", flaky);
    out_ << "\ntest result: ";
    if (summary.failed == 0) {
      paint("ok", Paint::Green);
    } else {
      paint("FAILED", Paint::Red);
    }
    out_ << ". " << summary.passed << " passed; " << summary.failed << " failed; "
         << summary.ignored << " ignored; 0 measured; " << summary.filtered_out
         << " filtered out; finished in ";
    write_fixed(out_, summary.seconds, 2);
    out_ << "s\n\n";
    out_.event_done();
  }

 protected:
  // Pretty lists the checks that failed only by their time under a title of
  // their own, after the others; terse lists neither them nor that title.
  [[nodiscard]] virtual bool lists_time_failures_apart() const = 0;

  void paint(std::string_view word, Paint colour) {
    if (!settings_.color) {
      out_ << word;
      return;
    }
    out_ << PAINT_CODES[static_cast<std::size_t>(colour)] << word << PAINT_RESET;
  }

  // " <1.500s>", yellow from the warn time on and red from the critical.
  void time(const Outcome& outcome) {
    const TimeLimits& limits = settings_.time_limits;
    std::optional<Paint> colour;
    if (limits.critical(outcome.seconds)) {
      colour = Paint::Red;
    } else if (limits.warned(outcome.seconds)) {
      colour = Paint::Yellow;
    }
    if (!settings_.color) colour.reset();
    if (colour) out_ << PAINT_CODES[static_cast<std::size_t>(*colour)];
    out_ << " <";
    write_fixed(out_, outcome.seconds, 3);
    out_ << "s>";
    if (colour) out_ << PAINT_RESET;
  }

  void result_word(const Descriptor& check, const Outcome& outcome) {
    switch (outcome.status) {
      case Status::Ok: paint("ok", Paint::Green); break;
      case Status::Failed:
        paint(outcome.time_limit_exceeded ? "FAILED (time limit exceeded)" : "FAILED", Paint::Red);
        break;
      case Status::Ignored:
        paint("ignored", Paint::Yellow);
        if (!check.ignore_message.empty()) {
          out_ << ", ";
          write_text(out_, check.ignore_message);
        }
        return;
    }
    if (settings_.report_time) time(outcome);
    if (flaky(outcome)) {
      out_ << " (flaky: passed on try " << outcome.failed_tries.size() + 1 << " of "
           << settings_.tries << ')';
    } else if (outcome.status == Status::Failed && !outcome.failed_tries.empty()) {
      out_ << " (failed " << outcome.failed_tries.size() + 1 << " of " << settings_.tries
           << " tries)";
    }
  }

  // The captured text of every kept check, then their names.
  template <class Keep>
  void section(const Summary& summary, std::string_view title, Keep keep) {
    const auto shown = [&](const Result& r) {
      return keep(r.outcome) && (!r.outcome.output.empty() || r.outcome.note);
    };
    out_ << '\n' << title << ":\n";
    if (std::ranges::any_of(summary.results, shown)) out_ << '\n';
    for (const Result& result : summary.results) {
      if (!shown(result)) continue;
      out_ << "---- ";
      write_text(out_, result.check->name);
      out_ << " stdout ----\n";
      write_captured(out_, result.outcome, write_text);
      out_ << '\n';
    }
    names(summary, title, keep);
  }

  // The names of the kept checks, sorted, under `title`.
  template <class Keep>
  void names(const Summary& summary, std::string_view title, Keep keep) {
    std::vector<std::string_view> kept;
    for (const Result& result : summary.results) {
      if (keep(result.outcome)) kept.push_back(result.check->name);
    }
    out_ << '\n' << title << ":\n";
    std::ranges::sort(kept);
    for (const std::string_view name : kept) {
      out_ << "    ";
      write_text(out_, name);
      out_ << '\n';
    }
  }

  ReportSettings settings_;
  ReportSink& out_;
  std::size_t total_ = 0;
};

class Pretty final : public Console {
 public:
  using Console::Console;

  void list(std::span<const Listed> checks) override { write_plain_list(out_, checks, false); }

  void check_start(const Descriptor& check) override {
    if (!settings_.serial) return;
    test_line(check);
    out_.event_done();
  }

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    if (!settings_.serial) test_line(check);
    result_word(check, outcome);
    out_ << '\n';
    out_.event_done();
  }

 private:
  [[nodiscard]] bool lists_time_failures_apart() const override { return true; }

  void test_line(const Descriptor& check) {
    out_ << "test ";
    write_text(out_, display_name(check));
    out_ << " ... ";
  }
};

class Terse final : public Console {
 public:
  using Console::Console;

  void list(std::span<const Listed> checks) override { write_plain_list(out_, checks, true); }

  void check_start(const Descriptor&) override {}

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    ++done_;
    if (outcome.status == Status::Failed) {
      // A failure gets a line of its own, after the progress so far.
      if (column_ > 0) out_ << ' ' << done_ - 1 << '/' << total_ << '\n';
      write_text(out_, check.name);
      out_ << " --- ";
      paint("FAILED", Paint::Red);
      out_ << '\n';
      column_ = 0;
    } else {
      if (outcome.status == Status::Ok) {
        paint(".", Paint::Green);
      } else {
        paint("i", Paint::Yellow);
      }
      // Break the line regularly, so that line-buffered readers see progress.
      if (++column_ == LINE_WIDTH) {
        out_ << ' ' << done_ << '/' << total_ << '\n';
        column_ = 0;
      }
    }
    out_.event_done();
  }

 private:
  [[nodiscard]] bool lists_time_failures_apart() const override { return false; }

  static constexpr std::size_t LINE_WIDTH = 87;
  std::size_t column_ = 0;
  std::size_t done_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty(const ReportSettings& settings, ReportSink& out) {
  return std::make_unique<Pretty>(settings, out);
}

std::unique_ptr<Reporter> make_terse(const ReportSettings& settings, ReportSink& out) {
  return std::make_unique<Terse>(settings, out);
}

}  // namespace qor::check::detail
