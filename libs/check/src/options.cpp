// Command-line parsing in two passes, as the harness does: a syntax pass
// over the arguments (option names, values, repeats), then the checks of
// the values in a fixed order, so that only one error is ever reported and
// always the same one for the same arguments. What each option and each
// environment variable does is a row of option_table.cpp; this file reads
// the rows in their turns, and writes --help from them.
#include "qor/check/options.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "option_table.hpp"
#include "printable.hpp"
#include "qor/diagnostic/diagnostic.hpp"

namespace qor::check {
namespace detail {

struct Matches {
  // One entry per row of option_rows(), with one entry per occurrence.
  std::vector<std::vector<std::string>> values =
      std::vector<std::vector<std::string>>(option_rows().size());
  std::vector<std::string> free;
};

namespace {

// The value of `name` in `environment` as the harness reads it: none when
// the variable is unset or its value is not UTF-8 (Rust's env::var refuses
// such a value, and the harness then takes the variable for unset).
std::optional<std::string_view> variable(std::span<const Variable> environment,
                                         std::string_view name) {
  for (const Variable& v : environment) {
    if (v.name != name) continue;
    for (std::size_t i = 0; i < v.value.size();) {
      const std::size_t length = diagnostic::utf8_sequence_length(v.value, i);
      if (length == 0) return std::nullopt;
      i += length;
    }
    return v.value;
  }
  return std::nullopt;
}

// The row whose name `is` returns true for.
template <typename Is>
std::optional<std::size_t> find_row(Is is) {
  const std::span<const OptionInfo> rows = option_rows();
  const auto found = std::ranges::find_if(rows, is);
  if (found == rows.end()) return std::nullopt;
  return static_cast<std::size_t>(found - rows.begin());
}

std::optional<std::size_t> find_long(std::string_view name) {
  return find_row(
      [&](const OptionInfo& row) { return !row.long_name.empty() && row.long_name == name; });
}

std::optional<std::size_t> find_short(char name) {
  return find_row([&](const OptionInfo& row) { return row.short_name == name; });
}

}  // namespace

bool Given::also(std::string_view name) const {
  const auto row = find_row([&](const OptionInfo& r) { return r.long_name == name; });
  return row && !matches_.values[*row].empty();
}

bool Given::unstable() const {
  const auto row = find_short('Z');
  return row && !matches_.values[*row].empty();
}

std::optional<std::string_view> Given::variable(std::string_view name) const {
  return detail::variable(environment_, name);
}

namespace {

using detail::printable;

std::string quoted_name(std::string_view text) { return '\'' + printable(text) + '\''; }

// The command line as the syntax pass reads it, one argument at a time.
class Reading {
 public:
  explicit Reading(std::span<const std::string_view> args) : args_(args) {}

  [[nodiscard]] std::expected<Matches, std::string> all() && {
    for (; at_ < args_.size(); ++at_) {
      const std::string_view arg = args_[at_];
      if (arg == "--") {
        for (std::size_t k = at_ + 1; k < args_.size(); ++k)
          matches_.free.emplace_back(args_[k]);
        break;
      }
      Accepted read;
      if (arg.starts_with("--")) {
        read = long_option(arg.substr(2));
      } else if (arg.size() > 1 && arg.front() == '-') {
        read = short_options(arg);
      } else {
        matches_.free.emplace_back(arg);
      }
      if (!read) return std::unexpected(std::move(read.error()));
    }
    return repeats();
  }

 private:
  // --NAME, --NAME=VALUE or --NAME VALUE.
  Accepted long_option(std::string_view name) {
    std::optional<std::string_view> inline_value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto id = find_long(name);
    if (!id) return std::unexpected("Unrecognized option: " + quoted_name(name));
    const OptionInfo& row = option_rows()[*id];
    if (row.arity == Arity::Flag) {
      if (inline_value) {
        return std::unexpected("Option " + quoted_name(row.name()) + " does not take an argument");
      }
      matches_.values[*id].emplace_back();
    } else if (inline_value) {
      matches_.values[*id].emplace_back(*inline_value);
    } else if (at_ + 1 < args_.size()) {
      matches_.values[*id].emplace_back(args_[++at_]);
    } else {
      return std::unexpected("Argument to option " + quoted_name(row.name()) + " missing");
    }
    return {};
  }

  // A cluster of short options; one that takes a value takes the rest of
  // the cluster, or the next argument.
  Accepted short_options(std::string_view arg) {
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const auto id = find_short(arg[j]);
      if (!id) return std::unexpected("Unrecognized option: " + quoted_name(arg.substr(j, 1)));
      if (option_rows()[*id].arity == Arity::Flag) {
        matches_.values[*id].emplace_back();
        continue;
      }
      if (j + 1 < arg.size()) {
        matches_.values[*id].emplace_back(arg.substr(j + 1));
      } else if (at_ + 1 < args_.size()) {
        matches_.values[*id].emplace_back(args_[++at_]);
      } else {
        return std::unexpected("Argument to option " + quoted_name(arg.substr(j, 1)) + " missing");
      }
      break;
    }
    return {};
  }

  // The first option given more than once that may not be, in row order.
  std::expected<Matches, std::string> repeats() {
    const std::span<const OptionInfo> rows = option_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].arity != Arity::Repeated && matches_.values[i].size() > 1) {
        return std::unexpected("Option " + quoted_name(rows[i].name()) + " given more than once");
      }
    }
    return std::move(matches_);
  }

  std::span<const std::string_view> args_;
  std::size_t at_ = 0;
  Matches matches_;
};

// Reads the variables of `turn` among `given`'s row's, in the row's order.
// The one place a variable's value is read for its Read.
Accepted read_variables(const Given& given, Turn turn, std::span<const Variable> environment,
                        Options& options) {
  for (const VariableInfo& v : given.row().variables) {
    if (v.turn != turn || v.read == nullptr) continue;
    if (auto read = v.read(given, v.name, variable(environment, v.name), options); !read)
      return read;
  }
  return {};
}

// Applies the rows of `pass`: each one given, then each one's variables.
Accepted apply(const Matches& matches, std::span<const Variable> environment, Pass pass,
               Options& options) {
  const std::span<const OptionInfo> rows = option_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OptionInfo& row = rows[i];
    if (row.pass != pass) continue;
    const Given given(row, matches.values[i], matches, environment);
    if (!matches.values[i].empty()) {
      if (auto applied = row.apply(given, options); !applied) return applied;
      if (options.help) return {};
    }
    if (auto read = read_variables(given, Turn::Parse, environment, options); !read) return read;
  }
  return {};
}

// ---- The usage text ----

// The column a usage line's description starts in.
constexpr std::size_t HELP_COLUMN = 24;

void append_help_line(std::string& text, std::string_view line) {
  text += '\n';
  text.append(HELP_COLUMN, ' ');
  text += line;
}

// The names of a list joined by `separator`: "auto|always|never".
std::string joined(const ChoiceList& list, std::string_view separator) {
  std::string text;
  for (const Choice& c : list.all()) {
    if (!text.empty()) text += separator;
    text += std::string(c.name) + std::string(list.suffix);
  }
  return text;
}

// "    -h, --help", the value, and the spellings of the rows after it.
void append_names(std::string& text, std::size_t index) {
  const std::span<const OptionInfo> rows = option_rows();
  const OptionInfo& row = rows[index];
  text += "    ";
  if (row.short_name != '\0') text += std::string{'-', row.short_name};
  if (!row.long_name.empty()) {
    text += row.short_name != '\0' ? ", --" : "    --";
    text += row.long_name;
  }
  if (row.choices != nullptr) {
    text += ' ' + joined(*row.choices, "|");
  } else if (!row.value_name.empty()) {
    text += ' ';
    text += row.value_name;
  }
  for (std::size_t k = index + 1; k < rows.size() && rows[k].alias; ++k)
    text += ", --" + std::string(rows[k].long_name);
}

void append_usage(std::string& text, std::size_t index) {
  const OptionInfo& row = option_rows()[index];
  const std::size_t start = text.size();
  append_names(text, index);

  // The first line of the description follows on the same line when the
  // names leave room for it, else on a line of its own.
  std::string described(row.help);
  if (row.default_text != nullptr) {
    constexpr std::string_view MARK = "{default}";
    described.replace(described.find(MARK), MARK.size(), row.default_text());
  }
  std::string_view help = described;
  const std::size_t eol = help.find('\n');
  const std::string_view first = help.substr(0, eol);
  if (text.size() - start < HELP_COLUMN) {
    text.append(HELP_COLUMN - (text.size() - start), ' ');
    text += first;
  } else {
    append_help_line(text, first);
  }
  help = eol == std::string_view::npos ? std::string_view{} : help.substr(eol + 1);
  while (!help.empty()) {
    const std::size_t next = help.find('\n');
    append_help_line(text, help.substr(0, next));
    help = next == std::string_view::npos ? std::string_view{} : help.substr(next + 1);
  }
  if (row.choices != nullptr) {
    for (const Choice& c : row.choices->all()) {
      if (!c.help.empty())
        append_help_line(text, std::string(c.name) + " = " + std::string(c.help));
    }
  }
  text += '\n';
}

// Every variable the runner reads, one line each: the build system's
// protocol, then the options' variables in the rows' order.
std::string variables_text() {
  std::vector<const VariableInfo*> all;
  for (const VariableInfo& v : protocol_variables())
    all.push_back(&v);
  for (const OptionInfo& row : option_rows()) {
    for (const VariableInfo& v : row.variables)
      all.push_back(&v);
  }
  std::size_t widest = 0;
  for (const VariableInfo* v : all)
    widest = std::max(widest, v->name.size());
  std::string text = "\nEnvironment:\n";
  for (const VariableInfo* v : all) {
    text += "    " + std::string(v->name);
    text.append(widest - v->name.size() + 2, ' ');
    text += std::string(v->help) + '\n';
  }
  return text;
}

}  // namespace
}  // namespace detail

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::span<const Variable> environment) {
  using detail::Pass;
  auto matched = detail::Reading(args).all();
  if (!matched) return std::unexpected(std::move(matched.error()));

  Options options;
  if (auto early = detail::apply(*matched, environment, Pass::Early, options); !early)
    return std::unexpected(early.error());
  if (options.help) {
    Options help;
    help.help = true;
    return help;
  }
  options.filters = matched->free;
  for (const Pass pass : {Pass::First, Pass::Rest}) {
    if (auto read = detail::apply(*matched, environment, pass, options); !read)
      return std::unexpected(read.error());
  }
  return options;
}

std::expected<void, std::string> read_run_variables(Options& options,
                                                    std::span<const Variable> environment) {
  // The options are read by now: a row's occurrences are no longer looked at.
  const detail::Matches none;
  for (const detail::OptionInfo& row : detail::option_rows()) {
    const detail::Given given(row, {}, none, environment);
    if (auto read = detail::read_variables(given, detail::Turn::Run, environment, options); !read)
      return read;
  }
  return {};
}

std::string usage(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
  text += "Options:\n";
  const std::span<const detail::OptionInfo> rows = detail::option_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].alias) detail::append_usage(text, i);
  }
  text += R"(
The FILTER string is tested against the name of all checks, and only those
checks whose names contain the filter are run. Multiple filter strings may
be passed, which will run all checks matching any of the filters.

By default, all checks are run in parallel. This can be altered with the
--test-threads flag or the RUST_TEST_THREADS environment variable when
running checks (set it to 1).

By default, the checks are run in alphabetical order. Use --shuffle to run
the checks in random order. Pass the printed "shuffle seed" to
--shuffle-seed to run the checks in the same order again.

The output of every check is captured by default. This can be overridden
with the --nocapture flag or by setting RUST_TEST_NOCAPTURE to a value
other than "0".
)";
  text += detail::variables_text();
  text += R"(
Exit status: 0 when every selected check passed and the report was written;
101 otherwise: a failed check, a report that could not be written, or a
refused command line.
)";
  return text;
}

}  // namespace qor::check
