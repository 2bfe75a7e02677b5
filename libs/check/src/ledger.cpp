/*
 * Tallies each ended check and reports it at once, then completes the summary for the closing
 * report.
 */
#include "ledger.hpp"

#include <utility>

namespace qor::check::detail {

void Ledger::ended(const Descriptor& check, Outcome outcome) {
  switch (outcome.status) {
    case Status::Ok:
      ++summary_.passed;
      // Flaky checks are counted in passed too.
      if (!outcome.failed_tries.empty()) ++summary_.flaky;
      break;
    case Status::Failed: ++summary_.failed; break;
    case Status::Ignored: ++summary_.ignored; break;
  }
  // Must precede the push_back, which moves the outcome away.
  reporter_.check_end(check, outcome);
  summary_.results.push_back({&check, std::move(outcome)});
}

void Ledger::finish(std::size_t filtered_out, double seconds,
                    std::vector<const Descriptor*> not_run) {
  summary_.filtered_out = filtered_out;
  summary_.not_run = std::move(not_run);
  summary_.seconds = seconds;
  // Comes last, so the reporter sees every field filled.
  reporter_.run_end(summary_);
}

}  // namespace qor::check::detail
