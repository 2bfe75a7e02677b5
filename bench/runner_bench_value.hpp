// What a generated trivial check of runner_bench asserts on: its own index,
// handed back from another translation unit so that no compiler folds the
// assertion away.
#pragma once

#include <cstdint>

namespace bench {

// `index`, unchanged.
std::uint32_t value(std::uint32_t index);

}  // namespace bench
