// What the run derives from its options and its selection, once: the
// settings every part reads beside Options itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "qor/check/options.hpp"

namespace qor::check::detail {

struct Plan {
  // Worker threads: --test-threads (default one per core), at most one per
  // check that runs.
  std::size_t workers = 1;
  // Slow-check notices are given when several workers were asked for, as
  // the harness gives them only to a concurrent run, however few checks
  // there are.
  bool notices = false;
  // The shuffle's seed, when the order is shuffled.
  std::optional<std::uint64_t> seed;
  // Tries a check gets in all: 1 + --retries, saturating.
  std::size_t tries = 1;
  // Checks of the registry that the selection left out.
  std::size_t filtered_out = 0;
};

// The plan of a run of `selected` checks out of `registry_size`; the seed of
// a --shuffle without --shuffle-seed is taken from the clock.
[[nodiscard]] Plan make_plan(const Options& options, std::size_t registry_size,
                             std::size_t selected);

}  // namespace qor::check::detail
