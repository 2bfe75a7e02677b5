// Which checks a run takes, in which order: filters, skips, ignored checks,
// partitions, and the shuffle.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/options.hpp"

namespace qor::check::detail {

// A selected check and whether it is reported as ignored instead of run.
struct Planned {
  const Descriptor* check = nullptr;
  bool ignore = false;
};

// The checks of `registry` that `options` select, in registry order, cut
// to the partition it asks for.
[[nodiscard]] std::vector<Planned> select(std::span<const Descriptor> registry,
                                          const Options& options);

// Puts `planned` in the order `seed` gives, the same on every machine.
void shuffle(std::vector<Planned>& planned, std::uint64_t seed);

}  // namespace qor::check::detail
