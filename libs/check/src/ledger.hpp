// The run's record of results, in the process that owns the report: it
// counts each outcome, keeps it once for the summary and hands every event
// to the reporters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "outcome.hpp"
#include "qor/check/check.hpp"
#include "report.hpp"

namespace qor::check::detail {

// What the checks do, as the workers tell it; one event at a time.
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // A check is handed to a worker (or about to be reported as ignored).
  virtual void started(const Descriptor& check) = 0;
  virtual void slow(const Descriptor& check, std::uint64_t seconds) = 0;
  virtual void ended(const Descriptor& check, Outcome outcome) = 0;
};

class Ledger final : public RunEvents {
 public:
  explicit Ledger(Reporter& reporter) : reporter_(reporter) {}

  void started(const Descriptor& check) override;
  void slow(const Descriptor& check, std::uint64_t seconds) override {
    reporter_.check_slow(check, seconds);
  }
  void ended(const Descriptor& check, Outcome outcome) override;

  [[nodiscard]] std::size_t failed() const { return summary_.failed; }
  // Reports the end of the run; `seconds` is how long it took, `not_run`
  // the checks never started, `signal` the one that ended the run early.
  void finish(std::size_t filtered_out, double seconds, std::vector<const Descriptor*> not_run,
              int signal = 0);

  // A check started and not ended yet.
  struct Running {
    const Descriptor* check = nullptr;
    std::chrono::steady_clock::time_point since;
  };
  // The checks started and not ended, in the order they started.
  [[nodiscard]] const std::vector<Running>& running() const { return running_; }
  [[nodiscard]] bool has_started(const Descriptor& check) const {
    return started_.contains(&check);
  }

 private:
  Reporter& reporter_;
  Summary summary_;
  std::vector<Running> running_;
  std::unordered_set<const Descriptor*> started_;
};

}  // namespace qor::check::detail
