// The --logfile, as the harness writes it whatever the format: a line per
// check as it ends ("ok NAME", "failed NAME", "failed: NOTE NAME", "failed
// (time limit exceeded) NAME", "ignored NAME", "ignored: REASON NAME"), with
// " <1.500s>" after a check that ran when times are reported; or, for
// --list, "test NAME" per check.
#include <utility>

#include "report_text.hpp"

namespace qor::check::detail {
namespace {

class Log final : public Reporter {
 public:
  Log(ReportSettings settings, ReportSink& out) : settings_(std::move(settings)), out_(out) {}

  void list(std::span<const Listed> checks) override {
    for (const Listed& listed : checks) {
      out_ << "test ";
      write_text(out_, listed.check->name);
      out_ << '\n';
      out_.event_done();
    }
  }

  void run_start(std::size_t, std::optional<std::uint64_t>) override {}
  void check_start(const Descriptor&) override {}
  void check_slow(const Descriptor&, std::uint64_t) override {}

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    switch (outcome.status) {
      case Status::Ok: out_ << "ok "; break;
      case Status::Failed:
        if (outcome.time_limit_exceeded) {
          out_ << "failed (time limit exceeded) ";
        } else if (outcome.note) {
          out_ << "failed: ";
          write_text(out_, outcome.message);
          out_ << ' ';
        } else {
          out_ << "failed ";
        }
        break;
      case Status::Ignored:
        out_ << "ignored";
        if (!check.ignore_message.empty()) {
          out_ << ": ";
          write_text(out_, check.ignore_message);
        }
        out_ << ' ';
        break;
    }
    write_text(out_, check.name);
    if (settings_.report_time && outcome.status != Status::Ignored) {
      out_ << " <";
      write_fixed(out_, outcome.seconds, 3);
      out_ << "s>";
    }
    out_ << '\n';
    out_.event_done();
  }

  void run_end(const Summary&) override {}

 private:
  ReportSettings settings_;
  ReportSink& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_log(const ReportSettings& settings, ReportSink& out) {
  return std::make_unique<Log>(settings, out);
}

}  // namespace qor::check::detail
