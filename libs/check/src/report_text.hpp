// What the reporters share: the writers of numbers and text into a ReportSink,
// a failed try's captured text with its note, the plain listing, and one
// constructor per format (the table of formats in report.cpp names them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report.hpp"

namespace qor::check::detail {

// U+FFFD, which stands for bytes that are not UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// `seconds` rounded to `decimals` places ("0.05" for 0.0512 with 2).
void write_fixed(ReportSink& out, double seconds, int decimals);

// `seconds` with the fewest digits that read back as the same double, in
// plain decimal notation, never with an exponent ("0.00005345"). A value
// that is not finite is written as 0, as no reader could take it.
void write_shortest(ReportSink& out, double seconds);

// `code` as \u{XX}: lower-case hex without leading zeros, the form the
// runner's refusals show control characters in.
void write_escape(ReportSink& out, char32_t code);
void append_escape(std::string& text, char32_t code);

// The character at text[i], `length` bytes of well-formed UTF-8, when a
// terminal is shown it as \u{XX}: a control character (C0, DEL, C1) or an
// invisible format character (general category Cf: the bidirectional
// controls U+202A to U+202E and U+2066 to U+2069, the zero-width ones, the
// soft hyphen, the byte order mark, the tags, ...), which could move the
// cursor, reorder or hide what follows, or make two names look alike.
[[nodiscard]] std::optional<char32_t> terminal_escape(std::string_view text, std::size_t i,
                                                      std::size_t length);

// `text` with every byte that is not UTF-8 replaced by U+FFFD. When `out` is
// a terminal, the characters terminal_escape() names too, but line feed and
// tab, are written as \u{XX}, so that neither a check's output nor a name
// can move the cursor, retitle the window, ring the bell or reorder the
// line.
void write_text(ReportSink& out, std::string_view text);

// Writes text in a format's own escaping.
using TextWriter = void (*)(ReportSink& out, std::string_view text);

// What a report shows of a failed try: everything it captured, then, for a
// check that failed to fail, "note: " and the note, both through `text`.
void write_captured(ReportSink& out, const Outcome& outcome, TextWriter text);

// `text` as a JSON string, quotes included: control characters escaped,
// bytes that are not UTF-8 as \ufffd.
void write_json_string(ReportSink& out, std::string_view text);

// `NAME: test` lines and, unless `terse`, the counts after them.
void write_plain_list(ReportSink& out, std::span<const Listed> checks, bool terse);

std::unique_ptr<Reporter> make_pretty(const ReportSettings& settings, ReportSink& out);
std::unique_ptr<Reporter> make_terse(const ReportSettings& settings, ReportSink& out);
std::unique_ptr<Reporter> make_json(const ReportSettings& settings, ReportSink& out);
std::unique_ptr<Reporter> make_junit(const ReportSettings& settings, ReportSink& out);
// The --logfile: no format of its own, written beside the report.
std::unique_ptr<Reporter> make_log(const ReportSettings& settings, ReportSink& out);

// The status line: no format of its own, the footer of `out` (a terminal's)
// from the start of the run to its end.
std::unique_ptr<Reporter> make_status_line(const ReportSettings& settings, ReportSink& out);

// How far a run is, as its status line shows it.
struct Progress {
  std::size_t done = 0;  // checks ended, ignored ones included
  std::size_t total = 0;
  std::size_t failed = 0;
  std::size_t running = 0;
  std::string_view running_name;  // the check running, when only one is
  std::uint64_t seconds = 0;      // since the run started
};

// The status line of `progress`, at most `columns` columns wide:
// "[12s] 3/40 done, 1 failed, running NAME", or ", 4 running" when several
// run. A name that does not fit loses its middle to "...", keeping its
// module (up to its first "::") and its end; where the counts leave it
// fewer than 20 columns they drop their words, as in "[12s] 3/40, 1 failed,
// running NAME" ("[12s] 3/40, running NAME" before any failure). The
// characters terminal_escape() names (tab and line feed too) are written as
// \u{XX}, bytes that are not UTF-8 as U+FFFD, and every character beyond
// ASCII is counted two columns wide, as the widest are, so that the line
// never wraps.
[[nodiscard]] std::string status_text(const Progress& progress, std::size_t columns);

}  // namespace qor::check::detail
