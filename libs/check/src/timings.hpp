// The durations an earlier run recorded for its checks, read from its report
// in JSON lines (--format json with --report-time), for --partition time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qor::check::detail {

// Seconds per check name. A later record of a check replaces an earlier one,
// so a file that runs are appended to gives each check's latest time.
class Timings {
 public:
  void record(std::string name, double seconds);
  [[nodiscard]] std::optional<double> find(std::string_view name) const;
  // How many checks have a time.
  [[nodiscard]] std::size_t size() const { return seconds_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, double, Hash, std::equal_to<>> seconds_;
};

// The times in `text`, a report in JSON lines: each line that is one JSON
// object with "type": "test", a string "name" and a number "exec_time" (0 or
// more) records that check's time. Any other line (another event, a line cut
// short, text that is not JSON) is passed over. Linear in the text's length.
[[nodiscard]] Timings parse_timings(std::string_view text);

// The most bytes a timings file may hold: some million checks' reports.
inline constexpr std::uint64_t MAX_TIMINGS_SIZE = std::uint64_t{256} << 20;

// The times in the file at `path`, read once. The error is the refusal: the
// file cannot be read, is no regular file (a device, a FIFO, a directory:
// nothing blocks or reads without end), holds more than MAX_TIMINGS_SIZE
// bytes, or holds no test event with a time.
[[nodiscard]] std::expected<Timings, std::string> read_timings(const std::string& path);

}  // namespace qor::check::detail
