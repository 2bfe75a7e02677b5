// Selection as the harness does it, then the runner's partitions.
#include "selection.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "printable.hpp"
#include "qor/check/runner.hpp"

namespace qor::check::detail {
namespace {

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// The median of `values` (not empty), the mean of the middle two for an
// even count; reorders them.
double median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::ranges::nth_element(values, middle);
  if (values.size() % 2 == 1) return *middle;
  const double below = *std::max_element(values.begin(), middle);
  return below / 2 + *middle / 2;
}

}  // namespace

std::vector<std::size_t> time_parts(std::span<const Planned> planned, const Timings& timings,
                                    std::size_t count) {
  const std::size_t n = planned.size();
  std::vector<std::optional<double>> recorded(n);
  std::vector<double> known;
  for (std::size_t i = 0; i < n; ++i) {
    if (planned[i].ignore) {
      recorded[i] = 0.0;
      continue;
    }
    recorded[i] = timings.find(planned[i].check->name);
    if (recorded[i]) known.push_back(*recorded[i]);
  }
  // A check new since the timings were recorded is taken for a typical one
  // of this selection: checks of the file that this run does not select say
  // nothing about it.
  const double typical = known.empty() ? 1.0 : median(known);
  std::vector<double> weight(n);
  for (std::size_t i = 0; i < n; ++i)
    weight[i] = recorded[i].value_or(typical);

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i)
    order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (weight[a] != weight[b]) return weight[a] > weight[b];
    return planned[a].check->name < planned[b].check->name;
  });

  // More parts than checks leave the last ones empty: an empty part (no
  // load, no checks) always comes before any other, the first of them
  // first, so the first n parts are all the split needs.
  const std::size_t used = std::min(count, n);
  using Part = std::tuple<double, std::size_t, std::size_t>;  // load, checks, number
  std::priority_queue<Part, std::vector<Part>, std::greater<>> least;
  for (std::size_t p = 0; p < used; ++p)
    least.emplace(0.0, 0, p);
  std::vector<std::size_t> parts(n);
  for (const std::size_t i : order) {
    auto [load, checks, number] = least.top();
    least.pop();
    parts[i] = number;
    least.emplace(load + weight[i], checks + 1, number);
  }
  return parts;
}

std::vector<Planned> select(std::span<const Descriptor> registry, const Options& options,
                            const Timings& timings) {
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
    const std::vector<std::size_t> timed = part->kind == Partition::Kind::Time
                                               ? time_parts(planned, timings, part->count)
                                               : std::vector<std::size_t>{};
    std::vector<Planned> kept;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      std::size_t bucket = 0;
      switch (part->kind) {
        case Partition::Kind::Count: bucket = i % part->count; break;
        case Partition::Kind::Hash:
          bucket = partition_bucket(planned[i].check->name, part->count);
          break;
        case Partition::Kind::Time: bucket = timed[i]; break;
      }
      if (bucket + 1 == part->index) kept.push_back(planned[i]);
    }
    planned = std::move(kept);
  }
  return planned;
}

// A SplitMix64 stream drives a Fisher-Yates shuffle: no standard
// distribution, whose results differ between libraries.
std::vector<std::string> selection_notes(std::span<const Descriptor> registry,
                                         const Options& options) {
  std::vector<std::string> notes;
  if (options.exact && options.filters.empty())
    notes.emplace_back("--exact was given without a filter: every check is selected");
  for (const std::string& filter : options.filters) {
    const bool hit = std::ranges::any_of(registry, [&](const Descriptor& check) {
      return matches(check.name, filter, options.exact);
    });
    if (hit) continue;
    std::string text = "the filter '" + printable(filter) + "' matched no check";
    if (options.exact) text += "'s whole name (--exact)";
    notes.push_back(std::move(text));
  }
  return notes;
}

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
