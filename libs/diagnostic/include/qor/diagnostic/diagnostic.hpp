// The diagnostic form: the one text rendering of values that failure
// messages and the libraries' errors use. Text is quoted and escaped, integers
// are decimal (a std::uint8_t is a number, never a character), results read
// Ok(..)/Err(..), operating-system errors read Os { code: .., ... }.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace qor::diagnostic {

// The length of the well-formed UTF-8 sequence starting at text[i]: 1 for
// ASCII, 2 to 4 for a multi-byte sequence (no overlong forms, no surrogates,
// nothing above U+10FFFF), 0 where the bytes there are not UTF-8.
[[nodiscard]] constexpr std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    length = 2;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    length = 3;
    if (byte == 0xE0) low = 0xA0;
    if (byte == 0xED) high = 0x9F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    length = 4;
    if (byte == 0xF0) low = 0x90;
    if (byte == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
  }
  return length;
}

// Writes `byte` as `prefix`{hex}, lower-case hex without leading zeros:
// \u{1b} for a control character, \x{ff} for a byte that is not UTF-8.
inline void write_brace_escape(std::ostream& os, std::string_view prefix, unsigned char byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  os << prefix << '{';
  if (byte >= 0x10) os << HEX[byte >> 4];
  os << HEX[byte & 0xF] << '}';
}

// Writes `text` in double quotes. Quotes and backslashes are escaped, as are
// \t, \r, \n, \0 and every other control character (as \u{XX}); a byte that
// is not part of valid UTF-8 is written as \x{XX}, so the result is always
// valid UTF-8 and unambiguous.
inline void write_quoted(std::ostream& os, std::string_view text) {
  os << '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': os << "\\\""; break;
        case '\\': os << "\\\\"; break;
        case '\t': os << "\\t"; break;
        case '\r': os << "\\r"; break;
        case '\n': os << "\\n"; break;
        case '\0': os << "\\0"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            write_brace_escape(os, "\\u", byte);
          } else {
            os << static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence is copied whole when it is well formed.
    if (const std::size_t length = utf8_sequence_length(text, i); length != 0) {
      os << text.substr(i, length);
      i += length;
    } else {
      write_brace_escape(os, "\\x", byte);
      ++i;
    }
  }
  os << '"';
}

// Writes an operating-system error as
// Os { code: 2, category: "generic", message: "No such file or directory" }:
// its value in decimal, its category's name and its message, both quoted.
inline void write_os_error(std::ostream& os, const std::error_code& error) {
  os << "Os { code: " << error.value() << ", category: ";
  write_quoted(os, error.category().name());
  os << ", message: ";
  write_quoted(os, error.message());
  os << " }";
}

template <class T>
void write(std::ostream& os, const T& value);

namespace detail {
template <class T>
concept text = std::convertible_to<const T&, std::string_view>;

// Named as the standard library's traits are.
// NOLINTBEGIN(readability-identifier-naming)
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// NOLINTEND(readability-identifier-naming)
}  // namespace detail

// Writes `value` in diagnostic form: bool as true/false, any other integer
// (char types included) in decimal, text quoted, std::expected as Ok(..) or
// Err(..), std::optional as Some(..) or None, anything else through its
// operator<<.
template <class T>
void write(std::ostream& os, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    os << (value ? "true" : "false");
  } else if constexpr (std::is_enum_v<T> && !requires { os << value; }) {
    os << static_cast<std::underlying_type_t<T>>(value);
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_signed_v<T>) {
      os << static_cast<long long>(value);
    } else {
      os << static_cast<unsigned long long>(value);
    }
  } else if constexpr (detail::text<T>) {
    write_quoted(os, std::string_view(value));
  } else if constexpr (detail::is_expected<T>::value) {
    if (value.has_value()) {
      if constexpr (std::is_void_v<typename T::value_type>) {
        os << "Ok(())";
      } else {
        os << "Ok(";
        write(os, *value);
        os << ')';
      }
    } else {
      os << "Err(";
      write(os, value.error());
      os << ')';
    }
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.has_value()) {
      os << "Some(";
      write(os, *value);
      os << ')';
    } else {
      os << "None";
    }
  } else {
    os << value;
  }
}

// The diagnostic form of `value` as a string.
template <class T>
[[nodiscard]] std::string to_string(const T& value) {
  std::ostringstream os;
  write(os, value);
  return std::move(os).str();
}

}  // namespace qor::diagnostic
