// The console formats, pretty and terse, line for line as the harness
// prints them, plus the runner's own note on flaky checks.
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

// The run header, the output sections and the summary line.
class Console : public Reporter {
 public:
  Console(ReportSettings settings, Output& out) : settings_(std::move(settings)), out_(out) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    total_ = count;
    out_ << "\nrunning " << count << (count == 1 ? " test" : " tests");
    if (seed) out_ << " (shuffle seed: " << *seed << ')';
    out_ << '\n';
    out_.event_done();
  }

  void check_slow(const Descriptor& check, std::uint64_t seconds) override {
    out_ << "test " << check.name << " has been running for over " << seconds
         << (seconds == 1 ? " second\n" : " seconds\n");
    out_.event_done();
  }

  void run_end(const Summary& summary) override {
    if (settings_.show_output) {
      section(summary, "successes", [](const Outcome& o) { return o.status == Status::Ok; });
    }
    if (summary.failed > 0) {
      section(summary, "failures", [](const Outcome& o) { return o.status == Status::Failed; });
    }
    out_ << "\ntest result: ";
    if (summary.failed == 0) {
      paint("ok", Paint::Green);
    } else {
      paint("FAILED", Paint::Red);
    }
    out_ << ". " << summary.passed << " passed; " << summary.failed << " failed; "
         << summary.ignored << " ignored; 0 measured; " << summary.filtered_out
         << " filtered out; ";
    if (summary.flaky > 0) out_ << summary.flaky << " flaky; ";
    out_ << "finished in ";
    write_fixed(out_, summary.seconds, 2);
    out_ << "s\n\n";
    out_.event_done();
  }

 protected:
  void paint(std::string_view word, Paint colour) {
    if (!settings_.color) {
      out_ << word;
      return;
    }
    static constexpr std::array<std::string_view, 3> codes{"\x1b[32m", "\x1b[31m", "\x1b[33m"};
    out_ << codes[static_cast<std::size_t>(colour)] << word << "\x1b(B\x1b[m";
  }

  void result_word(const Descriptor& check, const Outcome& outcome) {
    switch (outcome.status) {
      case Status::Ok: paint("ok", Paint::Green); break;
      case Status::Failed: paint("FAILED", Paint::Red); break;
      case Status::Ignored:
        paint("ignored", Paint::Yellow);
        if (!check.ignore_message.empty()) out_ << ", " << check.ignore_message;
        return;
    }
    if (settings_.report_time) {
      out_ << " <";
      write_fixed(out_, outcome.seconds, 3);
      out_ << "s>";
    }
    if (flaky(outcome)) {
      out_ << " (flaky: passed on try " << outcome.failed_tries.size() + 1 << " of "
           << settings_.tries << ')';
    }
  }

  // The captured text of every kept check, then their names, sorted.
  template <class Keep>
  void section(const Summary& summary, std::string_view title, Keep keep) {
    const auto shown = [&](const Result& r) {
      return keep(r.outcome) && (!r.outcome.output.empty() || r.outcome.note);
    };
    out_ << '\n' << title << ":\n";
    if (std::ranges::any_of(summary.results, shown)) out_ << '\n';
    std::vector<std::string_view> names;
    for (const Result& result : summary.results) {
      if (!keep(result.outcome)) continue;
      names.push_back(result.check->name);
      if (!shown(result)) continue;
      out_ << "---- " << result.check->name << " stdout ----\n";
      write_utf8(out_, result.outcome.output);
      if (result.outcome.note) {
        out_ << "note: ";
        write_utf8(out_, result.outcome.message);
      }
      out_ << '\n';
    }
    out_ << '\n' << title << ":\n";
    std::ranges::sort(names);
    for (const std::string_view name : names)
      out_ << "    " << name << '\n';
  }

  ReportSettings settings_;
  Output& out_;
  std::size_t total_ = 0;
};

class Pretty final : public Console {
 public:
  using Console::Console;

  void list(std::span<const Listed> checks) override { write_plain_list(out_, checks, false); }

  void check_start(const Descriptor& check) override {
    if (!settings_.serial) return;
    out_ << "test " << display_name(check) << " ... ";
    out_.event_done();
  }

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    if (!settings_.serial) out_ << "test " << display_name(check) << " ... ";
    result_word(check, outcome);
    out_ << '\n';
    out_.event_done();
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
      out_ << check.name << " --- ";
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
      if (++column_ == line_width) {
        out_ << ' ' << done_ << '/' << total_ << '\n';
        column_ = 0;
      }
    }
    out_.event_done();
  }

 private:
  static constexpr std::size_t line_width = 87;
  std::size_t column_ = 0;
  std::size_t done_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty(const ReportSettings& settings, Output& out) {
  return std::make_unique<Pretty>(settings, out);
}

std::unique_ptr<Reporter> make_terse(const ReportSettings& settings, Output& out) {
  return std::make_unique<Terse>(settings, out);
}

}  // namespace qor::check::detail
