// PackageError: the error value of the package library, and the records of
// the outside facilities it carries (the message library's errors and the
// UTF-8 decoder's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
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
// Move-only and [[nodiscard]]: a PackageError returned by value cannot be
// dropped unseen. Built by the named factories. The library of this version
// holds the records only; its package reader is what returns these.
// (The attribute is on a declaration of its own: GCC 12 takes no export
// attribute after a standard one.)
class [[nodiscard]] PackageError;
class QOR_PACKAGE_EXPORT PackageError {
 public:
  // Returned when the message library cannot decode the package's message.
  // The caller can rebuild the package; `error.kind` tells a corrupt file
  // (Failed) from a resource limit (Overloaded), which a retry may clear.
  struct Capnp {
    CapnpError error;
  };
  // Returned when the OS refuses to open or read the package file.
  // The caller can check the path and permissions, or retry a transient error.
  struct Io {
    std::error_code error;
  };
  // Returned when a text field of the package (a name, say) is not UTF-8.
  // The caller can rebuild the package; `error` locates the bad bytes.
  struct Utf8 {
    Utf8Error error;
  };
  // Returned when the package holds an enumerant the schema does not define.
  // The caller can use a driver as new as the tools that wrote the package.
  struct SchemaEnum {
    SchemaEnumError error;
  };
  // Returned when the records decode but contradict each other; `text` says how.
  // The caller can rebuild the package; reading it again fails the same way.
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

}  // namespace qor::package
