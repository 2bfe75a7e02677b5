// The choice of reporter and what the formats share: numbers and text as
// every format writes them, and the plain listing.
#include "report.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "qor/diagnostic/diagnostic.hpp"
#include "report_text.hpp"

namespace qor::check::detail {
namespace {

// Room for the longest fixed form a double can take (DBL_MAX has 309
// digits before the point; the smallest subnormal 767 after it).
using NumberText = std::array<char, 1100>;

void write_chars(Output& out, const NumberText& text, std::to_chars_result result) {
  if (result.ec != std::errc{}) {
    out << '0';
    return;
  }
  out << std::string_view(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
}

}  // namespace

void write_fixed(Output& out, double seconds, int decimals) {
  if (!std::isfinite(seconds)) seconds = 0;
  NumberText text{};
  write_chars(out, text,
              std::to_chars(text.data(), text.data() + text.size(), seconds,
                            std::chars_format::fixed, decimals));
}

void write_shortest(Output& out, double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  NumberText text{};
  write_chars(
      out, text,
      std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed));
}

void write_utf8(Output& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (const std::size_t length = diagnostic::utf8_sequence_length(text, i); length != 0) {
      i += length;
    } else {
      out << text.substr(run, i - run) << replacement;
      run = ++i;
    }
  }
  out << text.substr(run);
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
    out << listed.check->name << ": test\n";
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

std::unique_ptr<Reporter> make_reporter(Format format, const ReportSettings& settings,
                                        Output& out) {
  switch (format) {
    case Format::Pretty: break;
    case Format::Terse: return make_terse(settings, out);
    case Format::Json: return make_json(settings, out);
    case Format::Junit: return make_junit(settings, out);
  }
  return make_pretty(settings, out);
}

}  // namespace qor::check::detail
