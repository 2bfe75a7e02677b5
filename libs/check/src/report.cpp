// The table of report formats, the fan-out of a run's events, and what the
// formats share: numbers and text as every format writes them, a failed
// try's text with its note, and the plain listing.
#include "report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"
#include "report_text.hpp"

namespace qor::check::detail {
namespace {

// Room for the longest fixed form a double can take (DBL_MAX has 309
// digits before the point; the smallest subnormal 767 after it).
using NumberText = std::array<char, 1100>;

void write_chars(ReportSink& out, const NumberText& text, std::to_chars_result result) {
  if (result.ec != std::errc{}) {
    out << '0';
    return;
  }
  out << std::string_view(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
}

}  // namespace

void write_fixed(ReportSink& out, double seconds, int decimals) {
  if (!std::isfinite(seconds)) seconds = 0;
  NumberText text{};
  write_chars(out, text,
              std::to_chars(text.data(), text.data() + text.size(), seconds,
                            std::chars_format::fixed, decimals));
}

void write_shortest(ReportSink& out, double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  NumberText text{};
  write_chars(
      out, text,
      std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed));
}

void append_escape(std::string& text, char32_t code) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  std::array<char, 8> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = HEX[code & 0xFU];
    code >>= 4;
  } while (code != 0);
  text += "\\u{";
  while (count > 0)
    text += digits[--count];
  text += '}';
}

void write_escape(ReportSink& out, char32_t code) {
  std::string text;
  append_escape(text, code);
  out << text;
}

namespace {

// The code point of the well-formed UTF-8 sequence of `length` bytes at
// text[i].
char32_t code_point(std::string_view text, std::size_t i, std::size_t length) {
  static constexpr std::array<unsigned, 5> LEAD_BITS{0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = static_cast<unsigned char>(text[i]) & LEAD_BITS[length];
  for (std::size_t k = 1; k < length; ++k)
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
  return code;
}

// The format characters (general category Cf), as ranges of code points:
// the soft hyphen, the Arabic and Syriac marks, the zero-width ones, the
// bidirectional controls and isolates, the invisible operators, the byte
// order mark, the interlinear annotation marks, the tags and the rest.
constexpr std::array<std::pair<char32_t, char32_t>, 21> FORMAT_CHARACTERS{{
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};
static_assert(
    [] {
      for (std::size_t k = 0; k < FORMAT_CHARACTERS.size(); ++k) {
        if (FORMAT_CHARACTERS[k].first > FORMAT_CHARACTERS[k].second) return false;
        if (k > 0 && FORMAT_CHARACTERS[k - 1].second >= FORMAT_CHARACTERS[k].first) return false;
      }
      return true;
    }(),
    "the ranges are in order and apart, as the search needs");

}  // namespace

std::optional<char32_t> terminal_escape(std::string_view text, std::size_t i, std::size_t length) {
  const char32_t code = code_point(text, i, length);
  if (code < 0xA0) {
    if (code < 0x20 || code >= 0x7F) return code;
    return std::nullopt;
  }
  const auto* range =
      std::ranges::lower_bound(FORMAT_CHARACTERS, code, {}, &std::pair<char32_t, char32_t>::second);
  if (range != FORMAT_CHARACTERS.end() && range->first <= code) return code;
  return std::nullopt;
}

void write_text(ReportSink& out, std::string_view text) {
  const bool terminal = out.terminal();
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = diagnostic::utf8_sequence_length(text, i);
    if (length == 0) {
      out << text.substr(run, i - run) << REPLACEMENT;
      run = ++i;
      continue;
    }
    if (terminal && text[i] != '\n' && text[i] != '\t') {
      if (const auto code = terminal_escape(text, i, length)) {
        out << text.substr(run, i - run);
        write_escape(out, *code);
        run = i + length;
      }
    }
    i += length;
  }
  out << text.substr(run);
}

void write_captured(ReportSink& out, const Outcome& outcome, TextWriter text) {
  text(out, outcome.output);
  if (outcome.note) {
    out << "note: ";
    text(out, outcome.message);
  }
}

void write_json_string(ReportSink& out, std::string_view text) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  out << '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      if (const std::size_t length = diagnostic::utf8_sequence_length(text, i); length != 0) {
        i += length;
        continue;
      }
    }
    out << text.substr(run, i - run);
    switch (byte) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '\b': out << "\\b"; break;
      case '\f': out << "\\f"; break;
      default:
        if (byte >= 0x80) {
          out << "\\ufffd";
        } else {
          out << "\\u00" << HEX[byte >> 4] << HEX[byte & 0xF];
        }
    }
    run = ++i;
  }
  out << text.substr(run) << '"';
}

void write_plain_list(ReportSink& out, std::span<const Listed> checks, bool terse) {
  for (const Listed& listed : checks) {
    write_text(out, listed.check->name);
    out << ": test\n";
    out.event_done();
  }
  if (terse) return;
  // Every check is a unit check; the count of benchmarks stays for the
  // tools that read it.
  if (!checks.empty()) out << '\n';
  out << checks.size() << (checks.size() == 1 ? " test, " : " tests, ") << "0 benchmarks\n";
  out.event_done();
}

std::string display_name(const Descriptor& check) {
  std::string name(check.name);
  if (check.expected_failure) name += " - should panic";
  return name;
}

namespace {

// The report formats. A new one is a file with its make_ function and a row
// here; --format, --help and the runner read this table.
constexpr std::array REPORTERS{
    ReporterEntry{"pretty", "Print verbose output;", make_pretty, true},
    ReporterEntry{"terse", "Display one character per check;", make_terse, true},
    ReporterEntry{"json", "Output JSON lines, one event a line;", make_json},
    ReporterEntry{"junit", "Output a JUnit document", make_junit},
};

// Compares each pair of rows once, at compile time. find_reporter returns the first match, so a
// second row with the same name could never be chosen.
constexpr bool unique_names() {
  for (std::size_t i = 0; i < REPORTERS.size(); ++i) {
    for (std::size_t k = i + 1; k < REPORTERS.size(); ++k)
      if (REPORTERS[i].name == REPORTERS[k].name) return false;
  }
  return true;
}
static_assert(unique_names(), "two report formats have one name");

}  // namespace

std::span<const ReporterEntry> reporters() { return REPORTERS; }

const ReporterEntry* find_reporter(std::string_view name) {
  const auto* found = std::ranges::find(REPORTERS, name, &ReporterEntry::name);
  return found == REPORTERS.end() ? nullptr : found;
}

std::unique_ptr<Reporter> make_reporter(std::string_view format, const ReportSettings& settings,
                                        ReportSink& out) {
  const ReporterEntry* entry = find_reporter(format);
  return (entry != nullptr ? entry->make : make_pretty)(settings, out);
}

void MultiReporter::add(std::unique_ptr<Reporter> reporter) {
  // Takes ownership, so the reporters live as long as this object; the Output each one writes to
  // must live as long too.
  reporters_.push_back(std::move(reporter));
}

void MultiReporter::list(std::span<const Listed> checks) {
  for (const auto& r : reporters_)
    r->list(checks);
}

void MultiReporter::run_start(std::size_t count, std::optional<std::uint64_t> seed) {
  for (const auto& r : reporters_)
    r->run_start(count, seed);
}

void MultiReporter::check_start(const Descriptor& check) {
  for (const auto& r : reporters_)
    r->check_start(check);
}

void MultiReporter::check_slow(const Descriptor& check, std::uint64_t seconds) {
  for (const auto& r : reporters_)
    r->check_slow(check, seconds);
}

// The reporters share one outcome by const reference, so none can change what the next one sees.
// With no reporters added, the event is dropped.
void MultiReporter::check_end(const Descriptor& check, const Outcome& outcome) {
  for (const auto& r : reporters_)
    r->check_end(check, outcome);
}

void MultiReporter::run_end(const Summary& summary) {
  for (const auto& r : reporters_)
    r->run_end(summary);
}

}  // namespace qor::check::detail
