/*
 * Returns its argument out of line, so callers compile against only a declaration.
 */
#include "runner_bench_value.hpp"

namespace bench {

std::uint32_t value(std::uint32_t index) { return index; }

}  // namespace bench
