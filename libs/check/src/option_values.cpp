#include "option_values.hpp"

#include <string>

namespace qor::check::detail {
namespace {

// The value between backticks, as the harness quotes a bad variable.
std::string ticked(std::string_view value) { return '`' + printable(value) + '`'; }

// Digits only, at most `max`. The error is the reason the harness gives.
std::expected<std::uint64_t, std::string_view> parse_digits(std::string_view text,
                                                            std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

}  // namespace

// The names of a list as a refusal spells them: "auto, always, or never".
std::string alternatives(const ChoiceList& list) {
  std::string text;
  const std::span<const Choice> choices = list.all();
  const std::size_t last = choices.size() - 1;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i == last && i > 0) {
      text += (list.serial_comma && i > 1) ? ", or " : " or ";
    } else if (i > 0) {
      text += ", ";
    }
    text += std::string(choices[i].name) + std::string(list.suffix);
  }
  return text;
}

// An unsigned decimal as the harness reads one: an optional '+', then
// digits only.
std::expected<std::uint64_t, std::string_view> parse_number(std::string_view text,
                                                            std::uint64_t max) {
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, max);
}

// A number of the option's value: a count, a seed, a number of bytes.
std::expected<std::uint64_t, std::string> number(const Given& given, std::uint64_t max) {
  const auto parsed = parse_number(given.value(), max);
  if (!parsed) {
    return std::unexpected(
        given.refusal("must be a number (error: " + std::string(parsed.error()) + ")"));
  }
  return *parsed;
}

// A count or a number of seconds that must not be 0.
std::expected<std::uint64_t, std::string> positive(const Given& given, std::uint64_t max) {
  const auto parsed = parse_number(given.value(), max);
  if (!parsed) {
    return std::unexpected(
        given.refusal("must be a number > 0 (error: " + std::string(parsed.error()) + ")"));
  }
  if (*parsed == 0) return std::unexpected(given.refusal("must not be 0"));
  return *parsed;
}

std::expected<Partition, std::string> partition(const Given& given) {
  const std::string_view text = given.value();
  const auto colon = text.find(':');
  const auto slash = text.find('/');
  auto kind = choose<Partition::Kind>(given, text.substr(0, colon));
  if (kind && colon != std::string_view::npos && slash != std::string_view::npos && slash > colon) {
    const auto index = parse_digits(text.substr(colon + 1, slash - colon - 1), SIZE_MAX_VALUE);
    const auto count = parse_digits(text.substr(slash + 1), SIZE_MAX_VALUE);
    if (index && count && *index >= 1 && *index <= *count) {
      return Partition{.kind = *kind, .index = *index, .count = *count};
    }
  }
  return std::unexpected(given.refusal("must be " + alternatives(*given.row().choices) +
                                       " with 1 <= M <= N (was " + printable(text) + ")"));
}

// A variable of time limits, "WARN,CRITICAL" in milliseconds; the error is
// the harness's reason.
std::expected<TimeLimits, std::string> time_limits(std::string_view name, std::string_view value) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected("Duration variable " + std::string(name) +
                           " expected to have 2 numbers separated by comma, but got " +
                           printable(value));
  }
  const auto milliseconds =
      [&](std::string_view text) -> std::expected<std::uint64_t, std::string> {
    if (const auto parsed = parse_number(text, std::numeric_limits<std::uint64_t>::max())) {
      return *parsed;
    }
    return std::unexpected("Duration value in variable " + std::string(name) +
                           " is expected to be a number, but got " + printable(text));
  };
  const auto warn = milliseconds(value.substr(0, comma));
  if (!warn) return std::unexpected(warn.error());
  const auto critical = milliseconds(value.substr(comma + 1));
  if (!critical) return std::unexpected(critical.error());
  if (*warn > *critical) {
    // The harness names neither the variable nor its value here.
    return std::unexpected(
        "Test execution warn time should be less or equal to the critical time (" +
        std::string(name) + " is " + ticked(value) + ")");
  }
  return TimeLimits{.warn_ms = *warn, .critical_ms = *critical};
}

// With --report-time or --ensure-time, the limits of the runner's checks,
// which are all unit checks.
Accepted read_unit_time(const Given&, std::string_view name, std::optional<std::string_view> value,
                        Options& o) {
  if ((!o.report_time && !o.ensure_time) || !value) return {};
  return into(time_limits(name, *value), o.time_limits);
}

// The limits of the kinds of checks the runner has none of: a bad value is
// refused all the same, as the harness does.
Accepted check_other_time(const Given&, std::string_view name,
                          std::optional<std::string_view> value, Options& o) {
  if ((!o.report_time && !o.ensure_time) || !value) return {};
  if (const auto limits = time_limits(name, *value); !limits) {
    return std::unexpected(limits.error());
  }
  return {};
}

// A time partition takes its timings from --timings or, without it, from
// the variable, which a build system can name for every run: they come
// with a time partition only, which the shards become when no --partition
// is given, and a run without one leaves the variable unread.
Accepted read_timings(const Given& given, std::string_view name,
                      std::optional<std::string_view> value, Options& o) {
  const auto total = given.variable(TOTAL_SHARDS);
  const bool by_time =
      o.partition ? o.partition->kind == Partition::Kind::Time : total && !total->empty();
  if (!given.values().empty()) {
    if (!by_time) {
      return std::unexpected(
          "the option --timings requires --partition time:M/N, or shards from "
          "TEST_TOTAL_SHARDS without a --partition");
    }
    if (o.timings->empty()) return std::unexpected(given.refusal("must not be empty"));
  } else if (by_time && value && !value->empty()) {
    o.timings = std::string(*value);
  }
  if (o.partition && o.partition->kind == Partition::Kind::Time && !o.timings) {
    return std::unexpected("the option --partition time:M/N requires --timings FILE or " +
                           std::string(name));
  }
  return {};
}

// Read once checks are about to run, and not for --list.
Accepted read_threads(const Given&, std::string_view name, std::optional<std::string_view> value,
                      Options& o) {
  if (o.list || o.test_threads || !value) return {};
  const auto threads = parse_number(*value, SIZE_MAX_VALUE);
  if (!threads || *threads == 0) {
    return std::unexpected(std::string(name) + " is " + ticked(*value) +
                           ", should be a positive integer.");
  }
  o.test_threads = *threads;
  return {};
}

Accepted read_seed(const Given& given, std::string_view name, std::optional<std::string_view> value,
                   Options& o) {
  if (o.shuffle_seed || !given.unstable() || !value) return {};
  const auto seed = parse_number(*value, std::numeric_limits<std::uint64_t>::max());
  if (!seed)
    return std::unexpected(std::string(name) + " is " + ticked(*value) + ", should be a number.");
  o.shuffle = true;
  o.shuffle_seed = *seed;
  return {};
}

}  // namespace qor::check::detail
