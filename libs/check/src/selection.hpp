// Which checks a run takes, in which order: filters, skips, ignored checks,
// partitions, and the shuffle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "timings.hpp"

namespace qor::check::detail {

// A selected check and whether it is reported as ignored instead of run.
struct Planned {
  const Descriptor* check = nullptr;
  bool ignore = false;
};

// The checks of `registry` that `options` select, in registry order, cut
// to the partition it asks for; a time partition weighs them by `timings`.
[[nodiscard]] std::vector<Planned> select(std::span<const Descriptor> registry,
                                          const Options& options, const Timings& timings);

// What `options` select that is likely a mistake, each a note for standard
// error: a filter that matches no check of `registry` (the run goes on, as
// the harness's does, selecting nothing by it), --exact without a filter.
[[nodiscard]] std::vector<std::string> selection_notes(std::span<const Descriptor> registry,
                                                       const Options& options);

// The part, 0 to count - 1, of each of `planned` (names unique) under a time
// partition into `count` parts (count > 0). A check weighs its time in
// `timings`; one that has none there weighs the median time of those of
// `planned` that have one (1 s when none has), and one reported as ignored
// weighs nothing. The heaviest check first (of equal weights, the first by
// name) goes to the part least loaded (of equal loads, the one with fewest
// checks, then the first), so the split depends on neither the order of
// `planned` nor anything but the names, the times and `count`: every shard
// computes the same one alone. O(n log n) in the checks.
[[nodiscard]] std::vector<std::size_t> time_parts(std::span<const Planned> planned,
                                                  const Timings& timings, std::size_t count);

// Puts `planned` in the order `seed` gives, the same on every machine.
void shuffle(std::vector<Planned>& planned, std::uint64_t seed);

}  // namespace qor::check::detail
