// What a run produces and the reporters that print it: pretty, terse, JSON
// lines and JUnit XML, each in the shape the harness's users expect, all
// written through one ReportSink that no stream state can reach. Reporters are
// found by name in one table (reporters()), and a MultiReporter hands the
// events of a run to several of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"
#include "qor/check/check.hpp"
#include "qor/check/options.hpp"

namespace qor::check::detail {

// A line a ReportSink keeps under the report on a terminal (the status line).
class Footer {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~Footer() = default;
  // The line as of `now`, at most `columns` columns wide: no newline and no
  // control character, so that one carriage return and an erase of the
  // line remove it.
  [[nodiscard]] virtual std::string line(clock::time_point now, std::size_t columns) const = 0;
  // When line() changes next by time alone, after `now`.
  [[nodiscard]] virtual clock::time_point next_change(clock::time_point now) const = 0;
};

// Where a report goes: text collected in a buffer and written to a file
// descriptor in blocks. Numbers are formatted here, so nothing depends on
// a stream's flags, fill, width, precision or locale. Not thread-safe: the
// runner serialises every use.
class ReportSink {
 public:
  using clock = std::chrono::steady_clock;

  // `immediate`: every event is written as it ends (a terminal, or output
  // that interleaves with a check's own, as with --nocapture). Whether `fd`
  // is a terminal is settled here, once.
  ReportSink(int fd, bool immediate);
  ~ReportSink();
  ReportSink(const ReportSink&) = delete;
  ReportSink& operator=(const ReportSink&) = delete;

  ReportSink& operator<<(std::string_view text);
  ReportSink& operator<<(char c);
  // In decimal; std::size_t and the narrower unsigned types convert.
  ReportSink& operator<<(std::uint64_t number);

  [[nodiscard]] int fd() const { return fd_; }
  // Before each write, asks `current(context)` for the descriptor to write
  // to (a Lifeline's), so that nothing lands where the descriptor was
  // replaced; -1 from it is a failed write.
  void guard(int (*current)(void*), void* context) {
    guard_ = current;
    guard_context_ = context;
  }
  [[nodiscard]] bool immediate() const { return immediate_; }
  // The descriptor is a terminal: text that a check or a registry chose is
  // shown with its control characters escaped, so that it cannot drive the
  // terminal. Files and pipes get the bytes as they are.
  [[nodiscard]] bool terminal() const { return terminal_; }
  // From now on every event is written as it ends (when nothing can flush
  // on a timer).
  void set_immediate() { immediate_ = true; }

  // One event is complete: written now when immediate, else once enough
  // has gathered; the runner flushes what waits longer than 100 ms.
  void event_done();
  // When the oldest unwritten text was added; empty when nothing waits. A
  // footer due to be drawn at T counts as text added at T - 100 ms.
  [[nodiscard]] std::optional<clock::time_point> pending_since() const;
  // How long text may wait before the runner flushes it.
  static constexpr std::chrono::milliseconds FLUSH_DELAY{100};
  // Flushes what has waited FLUSH_DELAY by `now`; says when what waits then
  // is due (empty: nothing waits).
  std::optional<clock::time_point> flush_due(clock::time_point now);
  // Writes everything that waits, but an unfinished line while a footer is
  // kept; `now` is the time the footer is drawn for. After a failed write
  // nothing more is written and error() says why.
  void flush();
  void flush(clock::time_point now);

  // Keeps `footer`, which must outlive its keeping, under the report;
  // nullptr ends the keeping, and the next write erases what is drawn.
  // While a footer is kept, text goes out a whole line at a time (an
  // unfinished line waits for its end) and together with the footer: each
  // write erases the footer, brings the lines that wait and draws the
  // footer again, at most once every FOOTER_INTERVAL (more often only when
  // a block has gathered), at once when the last write is that long ago,
  // else when the runner flushes what is pending. The footer is drawn only
  // where a line starts, a column short of the terminal's width (80 when
  // it tells none), so that it never wraps.
  void keep_footer(Footer* footer);
  [[nodiscard]] bool keeps_footer() const { return footer_ != nullptr; }
  // What the footer shows changed: it is drawn again once FOOTER_INTERVAL
  // has passed since the last write.
  void footer_changed();
  // Erases the footer at once, so that another writer (standard error) can
  // use the terminal; it is drawn again when due.
  void erase_footer();
  static constexpr std::chrono::milliseconds FOOTER_INTERVAL{100};
  // "No space left on device", once a write failed.
  [[nodiscard]] const std::optional<std::string>& error() const;

 private:
  int fd_;
  int (*guard_)(void*) = nullptr;
  void* guard_context_ = nullptr;
  bool immediate_;
  bool terminal_;
  std::string buffer_;
  std::optional<clock::time_point> since_;
  std::optional<std::string> error_;
  // The footer, and what the terminal shows of it: its line (empty: none),
  // when the last write under it went out, when it is drawn next, and
  // whether the text written so far ended its line.
  Footer* footer_ = nullptr;
  std::string drawn_;
  clock::time_point frame_{};
  std::optional<clock::time_point> redraw_at_;
  bool at_line_start_ = true;

  void write_all(std::string_view text);
  void schedule(clock::time_point when);
};

// Receives the events of a run, in order, one at a time.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // --list: the selected checks, and nothing else is reported.
  virtual void list(std::span<const Listed> checks) = 0;
  virtual void run_start(std::size_t count, std::optional<std::uint64_t> seed) = 0;
  // A check is handed to a worker (or about to be reported as ignored).
  virtual void check_start(const Descriptor& check) = 0;
  virtual void check_slow(const Descriptor& check, std::uint64_t seconds) = 0;
  virtual void check_end(const Descriptor& check, const Outcome& outcome) = 0;
  virtual void run_end(const Summary& summary) = 0;
};

struct ReportSettings {
  bool color = false;
  bool show_output = false;
  bool report_time = false;
  // The limits a check's time is coloured by (and --ensure-time failed by).
  TimeLimits time_limits{};
  // One thread asked for: pretty writes `test NAME ... ` before the check
  // runs (with several, even for one check, with its result).
  bool serial = false;
  // Tries a check gets in all: 1 + --retries.
  std::size_t tries = 1;
  // The suite's name in JUnit.
  std::string suite;
};

// Makes a reporter that writes to `out`, which must outlive it.
using ReporterFactory = std::unique_ptr<Reporter> (*)(const ReportSettings& settings,
                                                      ReportSink& out);

// One report format: a row of the table reporters() returns.
struct ReporterEntry {
  // As --format names it: "pretty".
  std::string_view name;
  // Its line in the usage text, as --help shows it after "NAME = ":
  // "Print verbose output;".
  std::string_view help;
  ReporterFactory make = nullptr;
  // Read on a terminal as it runs: a status line may be kept under it.
  bool status_line = false;
};

// Every report format, in the order the usage text lists them; names are
// unique.
[[nodiscard]] std::span<const ReporterEntry> reporters();

// The format called `name` exactly, or nullptr.
[[nodiscard]] const ReporterEntry* find_reporter(std::string_view name);

// The reporter of the format called `format` (one of reporters()).
[[nodiscard]] std::unique_ptr<Reporter> make_reporter(std::string_view format,
                                                      const ReportSettings& settings,
                                                      ReportSink& out);

// Hands every event to each of its reporters, in the order they were added:
// standard output's report and the JUnit file, say.
class MultiReporter final : public Reporter {
 public:
  void add(std::unique_ptr<Reporter> reporter);
  [[nodiscard]] std::size_t size() const { return reporters_.size(); }

  void list(std::span<const Listed> checks) override;
  void run_start(std::size_t count, std::optional<std::uint64_t> seed) override;
  void check_start(const Descriptor& check) override;
  void check_slow(const Descriptor& check, std::uint64_t seconds) override;
  void check_end(const Descriptor& check, const Outcome& outcome) override;
  void run_end(const Summary& summary) override;

 private:
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

// The name as reports show it: with " - should panic" for expected failures.
[[nodiscard]] std::string display_name(const Descriptor& check);

}  // namespace qor::check::detail
