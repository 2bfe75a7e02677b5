// JSON lines: one object per event, key for key as the harness writes them
// (listing included), plus the runner's own keys after them where a check was
// retried: "retries" on the check that took more than one try, "flaky" on the
// suite that had one that passed on a retry.
#include <cstdint>
#include <utility>

#include "report_text.hpp"

namespace qor::check::detail {
namespace {

class Json final : public Reporter {
 public:
  Json(ReportSettings settings, ReportSink& out) : settings_(std::move(settings)), out_(out) {}

  void list(std::span<const Listed> checks) override {
    out_ << R"({ "type": "suite", "event": "discovery" })" << '\n';
    out_.event_done();
    std::size_t ignored = 0;
    for (const Listed& listed : checks) {
      const Descriptor& c = *listed.check;
      // Ignored checks are counted here for the closing line but stay part of the total: five
      // checks with two ignored give "total": 5, "ignored": 2.
      ignored += listed.ignore ? 1 : 0;
      out_ << R"({ "type": "test", "event": "discovered", "name": )";
      write_json_string(out_, c.name);
      out_ << R"(, "ignore": )" << (listed.ignore ? "true" : "false") << R"(, "ignore_message": )";
      write_json_string(out_, c.ignore_message);
      out_ << R"(, "source_path": )";
      write_json_string(out_, c.source_file);
      // The braces choose the decimal overload of << explicitly, and stop compiling if a field's
      // type could lose its value in the conversion.
      out_ << R"(, "start_line": )" << std::uint64_t{c.start_line} << R"(, "start_col": )"
           << std::uint64_t{c.start_col} << R"(, "end_line": )" << std::uint64_t{c.end_line}
           << R"(, "end_col": )" << std::uint64_t{c.end_col} << " }\n";
      out_.event_done();
    }
    out_ << R"({ "type": "suite", "event": "completed", "tests": )" << checks.size()
         << R"(, "benchmarks": 0, "total": )" << checks.size() << R"(, "ignored": )" << ignored
         << " }\n";
    out_.event_done();
  }

  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    out_ << R"({ "type": "suite", "event": "started", "test_count": )" << count;
    // Without a seed the key is absent, not null.
    if (seed) out_ << R"(, "shuffle_seed": )" << *seed;
    out_ << " }\n";
    out_.event_done();
  }

  void check_start(const Descriptor& check) override { test_event(check, "started"); }

  // The event is called "timeout", and the seconds passed in are not written.
  void check_slow(const Descriptor& check, std::uint64_t) override { test_event(check, "timeout"); }

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    out_ << R"({ "type": "test", "name": )";
    write_json_string(out_, check.name);
    // The object is already open and is closed after the switch, so a case may only append keys,
    // each starting with a comma.
    switch (outcome.status) {
      case Status::Ok:
        out_ << R"(, "event": "ok")";
        time(outcome);
        retries(outcome);
        // A passed check's output appears only on request; a failed one's is written whenever
        // there is any.
        if (settings_.show_output) text("stdout", outcome.output);
        break;
      case Status::Failed:
        out_ << R"(, "event": "failed")";
        time(outcome);
        retries(outcome);
        text("stdout", outcome.output);
        if (outcome.note) text("message", outcome.message);
        if (outcome.time_limit_exceeded) out_ << R"(, "reason": "time limit exceeded")";
        break;
      case Status::Ignored:
        out_ << R"(, "event": "ignored")";
        // The reason comes from the check's descriptor, not from the outcome.
        text("message", check.ignore_message);
        break;
    }
    out_ << " }\n";
    out_.event_done();
  }

  void run_end(const Summary& summary) override {
    // A run a signal ended did not pass, whatever its checks did so far.
    const bool passed = summary.failed == 0 && summary.signal == 0;
    out_ << R"({ "type": "suite", "event": ")" << (passed ? "ok" : "failed") << R"(", "passed": )"
         << summary.passed << R"(, "failed": )" << summary.failed << R"(, "ignored": )"
         << summary.ignored << R"(, "measured": 0, "filtered_out": )" << summary.filtered_out
         << R"(, "exec_time": )";
    write_shortest(out_, summary.seconds);
    if (summary.flaky > 0) out_ << R"(, "flaky": )" << summary.flaky;
    out_ << " }\n";
    out_.event_done();
  }

 private:
  void test_event(const Descriptor& check, std::string_view event) {
    out_ << R"({ "type": "test", "event": ")" << event << R"(", "name": )";
    write_json_string(out_, check.name);
    out_ << " }\n";
    out_.event_done();
  }

  void time(const Outcome& outcome) {
    if (!settings_.report_time) return;
    out_ << R"(, "exec_time": )";
    write_shortest(out_, outcome.seconds);
  }

  // How many tries the check took after its first; left out when none.
  void retries(const Outcome& outcome) {
    // Two failed tries before a pass give "retries": 2.
    if (!outcome.failed_tries.empty()) out_ << R"(, "retries": )" << outcome.failed_tries.size();
  }

  // `"key": "value"`, left out when the value is empty.
  void text(std::string_view key, std::string_view value) {
    // Returns before the comma is written, so callers need no check of their own for empty text.
    if (value.empty()) return;
    out_ << R"(, ")" << key << R"(": )";
    write_json_string(out_, value);
  }

  ReportSettings settings_;
  ReportSink& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json(const ReportSettings& settings, ReportSink& out) {
  return std::make_unique<Json>(settings, out);
}

}  // namespace qor::check::detail
