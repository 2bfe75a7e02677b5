// A suite whose recorded times are skewed (most checks short, a few ten
// times longer), drawn from a seed, and how evenly a partition splits it: the
// longest part's time over the ideal (the total over the number of parts).
// Shared by the partition tests and bench/partition_bench.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "selection.hpp"
#include "timings.hpp"

namespace qor::check::testing {

inline void do_nothing() {}

// A SplitMix64 stream: the same numbers on every machine and library.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// The registry's names point into `names`: a suite is moved, never copied.
struct SkewedSuite {
  SkewedSuite() = default;
  SkewedSuite(const SkewedSuite&) = delete;
  SkewedSuite& operator=(const SkewedSuite&) = delete;
  SkewedSuite(SkewedSuite&&) = default;
  SkewedSuite& operator=(SkewedSuite&&) = default;
  ~SkewedSuite() = default;

  std::vector<std::string> names;  // sorted
  std::vector<double> seconds;     // of each name
  std::vector<Descriptor> registry;
  // The suite's times as a run with --format json --report-time reports
  // them (started and ended events, the suite's events around them).
  std::string report;
};

// `count` checks of 50 to 150 ms, `slow` of them (placed at random) ten
// times as long.
inline SkewedSuite skewed_suite(std::uint64_t seed, std::size_t count = 200, std::size_t slow = 6) {
  Draw draw(seed);
  SkewedSuite suite;
  int width = 1;
  for (std::size_t rest = count / 10; rest > 0; rest /= 10)
    ++width;
  for (std::size_t i = 0; i < count; ++i) {
    std::ostringstream name;
    name << "suite::check_" << std::setw(width) << std::setfill('0') << i;
    suite.names.push_back(name.str());
    suite.seconds.push_back(0.05 + 0.1 * draw.unit());
  }
  for (std::size_t k = 0; k < slow && k < count;) {
    const std::size_t i = draw.next() % count;
    if (suite.seconds[i] >= 0.5) continue;
    suite.seconds[i] *= 10;
    ++k;
  }
  for (const std::string& name : suite.names)
    suite.registry.push_back(describe(name, do_nothing, {}));
  std::ostringstream report;
  report << R"({ "type": "suite", "event": "started", "test_count": )" << count << " }\n";
  for (std::size_t i = 0; i < count; ++i) {
    report << R"({ "type": "test", "event": "started", "name": ")" << suite.names[i] << "\" }\n"
           << R"({ "type": "test", "name": ")" << suite.names[i]
           << R"(", "event": "ok", "exec_time": )" << std::fixed << std::setprecision(9)
           << suite.seconds[i] << " }\n";
  }
  report << R"({ "type": "suite", "event": "ok", "passed": )" << count
         << R"(, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": 0, "exec_time": 1.5 })"
         << '\n';
  suite.report = report.str();
  return suite;
}

// The longest part's recorded time over the ideal, the parts taken one by
// one through the selection as each shard would take its own; 0 when the
// suite is empty.
inline double longest_over_ideal(const SkewedSuite& suite, Partition::Kind kind, std::size_t parts,
                                 const detail::Timings& timings) {
  double total = 0;
  for (const double s : suite.seconds)
    total += s;
  double longest = 0;
  for (std::size_t m = 1; m <= parts; ++m) {
    Options options;
    options.partition = Partition{.kind = kind, .index = m, .count = parts};
    double part = 0;
    for (const detail::Planned& planned : detail::select(suite.registry, options, timings)) {
      const auto at = std::ranges::lower_bound(suite.names, planned.check->name);
      part += suite.seconds[static_cast<std::size_t>(at - suite.names.begin())];
    }
    longest = std::max(longest, part);
  }
  return total > 0 ? longest / (total / static_cast<double>(parts)) : 0;
}

}  // namespace qor::check::testing
