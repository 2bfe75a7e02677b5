// What the values of options and variables mean, as the harness reads
// them: numbers, choices, partitions, time limits, and the Read of each
// variable that takes more than a line; the rows of option_table.cpp
// point at them.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "option_table.hpp"
#include "printable.hpp"

namespace qor::check::detail {

constexpr std::uint64_t SIZE_MAX_VALUE = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t SECONDS_MAX = std::numeric_limits<std::uint32_t>::max();

// The shards of the build system's protocol, which become a partition
// unless --partition is given.
constexpr std::string_view TOTAL_SHARDS = "TEST_TOTAL_SHARDS";

// The names of a list as a refusal spells them: "auto, always, or never".
[[nodiscard]] std::string alternatives(const ChoiceList& list);

// An unsigned decimal as the harness reads one: an optional '+', then
// digits only, at most `max`. The error is the reason the harness gives.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> parse_number(std::string_view text,
                                                                          std::uint64_t max);

// A number of the option's value: a count, a seed, a number of bytes.
[[nodiscard]] std::expected<std::uint64_t, std::string> number(const Given& given,
                                                               std::uint64_t max);

// A count or a number of seconds that must not be 0.
[[nodiscard]] std::expected<std::uint64_t, std::string> positive(const Given& given,
                                                                 std::uint64_t max);

// --partition KIND:M/N, with 1 <= M <= N.
[[nodiscard]] std::expected<Partition, std::string> partition(const Given& given);

// The Reads of RUST_TEST_TIME_UNIT, of the other kinds' time limits, of
// QOR_CHECK_TIMINGS, of RUST_TEST_THREADS and of RUST_TEST_SHUFFLE_SEED.
[[nodiscard]] Accepted read_unit_time(const Given& given, std::string_view name,
                                      std::optional<std::string_view> value, Options& o);
[[nodiscard]] Accepted check_other_time(const Given& given, std::string_view name,
                                        std::optional<std::string_view> value, Options& o);
[[nodiscard]] Accepted read_timings(const Given& given, std::string_view name,
                                    std::optional<std::string_view> value, Options& o);
[[nodiscard]] Accepted read_threads(const Given& given, std::string_view name,
                                    std::optional<std::string_view> value, Options& o);
[[nodiscard]] Accepted read_seed(const Given& given, std::string_view name,
                                 std::optional<std::string_view> value, Options& o);

// Sets `field` to the parsed value, or passes its refusal on.
template <typename Field, typename Value>
Accepted into(std::expected<Value, std::string> parsed, Field& field) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  field = std::move(*parsed);
  return {};
}

// The choice of the row's list the value names, or the reason it names none.
template <typename Enum>
[[nodiscard]] std::expected<Enum, std::string> choose(const Given& given, std::string_view value) {
  const ChoiceList& list = *given.row().choices;
  for (const Choice& c : list.all()) {
    if (c.name == value) return static_cast<Enum>(c.value);
  }
  return std::unexpected(
      given.refusal("must be " + alternatives(list) + " (was " + printable(given.value()) + ")"));
}

}  // namespace qor::check::detail
