// What a check's process says of its one run, and what its keeper says of
// the process: two records with one field list each (walk), which the
// writer and the reader both go through. The check's process hands its
// verdict over in memory it shares with its keeper, not on a descriptor, so
// nothing the check does to its descriptors can lose the verdict or send it
// into a file of the check's.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "outcome.hpp"

namespace qor::check {

// Found by argument-dependent lookup, so it lives beside Compared.
template <class Io, class C>
requires std::same_as<std::remove_const_t<C>, Compared>
void walk(Io& io, C& c) { io(c.left, c.right); }

}  // namespace qor::check

namespace qor::check::detail {

// How the check's body ended, as its own process saw it.
struct Verdict {
  bool failed = false;
  FailureKind kind = FailureKind::Assert;
  std::string message;
  std::string place;
  std::optional<Compared> compared;
  double seconds = 0;
};

// How a check's process ended, as its keeper saw it.
struct ProcessEnd {
  // The wait status; meaningful unless `timed_out` or `start_error`.
  std::int32_t status = 0;
  bool timed_out = false;
  // The signal that had stopped the process when its time-out ended it.
  std::optional<std::int32_t> stopped_by;
  // Processes the check left running, ended once it was over.
  std::uint32_t leftovers = 0;
  // Why no process could be started for the check.
  std::optional<std::string> start_error;
  // How the check's keeper ended (or that it was stopped) while the check
  // ran, as the report's process saw it: the check has no verdict.
  std::optional<std::string> keeper_end;
  // Empty when the process ended without handing one over.
  std::optional<Verdict> verdict;
};

template <class Io, class V>
requires std::same_as<std::remove_const_t<V>, Verdict>
void walk(Io& io, V& v) { io(v.failed, v.kind, v.message, v.place, v.compared, v.seconds); }

template <class Io, class E>
requires std::same_as<std::remove_const_t<E>, ProcessEnd>
void walk(Io& io, E& e) {
  io(e.status, e.timed_out, e.stopped_by, e.leftovers, e.start_error, e.keeper_end, e.verdict);
}

// Memory shared between a keeper and the check processes it forks, made
// once per keeper: each check's process puts one encoded verdict there,
// and the keeper takes it once the process has ended.
class VerdictSlot {
 public:
  // The most bytes a record may take; a check bounds its texts to fit.
  static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

  VerdictSlot();
  ~VerdictSlot();
  VerdictSlot(const VerdictSlot&) = delete;
  VerdictSlot& operator=(const VerdictSlot&) = delete;

  // False when the memory could not be had (then nothing is ever handed over).
  [[nodiscard]] bool usable() const { return area_ != nullptr; }
  // Forgets the last record.
  void clear() noexcept;
  // Puts `record`; false when it does not fit. The length is stored last, so
  // a process that dies while writing leaves no record at all.
  [[nodiscard]] bool put(std::string_view record) noexcept;
  // Encodes `verdict` straight into the slot, with no copy and no
  // allocation; false when it does not fit (then there is no record).
  [[nodiscard]] bool put(const Verdict& verdict) noexcept;
  // The record put since the last clear, if any.
  [[nodiscard]] std::optional<std::string_view> get() const noexcept;

 private:
  struct Area;
  Area* area_ = nullptr;
};

}  // namespace qor::check::detail
