// Running an executable on a terminal, as a person sees its output: in a
// pseudo-terminal that `script` opens, and what it showed taken apart into
// the status lines it drew and the report around them.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "drive.hpp"

namespace qor::check::testing {

// How the runner erases its status line: back to the start of the line, and
// the line cleared.
inline constexpr std::string_view erase_line = "\r\x1b[K";

// Runs `program` with `args` on a terminal `columns` wide (0: one that tells
// no width), with `environment` (arguments of env) added to its own, but
// for CI, which a CI server sets and would turn the status line off.
inline Ran on_terminal(const std::string& program, const std::vector<std::string>& args,
                       unsigned columns = 200, const std::string& environment = "TERM=xterm") {
  std::string command = "stty cols " + std::to_string(columns) + " rows 24; exec env -u CI " +
                        environment + " " + shell_quote(program);
  for (const std::string& arg : args)
    command += " " + shell_quote(arg);
  return drive("script", {"-qfec", command, "/dev/null"});
}

// What a terminal showed, apart: the status lines drawn, and the report
// without them, with its line ends as the program wrote them.
struct Shown {
  std::vector<std::string> statuses;
  std::string report;
};

// A status line is what stands between the start of a line and the erase
// that follows it.
inline Shown apart(const std::string& tty) {
  Shown shown;
  std::size_t from = 0;
  for (std::size_t at = tty.find(erase_line); at != std::string::npos;
       at = tty.find(erase_line, from)) {
    const std::size_t eol = tty.rfind('\n', at);
    const std::size_t start = eol == std::string::npos || eol < from ? from : eol + 1;
    shown.report += tty.substr(from, start - from);
    shown.statuses.push_back(tty.substr(start, at - start));
    from = at + erase_line.size();
  }
  shown.report += tty.substr(from);
  // The terminal's line discipline turns each line feed into CR LF.
  shown.report = std::regex_replace(shown.report, std::regex("\r\n"), "\n");
  return shown;
}

}  // namespace qor::check::testing
