/*
 * Turns each start and end of a check into counts, a list of what is running and a call to the
 * reporter. Results gather in the summary until finish completes it and reports it, so finish
 * comes last.
 */
#include "ledger.hpp"

#include <algorithm>
#include <utility>

namespace qor::check::detail {

void Ledger::started(const Descriptor& check) {
  if (started_.insert(&check).second)
    running_.push_back({&check, std::chrono::steady_clock::now()});
  reporter_.check_start(check);
}

void Ledger::ended(const Descriptor& check, Outcome outcome) {
  switch (outcome.status) {
    case Status::Ok:
      ++summary_.passed;
      if (!outcome.failed_tries.empty()) ++summary_.flaky;
      break;
    case Status::Failed: ++summary_.failed; break;
    case Status::Ignored: ++summary_.ignored; break;
  }
  // An end without a start still counts as started.
  started_.insert(&check);
  std::erase_if(running_, [&](const Running& r) { return r.check == &check; });
  reporter_.check_end(check, outcome);
  // Moves the outcome, so check_end has to read it first.
  summary_.results.push_back({&check, std::move(outcome)});
}

void Ledger::finish(std::size_t filtered_out, double seconds,
                    std::vector<const Descriptor*> not_run, int signal) {
  summary_.filtered_out = filtered_out;
  summary_.signal = signal;
  summary_.not_run = std::move(not_run);
  summary_.seconds = seconds;
  reporter_.run_end(summary_);
}

}  // namespace qor::check::detail
