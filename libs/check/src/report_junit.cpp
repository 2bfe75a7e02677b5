// JUnit XML as CI servers and their summary tables read it: one document at
// the end of the run, in UTF-8 behind a byte-order mark (readers that guess
// an encoding take the mark's word for it), a one-line gist in each
// failure's `message`, retried tries in the shape of Maven Surefire's
// reruns, and the checks --fail-fast or a signal kept from starting as
// skipped (the ones the signal cut short are errors).
#include <unistd.h>

#include <array>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>

#include "judge.hpp"
#include "qor/diagnostic/diagnostic.hpp"
#include "report_text.hpp"

namespace qor::check::detail {
namespace {

// U+FEFF, first in the document.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Text for XML character data or a double-quoted attribute: UTF-8 as it is,
// markup escaped; a carriage return as a reference, since a parser reads a
// raw one back as a line feed, and in an attribute line feed and tab too,
// which a parser would read back as blanks; the characters XML 1.0 cannot
// carry at all (most control characters, U+FFFE, U+FFFF) shown as \u{XX}
// or U+FFFD; bytes that are not UTF-8 as U+FFFD.
void write_xml(ReportSink& out, std::string_view text, bool attribute) {
  std::size_t run = 0;  // start of the bytes not yet written
  const auto instead = [&](std::size_t at, std::size_t length, std::string_view with) {
    out << text.substr(run, at - run) << with;
    run = at + length;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = diagnostic::utf8_sequence_length(text, i);
      if (length == 0) {
        instead(i, 1, REPLACEMENT);
        ++i;
        continue;
      }
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
      if (length == 3 && text.substr(i, 2) == "\xEF\xBF" &&
          static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
        instead(i, length, REPLACEMENT);
      }
      i += length;
      continue;
    }
    switch (byte) {
      case '&': instead(i, 1, "&amp;"); break;
      case '<': instead(i, 1, "&lt;"); break;
      case '>': instead(i, 1, "&gt;"); break;
      case '\r': instead(i, 1, "&#xD;"); break;
      case '"':
        if (attribute) instead(i, 1, "&quot;");
        break;
      case '\n':
        if (attribute) instead(i, 1, "&#xA;");
        break;
      case '\t':
        if (attribute) instead(i, 1, "&#x9;");
        break;
      default:
        if (byte < 0x20) {
          instead(i, 1, {});
          write_escape(out, byte);
        }
    }
    ++i;
  }
  out << text.substr(run);
}

void write_xml_text(ReportSink& out, std::string_view text) { write_xml(out, text, false); }

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// JUnit's `type` of a failure.
std::string_view failure_type(FailureKind kind) {
  return FAILURE_KIND_NAMES[static_cast<std::size_t>(kind)];
}

// What a summary table shows of a failed try, on one line: the message's
// first line, the values an equality compared, and where it failed.
std::string gist(const Outcome& outcome) {
  std::string text(first_line(outcome.message));
  if (outcome.note) return text;
  if (outcome.compared) {
    text += " (left: ";
    text += first_line(outcome.compared->left);
    text += ", right: ";
    text += first_line(outcome.compared->right);
    text += ')';
  }
  if (!outcome.place.empty()) {
    text += " at ";
    text += outcome.place;
  }
  return text;
}

// A check the run's end by a signal cut short: an <error>.
bool interrupted(const Outcome& outcome) {
  return outcome.status == Status::Failed && outcome.kind == FailureKind::Interrupted;
}

// Seconds in whole microseconds; negative or odd values as 0.
std::uint64_t microseconds(double seconds) {
  const double micros = std::round(seconds * 1e6);
  return std::isfinite(micros) && micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

void write_micros(ReportSink& out, std::uint64_t micros) {
  constexpr std::uint64_t ONE = 1'000'000;
  out << micros / ONE << '.';
  for (std::uint64_t digit = ONE / 10; digit > 0; digit /= 10)
    out << static_cast<char>('0' + micros / digit % 10);
}

// A check's time in the report: every try it took.
std::uint64_t testcase_micros(const Outcome& outcome) {
  double seconds = outcome.seconds;
  for (const Outcome& failed : outcome.failed_tries)
    seconds += failed.seconds;
  return microseconds(seconds);
}

class Junit final : public Reporter {
 public:
  Junit(ReportSettings settings, ReportSink& out) : settings_(std::move(settings)), out_(out) {}

  void list(std::span<const Listed> checks) override { write_plain_list(out_, checks, false); }

  void run_start(std::size_t, std::optional<std::uint64_t>) override {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    timestamp_ = stamp.data();
    out_.event_done();
  }
  void check_start(const Descriptor&) override { out_.event_done(); }
  void check_slow(const Descriptor&, std::uint64_t) override { out_.event_done(); }
  void check_end(const Descriptor&, const Outcome&) override { out_.event_done(); }

  void run_end(const Summary& summary) override {
    std::uint64_t micros = 0;
    for (const Result& result : summary.results)
      micros += testcase_micros(result.outcome);
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    const std::size_t not_run = summary.not_run.size();
    // Checks a signal kept from their end are errors, not failures.
    std::size_t errors = 0;
    for (const Result& result : summary.results)
      errors += interrupted(result.outcome) ? 1 : 0;
    out_ << BYTE_ORDER_MARK << R"(<?xml version="1.0" encoding="UTF-8"?>)"
         << "\n<testsuites><testsuite name=\"";
    write_xml(out_, settings_.suite, true);
    out_ << R"(" tests=")" << summary.results.size() + not_run << R"(" failures=")"
         << summary.failed - errors << R"(" errors=")" << errors << R"(" skipped=")"
         << summary.ignored + not_run << R"(" time=")";
    write_micros(out_, micros);
    out_ << R"(" timestamp=")" << timestamp_ << R"(" hostname=")";
    write_xml(out_, host.data(), true);
    out_ << "\">";
    for (const Result& result : summary.results)
      testcase(*result.check, result.outcome);
    std::string why = "not run: an earlier check failed and --fail-fast stopped the run";
    if (summary.signal != 0)
      why = "not run: the run was ended by signal " + signal_text(summary.signal);
    for (const Descriptor* check : summary.not_run) {
      testcase_start(*check, 0);
      out_ << R"(><skipped message=")";
      write_xml(out_, why, true);
      out_ << R"("/></testcase>)";
    }
    out_ << "</testsuite></testsuites>\n";
    out_.event_done();
  }

 private:
  // `<testcase classname=".." name=".." time=".."`, the tag left open.
  void testcase_start(const Descriptor& check, std::uint64_t micros) {
    const std::string_view name = check.name;
    const auto split = name.rfind("::");
    const std::string_view classname =
        split == std::string_view::npos ? std::string_view(settings_.suite) : name.substr(0, split);
    const std::string_view last = split == std::string_view::npos ? name : name.substr(split + 2);
    out_ << "<testcase classname=\"";
    write_xml(out_, classname, true);
    out_ << "\" name=\"";
    write_xml(out_, last, true);
    out_ << "\" time=\"";
    write_micros(out_, micros);
    out_ << '"';
  }

  void testcase(const Descriptor& check, const Outcome& outcome) {
    testcase_start(check, testcase_micros(outcome));
    const bool shown = settings_.show_output && !outcome.output.empty();
    switch (outcome.status) {
      case Status::Ignored:
        if (check.ignore_message.empty()) {
          out_ << "><skipped/>";
        } else {
          out_ << R"(><skipped message=")";
          write_xml(out_, check.ignore_message, true);
          out_ << "\"/>";
        }
        break;
      case Status::Ok:
        if (outcome.failed_tries.empty() && !shown) {
          out_ << "/>";
          return;
        }
        // <system-out> first, empty unless shown: readers that take a
        // testcase's first element for its result (xunit-viewer) then read
        // a flaky check as passed, not as its failed try.
        out_ << '>';
        system_out(shown ? std::string_view(outcome.output) : std::string_view());
        // A try that crashed, timed out or exited is a <flakyError>, as
        // Surefire writes it; no reader takes either for the result.
        for (const Outcome& failed : outcome.failed_tries)
          rerun(is_error(failed.kind) ? "flakyError" : "flakyFailure", failed);
        break;
      case Status::Failed:
        // The last try is the failure, as every format shows it; the ones
        // before it are reruns, oldest first. They are <rerunError> even
        // for an assertion, not <rerunFailure>: junitxml-to-javascript
        // takes a <rerunFailure>'s message for the check's (none at all
        // when there are two), so it would not show the last try's, and
        // readers of Surefire's reruns count both alike.
        out_ << '>';
        {
          const std::string_view element = interrupted(outcome) ? "error" : "failure";
          failure_start(element, outcome);
          write_captured(out_, outcome, write_xml_text);
          out_ << "</" << element << '>';
        }
        for (const Outcome& earlier : outcome.failed_tries)
          rerun("rerunError", earlier);
        break;
    }
    out_ << "</testcase>";
  }

  void failure_start(std::string_view element, const Outcome& outcome) {
    out_ << '<' << element << R"( message=")";
    write_xml(out_, gist(outcome), true);
    out_ << R"(" type=")" << failure_type(outcome.kind) << "\">";
  }

  // A failed try before the last, its text in <system-out> as Surefire
  // writes it.
  void rerun(std::string_view element, const Outcome& outcome) {
    failure_start(element, outcome);
    if (!outcome.output.empty() || outcome.note) {
      out_ << "<system-out>";
      write_captured(out_, outcome, write_xml_text);
      out_ << "</system-out>";
    }
    out_ << "</" << element << '>';
  }

  void system_out(std::string_view text) {
    out_ << "<system-out>";
    write_xml(out_, text, false);
    out_ << "</system-out>";
  }

  ReportSettings settings_;
  ReportSink& out_;
  std::string timestamp_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit(const ReportSettings& settings, ReportSink& out) {
  return std::make_unique<Junit>(settings, out);
}

}  // namespace qor::check::detail
