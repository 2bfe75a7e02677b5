// How evenly --partition time splits a suite whose recorded times are
// skewed, against the count and hash partitions of the same suite: for N = 2,
// 4 and 8 parts, the longest part's recorded time over the ideal (the total
// over N), each part selected as its shard would select it, from the times
// read back from the suite's JSON report. These are computed ratios, the same
// on every machine. Then the time to read a report of 10 000 and of 100 000
// checks and split it, over a baseline measured in the same run: a hash map
// of the names, filled and looked up, which is what any reader keeping the
// times by name pays, cache misses included.
//
//   partition_bench [--seeds N]     (default 20 suites, seeds 1 to N)
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/check/options.hpp"
#include "selection.hpp"
#include "skewed_suite.hpp"
#include "timings.hpp"

namespace {

using qor::check::Options;
using qor::check::Partition;
using qor::check::detail::parse_timings;
using qor::check::detail::Planned;
using qor::check::detail::select;
using qor::check::detail::time_parts;
using qor::check::detail::Timings;
using qor::check::testing::longest_over_ideal;
using qor::check::testing::skewed_suite;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds to read `report` and split its checks into 8 parts.
double read_and_split(const qor::check::testing::SkewedSuite& suite) {
  const auto start = std::chrono::steady_clock::now();
  const Timings timings = parse_timings(suite.report);
  const std::vector<Planned> planned = select(suite.registry, Options{}, timings);
  const std::vector<std::size_t> parts = time_parts(planned, timings, 8);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (parts.size() != suite.names.size()) std::abort();
  return seconds;
}

// The baseline: what any reader that keeps the times by name pays at the
// least, a hash map filled with each name's copy and each name looked up.
double fill_and_look_up(const qor::check::testing::SkewedSuite& suite) {
  const auto start = std::chrono::steady_clock::now();
  std::unordered_map<std::string, double> map;
  for (std::size_t i = 0; i < suite.names.size(); ++i)
    map.insert_or_assign(suite.names[i], suite.seconds[i]);
  double total = 0;
  for (const std::string& name : suite.names)
    total += map.find(name)->second;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!(total > 0)) std::abort();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seeds = 20;
  if (argc == 3 && std::string_view(argv[1]) == "--seeds") {
    seeds = std::strtoull(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--seeds N]\n", argv[0]);
    return 2;
  }
  if (seeds == 0) seeds = 1;

  constexpr std::size_t CHECKS = 200;
  constexpr std::size_t SLOW = 6;
  std::printf(
      "%zu checks of 50 to 150 ms, %zu of them ten times as long, %llu seeded suites:\n"
      "the longest part's time / (total / N), median and worst over the suites\n\n",
      CHECKS, SLOW, static_cast<unsigned long long>(seeds));
  std::printf("| parts | time (target <= 1.05) | count | hash |\n|---|---|---|---|\n");
  bool within = true;
  for (const std::size_t parts : {2U, 4U, 8U}) {
    std::vector<double> by_time;
    std::vector<double> by_count;
    std::vector<double> by_hash;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      const auto suite = skewed_suite(seed, CHECKS, SLOW);
      const Timings timings = parse_timings(suite.report);
      by_time.push_back(longest_over_ideal(suite, Partition::Kind::Time, parts, timings));
      by_count.push_back(longest_over_ideal(suite, Partition::Kind::Count, parts, timings));
      by_hash.push_back(longest_over_ideal(suite, Partition::Kind::Hash, parts, timings));
    }
    const double worst = *std::ranges::max_element(by_time);
    within = within && worst <= 1.05;
    std::printf("| %zu | %.3f (worst %.3f) | %.3f (worst %.3f) | %.3f (worst %.3f) |\n", parts,
                median(by_time), worst, median(by_count), *std::ranges::max_element(by_count),
                median(by_hash), *std::ranges::max_element(by_hash));
  }

  // Reading and splitting, and the baseline, in interleaved rounds of both
  // sizes.
  const auto small = skewed_suite(1, 10000, 300);
  const auto large = skewed_suite(1, 100000, 3000);
  std::vector<double> ours_small;
  std::vector<double> ours_large;
  std::vector<double> base_small;
  std::vector<double> base_large;
  for (int round = 0; round < 9; ++round) {
    ours_small.push_back(read_and_split(small));
    base_small.push_back(fill_and_look_up(small));
    ours_large.push_back(read_and_split(large));
    base_large.push_back(fill_and_look_up(large));
  }
  const auto per_check = [](const std::vector<double>& times, double checks) {
    return median(times) / checks;
  };
  std::printf(
      "\nreading the timings and splitting into 8 parts, medians of 9 interleaved rounds:\n"
      "| checks | ms | over a hash map of the names filled and looked up |\n|---|---|---|\n"
      "| 10 000 | %.1f | %.2f |\n| 100 000 | %.1f | %.2f |\n"
      "growth per check, 100 000 / 10 000: %.2f (the hash map's: %.2f)\n",
      median(ours_small) * 1000, median(ours_small) / median(base_small), median(ours_large) * 1000,
      median(ours_large) / median(base_large),
      per_check(ours_large, 1e5) / per_check(ours_small, 1e4),
      per_check(base_large, 1e5) / per_check(base_small, 1e4));
  return within ? 0 : 1;
}
