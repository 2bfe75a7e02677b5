// The table of report formats, the fan-out of a run's events, and what the
// formats share: numbers and text as every format writes them, a failed
// try's text with its note, and the plain listing.
#include "report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"
#include "report_text.hpp"

namespace qor::check::detail {
namespace {

// Room for the longest fixed form a double can take (DBL_MAX has 309
// digits before the point; the smallest subnormal 767 after it).
using NumberText = std::array<char, 1100>;

// Writes numbers and text to an Output in the forms the report formats share, and picks and drives
// the reporters. The text writers scan bytes while remembering where the unwritten run starts, so
// unchanged stretches go out in one piece and only the bytes between them are replaced. The number
// writers format into a local buffer and pass the result here. Formats are looked up by name in
// one constant table, and a MultiReporter forwards each event to the reporters it owns, in the
// order they were added.
void write_chars(Output& out, const NumberText& text, std::to_chars_result result) {
  if (result.ec != std::errc{}) {
    out << '0';
    return;
  }
  out << std::string_view(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
}

}  // namespace

void write_fixed(Output& out, double seconds, int decimals) {
  // to_chars would spell infinity and NaN as words, which a reader expecting a number cannot
  // parse, so they become 0. With two decimals, 0.126 is written as 0.13.
  if (!std::isfinite(seconds)) seconds = 0;
  NumberText text{};
  write_chars(out, text,
              std::to_chars(text.data(), text.data() + text.size(), seconds,
                            std::chars_format::fixed, decimals));
}

void write_shortest(Output& out, double seconds) {
  // Without a precision, to_chars gives the fewest digits that read back as the same double: 0.1
  // stays 0.1 and 2.0 becomes 2. The fixed format keeps exponents out.
  if (!std::isfinite(seconds)) seconds = 0;
  NumberText text{};
  write_chars(
      out, text,
      std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed));
}

void append_escape(std::string& text, char32_t code) {
  static constexpr std::string_view hex = "0123456789abcdef";
  // Eight hex digits hold any 32-bit value, so the loop cannot run past the array.
  std::array<char, 8> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = hex[code & 0xFU];
    code >>= 4;
  } while (code != 0);
  text += "\\u{";
  while (count > 0)
    text += digits[--count];
  text += '}';
}

void write_escape(Output& out, char32_t code) {
  std::string text;
  append_escape(text, code);
  out << text;
}

void write_text(Output& out, std::string_view text) {
  const bool terminal = out.terminal();
  std::size_t run = 0;  // start of the bytes not yet written
  const auto escape = [&](std::size_t at, std::size_t length, char32_t code) {
    out << text.substr(run, at - run);
    write_escape(out, code);
    run = at + length;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Newline and tab keep their effect on a terminal; carriage return does not, as it would let
      // text overwrite its own line.
      if (terminal && (byte < 0x20 || byte == 0x7F) && byte != '\n' && byte != '\t')
        escape(i, 1, byte);
      ++i;
    } else if (const std::size_t length = diagnostic::utf8_sequence_length(text, i); length != 0) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // After the lead byte C2 the second byte equals the code point, so it can be passed as the
      // code: C2 9B is U+009B.
      if (terminal && byte == 0xC2 && next < 0xA0) escape(i, 2, next);
      i += length;
    } else {
      // Not the start of a valid sequence: this one byte is replaced, on a terminal or not, and
      // the scan resumes at the very next byte, so a valid character after it is kept.
      out << text.substr(run, i - run) << replacement;
      run = ++i;
    }
  }
  out << text.substr(run);
}

// The caller passes the writer, so one layout serves formats that escape differently; the console
// formats pass write_text.
void write_captured(Output& out, const Outcome& outcome, TextWriter text) {
  text(out, outcome.output);
  if (outcome.note) {
    out << "note: ";
    text(out, outcome.message);
  }
}

void write_json_string(Output& out, std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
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
        // Valid sequences were skipped above, so a byte from 0x80 up that gets here is malformed.
        if (byte >= 0x80) {
          out << "\\ufffd";
        } else {
          out << "\\u00" << hex[byte >> 4] << hex[byte & 0xF];
        }
    }
    run = ++i;
  }
  out << text.substr(run) << '"';
}

void write_plain_list(Output& out, std::span<const Listed> checks, bool terse) {
  for (const Listed& listed : checks) {
    write_text(out, listed.check->name);
    out << ": test\n";
    out.event_done();
  }
  if (terse) return;
  // Every check is a unit check; the count of benchmarks stays for the
  // tools that read it.
  if (!checks.empty()) out << '\n';
  // An empty list still gets its count, "0 tests, 0 benchmarks", but no blank line before it.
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
    ReporterEntry{"json", "Output a json document;", make_json},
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
                                        Output& out) {
  const ReporterEntry* entry = find_reporter(format);
  // An unknown name falls back to pretty instead of returning null; a caller that must reject it
  // has to ask find_reporter first.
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
