// The command line as a table: every option is one row (its names, whether
// it takes a value, its usage line, what it does to Options) and every
// environment variable the runner reads is one entry of a row's `variables`
// (its name, its line in --help, what it does to Options), or of the build
// system's protocol, which no option has. option_table.cpp holds the rows
// (option_values.cpp what their values mean); options.cpp reads the command
// line and writes --help from them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qor/check/options.hpp"

namespace qor::check::detail {

// What an option or a variable does: nothing to say, or the refusal.
using Accepted = std::expected<void, std::string>;

// One value a choice option takes.
struct Choice {
  std::string_view name{};
  std::uint8_t value = 0;   // the enumerator it stands for
  std::string_view help{};  // its line in the usage text, if it has one
};

template <typename Enum>
constexpr Choice choice(std::string_view name, Enum value, std::string_view help = {}) {
  return {name, std::to_underlying(value), help};
}

// The values a choice option takes: the parse, the usage text ("a|b|c")
// and the refusal ("a, b, or c") are all read from the list.
struct ChoiceList {
  std::span<const Choice> choices{};
  // Or, for a list known only at run time, the function that gives it.
  std::span<const Choice> (*list)() = nullptr;
  [[nodiscard]] std::span<const Choice> all() const { return list != nullptr ? list() : choices; }
  bool serial_comma = false;  // "a, b, or c" rather than "a, b or c"
  std::string_view suffix{};  // written after each name: ":M/N" for --partition
};

// Which pass of the value checks reads a row.
enum class Pass : std::uint8_t {
  // Before every other row: --help ends the reading there, and the harness
  // settles -Z before it looks at any other value.
  Early,
  // Next, with the variables they bring: the harness reads the time limits
  // and the shuffle before its other options.
  First,
  Rest,
};

enum class Arity : std::uint8_t {
  Flag,      // takes no value
  Value,     // takes one value, and may be given once
  Repeated,  // takes one value per occurrence, and may be given again
};

class Given;

// What an option does once the syntax pass has accepted the command line:
// sets its fields of Options, or returns the reason its value is refused.
using Apply = Accepted (*)(const Given& given, Options& options);

// When a variable is read.
enum class Turn : std::uint8_t {
  // By parse_options, in its row's turn: after the row's option when it was
  // given, and whether it was or not.
  Parse,
  // By read_run_variables, once checks are about to run (not for --list).
  Run,
  // From the process's environment when the run starts (environment.cpp),
  // after the command line; listed here for --help only.
  Start,
};

// What a variable does to Options: `value` is none when it is unset or not
// UTF-8 (the harness's env::var then takes it for unset). Called in the
// variable's turn whether it is set or not; returns the refusal of a bad
// value.
using Read = Accepted (*)(const Given& given, std::string_view name,
                          std::optional<std::string_view> value, Options& options);

struct VariableInfo {
  std::string_view name{};
  std::string_view help{};  // its one line in --help
  Turn turn = Turn::Parse;
  Read read = nullptr;  // none for a variable of Turn::Start
};

struct OptionInfo {
  std::string_view long_name{};  // empty when there is only the short one
  char short_name = '\0';        // '\0' when there is none
  Arity arity = Arity::Flag;
  // The value in the usage text; a choice option's is its list.
  std::string_view value_name{};
  const ChoiceList* choices = nullptr;
  // The usage text's description, lines separated by '\n'; "{default}"
  // stands for what `default_text` renders of the default value.
  std::string_view help{};
  std::string (*default_text)() = nullptr;
  // Another spelling of the row above, on that row's usage line.
  bool alias = false;
  Pass pass = Pass::Rest;
  Apply apply = nullptr;
  // The environment variables the option brings with it, read in this order.
  std::span<const VariableInfo> variables{};

  // The name reasons quote: the long one, or the short one alone.
  [[nodiscard]] constexpr std::string_view name() const {
    return long_name.empty() ? std::string_view(&short_name, 1) : long_name;
  }
};

struct Matches;

// One row's occurrences on the command line, as its Apply and its
// variables' Read see them.
class Given {
 public:
  Given(const OptionInfo& row, std::span<const std::string> values, const Matches& matches,
        std::span<const Variable> environment)
      : row_(row), values_(values), matches_(matches), environment_(environment) {}

  [[nodiscard]] const OptionInfo& row() const { return row_; }
  // One entry per occurrence; empty strings for a flag.
  [[nodiscard]] std::span<const std::string> values() const { return values_; }
  [[nodiscard]] const std::string& value() const { return values_.front(); }
  // Whether the option with long name `name` was given too.
  [[nodiscard]] bool also(std::string_view name) const;
  // Whether -Z unstable-options was given (its value is checked by then).
  [[nodiscard]] bool unstable() const;
  // The variable `name` as the harness reads it (see Read), for a Read
  // that weighs a second variable: one the table lists too.
  [[nodiscard]] std::optional<std::string_view> variable(std::string_view name) const;
  // "argument for --NAME " followed by `what`.
  [[nodiscard]] std::string refusal(std::string_view what) const {
    return "argument for --" + std::string(row_.name()) + " " + std::string(what);
  }

 private:
  const OptionInfo& row_;
  std::span<const std::string> values_;
  const Matches& matches_;
  std::span<const Variable> environment_;
};

// Every option, in the order the harness declares them (see
// option_table.cpp).
[[nodiscard]] std::span<const OptionInfo> option_rows();

// The build system's protocol: the variables no option has, all of
// Turn::Start.
[[nodiscard]] std::span<const VariableInfo> protocol_variables();

}  // namespace qor::check::detail
