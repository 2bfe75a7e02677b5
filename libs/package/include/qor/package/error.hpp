// PackageError: the error value of the package library, and the records of
// the outside facilities it carries (the message library's errors and the
// UTF-8 decoder's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "qor/package/export.hpp"

namespace qor::package {

// An error of the Cap'n Proto message library: its kind and detail text.
struct CapnpError {
  enum class Kind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };
  Kind kind = Kind::Failed;
  std::string detail;
};

// An enumerant value that the schema does not define.
struct SchemaEnumError {
  std::uint16_t value = 0;
};

// Text that is not valid UTF-8: the length of the valid prefix, and the
// length of the invalid sequence after it (0 when the input ends early).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

// The package library's error: one of five variants, each owning its payload.
// Move-only; built by the named factories.
class QOR_PACKAGE_EXPORT PackageError {
 public:
  struct Capnp {
    CapnpError error;
  };
  struct Io {
    std::error_code error;
  };
  struct Utf8 {
    Utf8Error error;
  };
  struct SchemaEnum {
    SchemaEnumError error;
  };
  struct Invalid {
    std::string text;
  };
  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  [[nodiscard]] static PackageError capnp(CapnpError error);
  [[nodiscard]] static PackageError io(std::error_code error);
  [[nodiscard]] static PackageError utf8(Utf8Error error);
  [[nodiscard]] static PackageError schema_enum(SchemaEnumError error);
  [[nodiscard]] static PackageError invalid(std::string text);

  PackageError(PackageError&&) noexcept = default;
  PackageError& operator=(PackageError&&) noexcept = default;
  PackageError(const PackageError&) = delete;
  PackageError& operator=(const PackageError&) = delete;
  ~PackageError() = default;

  // The variant and its payload.
  [[nodiscard]] const Variant& variant() const noexcept { return variant_; }

 private:
  explicit PackageError(Variant variant) : variant_(std::move(variant)) {}
  Variant variant_;
};

// Diagnostic forms: Capnp(CapnpError { kind: Failed, detail: "..." }),
// Io(Os { code: 2, category: "generic", message: "..." }),
// Utf8(Utf8Error { valid_up_to: 3, error_len: 1 }), SchemaEnum(NotInSchema(7)),
// Invalid("...").
QOR_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& os, CapnpError::Kind kind);
QOR_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& os, const CapnpError& error);
QOR_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& os, SchemaEnumError error);
QOR_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& os, Utf8Error error);
QOR_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& os, const PackageError& error);

// The diagnostic form of an operating-system error, shared by the driver's
// Io variant: Os { code: N, category: "...", message: "..." }.
QOR_PACKAGE_EXPORT void write_os_error(std::ostream& os, const std::error_code& error);

}  // namespace qor::package
