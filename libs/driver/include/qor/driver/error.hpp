// DriverError: the one error value that fallible driver operations return,
// and the object-file reader's error record it can carry.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qor/driver/export.hpp"
#include "qor/package/error.hpp"

namespace qor::driver {

// An error of the ELF object-file reader: what it could not read, and where.
struct ElfError {
  std::string what;
  std::uint64_t offset = 0;
};

// The driver's error: one of five variants, each owning its payload.
// Move-only; built by the named factories.
class QOR_DRIVER_EXPORT DriverError {
 public:
  struct Io {
    // Names the operation that failed; static text, not owned.
    std::string_view operation;
    std::error_code source;
  };
  struct Invalid {
    std::string text;
  };
  struct Timeout {
    std::string text;
  };
  struct Package {
    package::PackageError error;
  };
  struct Elf {
    ElfError error;
  };
  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;

  // `operation` must outlive the error: pass a string literal.
  [[nodiscard]] static DriverError io(std::string_view operation, std::error_code error);
  [[nodiscard]] static DriverError invalid(std::string text);
  [[nodiscard]] static DriverError timeout(std::string text);
  [[nodiscard]] static DriverError package(package::PackageError error);
  [[nodiscard]] static DriverError elf(ElfError error);

  DriverError(DriverError&&) noexcept = default;
  DriverError& operator=(DriverError&&) noexcept = default;
  DriverError(const DriverError&) = delete;
  DriverError& operator=(const DriverError&) = delete;
  ~DriverError() = default;

  // The variant and its payload.
  [[nodiscard]] const Variant& variant() const noexcept { return variant_; }

 private:
  explicit DriverError(Variant variant) : variant_(std::move(variant)) {}
  Variant variant_;
};

// Diagnostic forms: Io { operation: "open", source: Os { ... } },
// Invalid("..."), Timeout("..."), Package(Invalid("...")),
// Elf(ElfError { what: "...", offset: 64 }).
QOR_DRIVER_EXPORT std::ostream& operator<<(std::ostream& os, const ElfError& error);
QOR_DRIVER_EXPORT std::ostream& operator<<(std::ostream& os, const DriverError& error);

}  // namespace qor::driver
