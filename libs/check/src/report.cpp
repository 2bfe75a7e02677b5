// The four report formats. Pretty and terse follow the harness's console
// output line for line; JSON follows its event objects key for key; JUnit
// follows the schema CI servers read. Every reporter flushes after each
// event so that a watching tool (or a parent process) sees progress.
#include "report.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"

namespace qor::check::detail {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Seconds with the shortest decimal form that reads back exactly.
std::string shortest(double seconds) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
  return ec == std::errc{} ? std::string(buffer.data(), end) : std::string("0");
}

std::string fixed(double seconds, int decimals) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, seconds);
  return buffer.data();
}

enum class Paint { Green, Red, Yellow };

// The console formats share the run header, the output sections and the
// summary line.
class Console : public Reporter {
 public:
  Console(ReportSettings settings, std::ostream& os) : settings_(std::move(settings)), os_(os) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    total_ = count;
    os_ << "\nrunning " << count << (count == 1 ? " test" : " tests");
    if (seed) os_ << " (shuffle seed: " << *seed << ')';
    os_ << '\n' << std::flush;
  }

  void check_slow(const Descriptor& check, std::uint64_t seconds) override {
    os_ << "test " << check.name << " has been running for over " << seconds << " seconds\n"
        << std::flush;
  }

  void run_end(const Summary& summary) override {
    if (settings_.show_output) {
      section(summary, "successes", [](const Outcome& o) { return o.status == Status::Ok; });
    }
    if (summary.failed > 0) {
      section(summary, "failures", [](const Outcome& o) { return o.status == Status::Failed; });
    }
    os_ << "\ntest result: ";
    if (summary.failed == 0) {
      paint("ok", Paint::Green);
    } else {
      paint("FAILED", Paint::Red);
    }
    os_ << ". " << summary.passed << " passed; " << summary.failed << " failed; " << summary.ignored
        << " ignored; 0 measured; " << summary.filtered_out << " filtered out; finished in "
        << fixed(summary.seconds, 2) << "s\n\n"
        << std::flush;
  }

 protected:
  void paint(std::string_view word, Paint colour) {
    if (!settings_.color) {
      os_ << word;
      return;
    }
    static constexpr std::array<std::string_view, 3> codes{"\x1b[32m", "\x1b[31m", "\x1b[33m"};
    os_ << codes[static_cast<std::size_t>(colour)] << word << "\x1b(B\x1b[m";
  }

  void result_word(const Descriptor& check, const Outcome& outcome) {
    switch (outcome.status) {
      case Status::Ok: paint("ok", Paint::Green); break;
      case Status::Failed: paint("FAILED", Paint::Red); break;
      case Status::Ignored:
        paint("ignored", Paint::Yellow);
        if (!check.ignore_message.empty()) os_ << ", " << check.ignore_message;
        return;
    }
    if (settings_.report_time) os_ << " <" << fixed(outcome.seconds, 3) << "s>";
  }

  template <class Keep>
  void section(const Summary& summary, std::string_view title, Keep keep) {
    os_ << '\n' << title << ":\n";
    std::vector<std::string_view> names;
    std::string blocks;
    for (const Result& result : summary.results) {
      if (!keep(result.outcome)) continue;
      names.push_back(result.check->name);
      std::string text = result.outcome.output;
      if (result.outcome.note) text += "note: " + result.outcome.message;
      if (text.empty()) continue;
      blocks += "---- ";
      blocks += result.check->name;
      blocks += " stdout ----\n";
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = diagnostic::utf8_sequence_length(text, i);
        if (length == 0) {
          blocks += replacement;
          ++i;
        } else {
          blocks.append(text, i, length);
          i += length;
        }
      }
      blocks += '\n';
    }
    if (!blocks.empty()) os_ << '\n' << blocks;
    os_ << '\n' << title << ":\n";
    std::ranges::sort(names);
    for (const std::string_view name : names)
      os_ << "    " << name << '\n';
  }

  ReportSettings settings_;
  std::ostream& os_;
  std::size_t total_ = 0;
};

class Pretty final : public Console {
 public:
  using Console::Console;

  void check_start(const Descriptor& check) override {
    if (settings_.serial) os_ << "test " << display_name(check) << " ... " << std::flush;
  }

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    if (!settings_.serial) os_ << "test " << display_name(check) << " ... ";
    result_word(check, outcome);
    os_ << '\n' << std::flush;
  }
};

class Terse final : public Console {
 public:
  using Console::Console;

  void check_start(const Descriptor&) override {}

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    if (outcome.status == Status::Failed) {
      // A failure gets a line of its own, after the progress so far.
      if (column_ > 0) os_ << ' ' << done_ << '/' << total_ << '\n';
      os_ << check.name << " --- ";
      paint("FAILED", Paint::Red);
      os_ << '\n';
      column_ = 0;
      ++done_;
    } else {
      if (outcome.status == Status::Ok) {
        paint(".", Paint::Green);
      } else {
        paint("i", Paint::Yellow);
      }
      ++done_;
      // Break the line regularly, so that line-buffered readers see progress.
      if (++column_ == line_width) {
        os_ << ' ' << done_ << '/' << total_ << '\n';
        column_ = 0;
      }
    }
    os_ << std::flush;
  }

 private:
  static constexpr std::size_t line_width = 87;
  std::size_t column_ = 0;
  std::size_t done_ = 0;
};

class Json final : public Reporter {
 public:
  Json(ReportSettings settings, std::ostream& os) : settings_(std::move(settings)), os_(os) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
    os_ << R"({ "type": "suite", "event": "started", "test_count": )" << count;
    if (seed) os_ << R"(, "shuffle_seed": )" << *seed;
    os_ << " }\n" << std::flush;
  }

  void check_start(const Descriptor& check) override {
    os_ << R"({ "type": "test", "event": "started", "name": )";
    write_json_string(os_, check.name);
    os_ << " }\n" << std::flush;
  }

  void check_slow(const Descriptor& check, std::uint64_t) override {
    os_ << R"({ "type": "test", "event": "timeout", "name": )";
    write_json_string(os_, check.name);
    os_ << " }\n" << std::flush;
  }

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    os_ << R"({ "type": "test", "name": )";
    write_json_string(os_, check.name);
    switch (outcome.status) {
      case Status::Ok:
        os_ << R"(, "event": "ok")";
        time(outcome);
        if (settings_.show_output && !outcome.output.empty()) {
          os_ << R"(, "stdout": )";
          write_json_string(os_, outcome.output);
        }
        break;
      case Status::Failed:
        os_ << R"(, "event": "failed")";
        time(outcome);
        if (!outcome.output.empty()) {
          os_ << R"(, "stdout": )";
          write_json_string(os_, outcome.output);
        }
        if (outcome.note) {
          os_ << R"(, "message": )";
          write_json_string(os_, outcome.message);
        }
        break;
      case Status::Ignored:
        os_ << R"(, "event": "ignored")";
        if (!check.ignore_message.empty()) {
          os_ << R"(, "message": )";
          write_json_string(os_, check.ignore_message);
        }
        break;
    }
    os_ << " }\n" << std::flush;
  }

  void run_end(const Summary& summary) override {
    os_ << R"({ "type": "suite", "event": ")" << (summary.failed == 0 ? "ok" : "failed")
        << R"(", "passed": )" << summary.passed << R"(, "failed": )" << summary.failed
        << R"(, "ignored": )" << summary.ignored << R"(, "measured": 0, "filtered_out": )"
        << summary.filtered_out << R"(, "exec_time": )" << shortest(summary.seconds) << " }\n"
        << std::flush;
  }

 private:
  void time(const Outcome& outcome) {
    if (settings_.report_time) os_ << R"(, "exec_time": )" << shortest(outcome.seconds);
  }

  ReportSettings settings_;
  std::ostream& os_;
};

// Text for XML character data or a double-quoted attribute. Characters XML
// 1.0 cannot carry at all (most control characters, U+FFFE, U+FFFF) are
// shown as \u{XX}; bytes that are not UTF-8 become U+FFFD.
void write_xml(std::ostream& os, std::string_view text, bool attribute) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = diagnostic::utf8_sequence_length(text, i);
    if (length == 0) {
      os << replacement;
      ++i;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 3 && text.substr(i, 2) == "\xEF\xBF" &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      os << replacement;
    } else if (length > 1) {
      os << text.substr(i, length);
    } else if (byte == '&') {
      os << "&amp;";
    } else if (byte == '<') {
      os << "&lt;";
    } else if (byte == '>') {
      os << "&gt;";
    } else if (byte == '"' && attribute) {
      os << "&quot;";
    } else if ((byte == '\n' || byte == '\r' || byte == '\t') && attribute) {
      os << "&#" << static_cast<int>(byte) << ';';
    } else if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') {
      diagnostic::write_brace_escape(os, "\\u", byte);
    } else {
      os << static_cast<char>(byte);
    }
    i += length;
  }
}

class Junit final : public Reporter {
 public:
  Junit(ReportSettings settings, std::ostream& os) : settings_(std::move(settings)), os_(os) {}

  void run_start(std::size_t, std::optional<std::uint64_t>) override {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    timestamp_ = stamp.data();
  }
  void check_start(const Descriptor&) override {}
  void check_slow(const Descriptor&, std::uint64_t) override {}
  void check_end(const Descriptor&, const Outcome&) override {}

  void run_end(const Summary& summary) override {
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    os_ << R"(<?xml version="1.0" encoding="UTF-8"?>)"
        << "\n<testsuites><testsuite name=\"";
    write_xml(os_, settings_.suite, true);
    os_ << R"(" tests=")" << summary.results.size() << R"(" failures=")" << summary.failed
        << R"(" errors="0" skipped=")" << summary.ignored << R"(" time=")"
        << fixed(summary.seconds, 3) << R"(" timestamp=")" << timestamp_ << R"(" hostname=")";
    write_xml(os_, host.data(), true);
    os_ << "\">";
    for (const Result& result : summary.results)
      testcase(result);
    os_ << "</testsuite></testsuites>\n" << std::flush;
  }

 private:
  void testcase(const Result& result) {
    const std::string_view name = result.check->name;
    const auto split = name.rfind("::");
    const std::string_view classname =
        split == std::string_view::npos ? std::string_view(settings_.suite) : name.substr(0, split);
    const std::string_view last = split == std::string_view::npos ? name : name.substr(split + 2);
    os_ << "<testcase classname=\"";
    write_xml(os_, classname, true);
    os_ << "\" name=\"";
    write_xml(os_, last, true);
    os_ << "\" time=\"" << fixed(result.outcome.seconds, 3) << '"';
    switch (result.outcome.status) {
      case Status::Ok:
        if (settings_.show_output && !result.outcome.output.empty()) {
          os_ << "><system-out>";
          write_xml(os_, result.outcome.output, false);
          os_ << "</system-out></testcase>";
        } else {
          os_ << "/>";
        }
        return;
      case Status::Ignored: os_ << "><skipped/></testcase>"; return;
      case Status::Failed: break;
    }
    const std::string_view message = result.outcome.message;
    os_ << R"(><failure message=")";
    write_xml(os_, message.substr(0, message.find('\n')), true);
    os_ << R"(" type="assertion">)";
    std::string body = result.outcome.output;
    if (result.outcome.note) body += "note: " + result.outcome.message;
    write_xml(os_, body, false);
    os_ << "</failure></testcase>";
  }

  ReportSettings settings_;
  std::ostream& os_;
  std::string timestamp_;
};

}  // namespace

std::string display_name(const Descriptor& check) {
  std::string name(check.name);
  if (check.should_panic) name += " - should panic";
  return name;
}

void write_json_string(std::ostream& os, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  os << '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = diagnostic::utf8_sequence_length(text, i);
    if (length == 0) {
      os << "\\ufffd";
      ++i;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': os << "\\\""; break;
      case '\\': os << "\\\\"; break;
      case '\n': os << "\\n"; break;
      case '\r': os << "\\r"; break;
      case '\t': os << "\\t"; break;
      case '\b': os << "\\b"; break;
      case '\f': os << "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          os << "\\u00" << hex[byte >> 4] << hex[byte & 0xF];
        } else {
          os << text.substr(i, length);
        }
    }
    i += length;
  }
  os << '"';
}

std::unique_ptr<Reporter> make_reporter(Format format, const ReportSettings& settings,
                                        std::ostream& os) {
  switch (format) {
    case Format::Pretty: return std::make_unique<Pretty>(settings, os);
    case Format::Terse: return std::make_unique<Terse>(settings, os);
    case Format::Json: return std::make_unique<Json>(settings, os);
    case Format::Junit: return std::make_unique<Junit>(settings, os);
  }
  return std::make_unique<Pretty>(settings, os);
}

}  // namespace qor::check::detail
