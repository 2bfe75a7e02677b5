// JUnit XML as CI servers and their summary tables read it: one document at
// the end of the run, pure ASCII so that a reader decodes it whatever
// encoding it guesses, a one-line gist in each failure's `message`, and
// retried tries in the shape of Maven Surefire's reruns.
#include <unistd.h>

#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"
#include "report_text.hpp"

namespace qor::check::detail {
namespace {

// The code point of the well-formed sequence of `length` bytes at `bytes`.
char32_t decode(std::string_view bytes, std::size_t length) {
  static constexpr std::array<unsigned char, 5> lead_mask{0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = static_cast<unsigned char>(bytes[0]) & lead_mask[length];
  for (std::size_t k = 1; k < length; ++k)
    point = (point << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3FU);
  return point;
}

void write_reference(Output& out, char32_t point) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::array<char, 8> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = hex[point & 0xFU];
    point >>= 4;
  } while (point != 0);
  out << "&#x";
  while (count > 0)
    out << digits[--count];
  out << ';';
}

// Text for XML character data or a double-quoted attribute, in ASCII:
// every character above U+007F as a character reference; the characters
// XML 1.0 cannot carry at all (most control characters, U+FFFE, U+FFFF)
// shown as \u{XX} or U+FFFD; bytes that are not UTF-8 as U+FFFD.
void write_xml(Output& out, std::string_view text, bool attribute) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool space = byte == '\n' || byte == '\r' || byte == '\t';
    if (byte < 0x80 && (byte >= 0x20 || (space && !attribute)) && byte != '&' && byte != '<' &&
        byte != '>' && (byte != '"' || !attribute)) {
      ++i;
      continue;
    }
    out << text.substr(run, i - run);
    if (byte >= 0x80) {
      const std::size_t length = diagnostic::utf8_sequence_length(text, i);
      const char32_t point = length == 0 ? 0xFFFD : decode(text.substr(i), length);
      write_reference(out, point == 0xFFFE || point == 0xFFFF ? 0xFFFD : point);
      i += length == 0 ? 1 : length;
    } else {
      switch (byte) {
        case '&': out << "&amp;"; break;
        case '<': out << "&lt;"; break;
        case '>': out << "&gt;"; break;
        case '"': out << "&quot;"; break;
        default:
          if (space) {
            write_reference(out, byte);
          } else {
            std::ostringstream escape;
            diagnostic::write_brace_escape(escape, "\\u", byte);
            out << escape.str();
          }
      }
      ++i;
    }
    run = i;
  }
  out << text.substr(run);
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The rest of the line of `message` that starts with `label`.
std::optional<std::string_view> labelled(std::string_view message, std::string_view label) {
  for (std::size_t at = message.find('\n'); at != std::string_view::npos;
       at = message.find('\n', at + 1)) {
    const std::string_view line = first_line(message.substr(at + 1));
    if (line.starts_with(label)) return line.substr(label.size());
  }
  return std::nullopt;
}

std::string_view kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Assert: break;
    case FailureKind::Exception: return "exception";
    case FailureKind::Signal: return "signal";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Exit: return "exit";
  }
  return "assert";
}

// What a summary table shows of a failed try, on one line.
std::string gist(const Outcome& outcome) {
  std::string text(first_line(outcome.message));
  if (outcome.note) return text;
  if (outcome.kind == FailureKind::Assert) {
    const auto left = labelled(outcome.message, "  left: ");
    const auto right = labelled(outcome.message, " right: ");
    if (left && right) {
      text += " (left: ";
      text += *left;
      text += ", right: ";
      text += *right;
      text += ')';
    }
  }
  if ((outcome.kind == FailureKind::Assert || outcome.kind == FailureKind::Exception) &&
      !outcome.place.empty()) {
    text += " at ";
    text += outcome.place;
  }
  return text;
}

// Seconds in whole microseconds; negative or odd values as 0.
std::uint64_t microseconds(double seconds) {
  const double micros = std::round(seconds * 1e6);
  return std::isfinite(micros) && micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

void write_micros(Output& out, std::uint64_t micros) {
  constexpr std::uint64_t one = 1'000'000;
  out << micros / one << '.';
  for (std::uint64_t digit = one / 10; digit > 0; digit /= 10)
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
  Junit(ReportSettings settings, Output& out) : settings_(std::move(settings)), out_(out) {}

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
    out_ << R"(<?xml version="1.0" encoding="UTF-8"?>)"
         << "\n<testsuites><testsuite name=\"";
    write_xml(out_, settings_.suite, true);
    out_ << R"(" tests=")" << summary.results.size() << R"(" failures=")" << summary.failed
         << R"(" errors="0" skipped=")" << summary.ignored << R"(" time=")";
    write_micros(out_, micros);
    out_ << R"(" timestamp=")" << timestamp_ << R"(" hostname=")";
    write_xml(out_, host.data(), true);
    out_ << "\">";
    for (const Result& result : summary.results)
      testcase(*result.check, result.outcome);
    out_ << "</testsuite></testsuites>\n";
    out_.event_done();
  }

 private:
  void testcase(const Descriptor& check, const Outcome& outcome) {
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
    write_micros(out_, testcase_micros(outcome));
    out_ << '"';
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
        out_ << '>';
        for (const Outcome& failed : outcome.failed_tries)
          rerun("flakyFailure", failed);
        if (shown) system_out(outcome.output);
        break;
      case Status::Failed: {
        out_ << '>';
        const Outcome& first =
            outcome.failed_tries.empty() ? outcome : outcome.failed_tries.front();
        failure_start("failure", first);
        body(first);
        out_ << "</failure>";
        if (outcome.failed_tries.empty()) break;
        for (const Outcome& later : std::span(outcome.failed_tries).subspan(1))
          rerun("rerunFailure", later);
        rerun("rerunFailure", outcome);
        break;
      }
    }
    out_ << "</testcase>";
  }

  void failure_start(std::string_view element, const Outcome& outcome) {
    out_ << '<' << element << R"( message=")";
    write_xml(out_, gist(outcome), true);
    out_ << R"(" type=")" << kind_name(outcome.kind) << "\">";
  }

  // Everything captured in the try, the note of a check that did not fail
  // as expected after it.
  void body(const Outcome& outcome) {
    write_xml(out_, outcome.output, false);
    if (outcome.note) {
      out_ << "note: ";
      write_xml(out_, outcome.message, false);
    }
  }

  // A failed try before the last, its text in <system-out> as Surefire
  // writes it.
  void rerun(std::string_view element, const Outcome& outcome) {
    failure_start(element, outcome);
    if (!outcome.output.empty() || outcome.note) {
      out_ << "<system-out>";
      body(outcome);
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
  Output& out_;
  std::string timestamp_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit(const ReportSettings& settings, Output& out) {
  return std::make_unique<Junit>(settings, out);
}

}  // namespace qor::check::detail
