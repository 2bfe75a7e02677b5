// What a run produces and the reporters that print it: pretty, terse, JSON
// lines and JUnit XML, each in the shape the harness's users expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/options.hpp"

namespace qor::check::detail {

enum class Status : std::uint8_t { Ok, Failed, Ignored };

// How one check ended.
struct Outcome {
  Status status = Status::Ok;
  // Everything captured while the check ran, the failure text included.
  std::string output;
  // The failure message alone (without the line naming the check), or the
  // note of a check that failed to fail.
  std::string message;
  // Set when `message` is a note rather than part of `output`.
  bool note = false;
  double seconds = 0;
};

struct Result {
  const Descriptor* check = nullptr;
  Outcome outcome;
};

struct Summary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  double seconds = 0;
  // In the order the checks ended.
  std::vector<Result> results;
};

// Receives the events of a run, in order, on one thread.
class Reporter {
 public:
  virtual ~Reporter() = default;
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
  // One worker: pretty writes `test NAME ... ` before the check runs.
  bool serial = false;
  // The suite's name in JUnit.
  std::string suite;
};

[[nodiscard]] std::unique_ptr<Reporter> make_reporter(Format format, const ReportSettings& settings,
                                                      std::ostream& os);

// The name as reports show it: with " - should panic" for expected failures.
[[nodiscard]] std::string display_name(const Descriptor& check);

// Writes `text` as a JSON string: quoted, with quotes, backslashes and
// control characters escaped and each byte that is not valid UTF-8 replaced
// by U+FFFD.
void write_json_string(std::ostream& os, std::string_view text);

}  // namespace qor::check::detail
