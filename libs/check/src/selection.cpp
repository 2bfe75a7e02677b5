// Selection as the harness does it, then the runner's partitions.
#include "selection.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "qor/check/runner.hpp"

namespace qor::check::detail {
namespace {

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

}  // namespace

std::vector<Planned> select(std::span<const Descriptor> registry, const Options& options) {
  std::vector<Planned> planned;
  for (const Descriptor& check : registry) {
    const auto hit = [&](const std::string& pattern) {
      return matches(check.name, pattern, options.exact);
    };
    if (!options.filters.empty() && std::ranges::none_of(options.filters, hit)) continue;
    if (std::ranges::any_of(options.skip, hit)) continue;
    if (options.run_ignored == RunIgnored::Only && !check.ignore) continue;
    if (options.exclude_expected_failures && check.expected_failure) continue;
    const bool ignore =
        (check.ignore && options.run_ignored == RunIgnored::No) || !options.run_tests;
    planned.push_back({&check, ignore});
  }
  if (const auto& part = options.partition) {
    std::vector<Planned> kept;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const std::size_t bucket = part->kind == Partition::Kind::Count
                                     ? i % part->count
                                     : partition_bucket(planned[i].check->name, part->count);
      if (bucket + 1 == part->index) kept.push_back(planned[i]);
    }
    planned = std::move(kept);
  }
  return planned;
}

// A SplitMix64 stream drives a Fisher-Yates shuffle: no standard
// distribution, whose results differ between libraries.
void shuffle(std::vector<Planned>& planned, std::uint64_t seed) {
  std::uint64_t state = seed;
  const auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  for (std::size_t i = planned.size(); i > 1; --i) {
    std::swap(planned[i - 1], planned[next() % i]);
  }
}

}  // namespace qor::check::detail
