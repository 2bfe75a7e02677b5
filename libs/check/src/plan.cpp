/*
 * Turns the options and check counts into the run's numbers, with the core count and clock as
 * fallbacks.
 */
#include "plan.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace qor::check::detail {

Plan make_plan(const Options& options, std::size_t registry_size, std::size_t selected) {
  // hardware_concurrency may return 0 when the count is unknown.
  const std::size_t asked =
      options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
  Plan plan;
  // 8 asked and 3 selected give 3; none selected still gives 1, since the pool reserves workers -
  // 1.
  plan.workers = std::max<std::size_t>(1, std::min(asked, std::max<std::size_t>(selected, 1)));
  plan.notices = asked > 1;
  plan.seed = options.shuffle_seed;
  if (options.shuffle && !plan.seed) {
    plan.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  plan.tries = options.retries == std::numeric_limits<std::size_t>::max() ? options.retries
                                                                          : options.retries + 1;
  // Needs selected <= registry_size, or the unsigned difference wraps.
  plan.filtered_out = registry_size - selected;
  return plan;
}

}  // namespace qor::check::detail
