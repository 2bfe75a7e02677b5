/*
 * Builds package errors from their payloads and writes them out as diagnostic text. Each factory
 * wraps its argument in one of the nested structs, and the type of that struct alone selects the
 * variant alternative. Printing runs the other way: the PackageError operator visits the
 * alternative, writes its name and brackets, and leaves the payload to that record's own operator
 * or to a diagnostic helper.
 */
#include "qor/package/error.hpp"

#include <utility>

#include "qor/diagnostic/diagnostic.hpp"

namespace qor::package {

PackageError PackageError::capnp(CapnpError error) { return PackageError(Capnp{std::move(error)}); }
PackageError PackageError::io(std::error_code error) { return PackageError(Io{error}); }
PackageError PackageError::utf8(Utf8Error error) { return PackageError(Utf8{error}); }
PackageError PackageError::schema_enum(SchemaEnumError error) {
  return PackageError(SchemaEnum{error});
}
PackageError PackageError::invalid(std::string text) {
  return PackageError(Invalid{std::move(text)});
}

std::ostream& operator<<(std::ostream& os, CapnpError::Kind kind) {
  switch (kind) {
    case CapnpError::Kind::Failed: return os << "Failed";
    case CapnpError::Kind::Overloaded: return os << "Overloaded";
    case CapnpError::Kind::Disconnected: return os << "Disconnected";
    case CapnpError::Kind::Unimplemented: return os << "Unimplemented";
  }
  // Reached only by a value outside the four enumerators, which a cast from an integer can
  // produce.
  return os << "Unknown";
}

std::ostream& operator<<(std::ostream& os, const CapnpError& error) {
  os << "CapnpError { kind: " << error.kind << ", detail: ";
  // The detail is free text, so it goes through the quoting helper, as the text of Invalid does
  // below.
  diagnostic::write_quoted(os, error.detail);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, SchemaEnumError error) {
  return os << "NotInSchema(" << error.value << ')';
}

std::ostream& operator<<(std::ostream& os, Utf8Error error) {
  return os << "Utf8Error { valid_up_to: " << error.valid_up_to
            << ", error_len: " << error.error_len << " }";
}

std::ostream& operator<<(std::ostream& os, const PackageError& error) {
  // One overload for each alternative: std::visit does not compile if an alternative has no
  // matching call, so a new variant needs a new overload here.
  struct Writer {
    std::ostream& os;
    void operator()(const PackageError::Capnp& v) const { os << "Capnp(" << v.error << ')'; }
    void operator()(const PackageError::Io& v) const {
      os << "Io(";
      diagnostic::write_os_error(os, v.error);
      os << ')';
    }
    void operator()(const PackageError::Utf8& v) const { os << "Utf8(" << v.error << ')'; }
    void operator()(const PackageError::SchemaEnum& v) const {
      os << "SchemaEnum(" << v.error << ')';
    }
    void operator()(const PackageError::Invalid& v) const {
      os << "Invalid(";
      diagnostic::write_quoted(os, v.text);
      os << ')';
    }
  };
  std::visit(Writer{os}, error.variant());
  return os;
}

}  // namespace qor::package
