/*
 * Builds driver errors and prints them as text for diagnostics. Each factory moves its arguments
 * into one alternative of the variant inside DriverError, and the stream operator later visits
 * that variant to print the alternative's name with its contents. Wrapped errors print through
 * their own stream operators, so the output nests.
 */
#include "qor/driver/error.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"

namespace qor::driver {

DriverError DriverError::io(std::string operation, std::error_code error) {
  return DriverError(Io{std::move(operation), error});
}
DriverError DriverError::invalid(std::string text) { return DriverError(Invalid{std::move(text)}); }
DriverError DriverError::timeout(std::string text) { return DriverError(Timeout{std::move(text)}); }
DriverError DriverError::package(package::PackageError error) {
  return DriverError(Package{std::move(error)});
}
DriverError DriverError::elf(ElfError error) { return DriverError(Elf{std::move(error)}); }

std::ostream& operator<<(std::ostream& os, const ElfError& error) {
  os << "ElfError { what: ";
  diagnostic::write_quoted(os, error.what);
  return os << ", offset: " << error.offset << " }";
}

std::ostream& operator<<(std::ostream& os, const DriverError& error) {
  // std::visit needs an overload for every alternative, so adding one to DriverError fails to
  // compile until it is handled here.
  struct Writer {
    std::ostream& os;
    void operator()(const DriverError::Io& v) const {
      os << "Io { operation: ";
      diagnostic::write_quoted(os, v.operation);
      os << ", source: ";
      diagnostic::write_os_error(os, v.source);
      os << " }";
    }
    // Shared by the alternatives that hold nothing but a string; being a named function, it takes
    // no part in the visit's overload choice.
    void text(std::string_view name, const std::string& text) const {
      os << name << '(';
      diagnostic::write_quoted(os, text);
      os << ')';
    }
    void operator()(const DriverError::Invalid& v) const { text("Invalid", v.text); }
    void operator()(const DriverError::Timeout& v) const { text("Timeout", v.text); }
    void operator()(const DriverError::Package& v) const { os << "Package(" << v.error << ')'; }
    // Uses the ElfError operator above, giving Elf(ElfError { what: ..., offset: 64 }) for an
    // error at offset 64.
    void operator()(const DriverError::Elf& v) const { os << "Elf(" << v.error << ')'; }
  };
  std::visit(Writer{os}, error.variant());
  return os;
}

}  // namespace qor::driver
