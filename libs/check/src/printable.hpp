// The user's text as a refusal shows it: control characters become \u{XX},
// so that a reason stays one line and cannot drive the terminal.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"

namespace qor::check::detail {

[[nodiscard]] inline std::string printable(std::string_view text) {
  std::ostringstream out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      diagnostic::write_brace_escape(out, "\\u", byte);
    } else {
      out << c;
    }
  }
  return std::move(out).str();
}

}  // namespace qor::check::detail
