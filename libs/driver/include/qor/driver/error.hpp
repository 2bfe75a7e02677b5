// DriverError: the one error value that fallible driver operations return,
// and the object-file reader's error record it can carry. A caller that
// wants more than the message matches on the variant:
//
//   if (auto framed = qor::driver::frame_tile(tile, image); !framed) {
//     const DriverError& error = framed.error();
//     if (const auto* invalid = std::get_if<DriverError::Invalid>(&error.variant()))
//       return reject_image(invalid->text);         // the input is at fault
//     std::cerr << "frame_tile: " << error << '\n';  // any other: its diagnostic form
//   }
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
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
// Move-only and [[nodiscard]]: a DriverError returned by value cannot be
// dropped unseen. Built by the named factories.
// (The attribute is on a declaration of its own: GCC 12 takes no export
// attribute after a standard one.)
class [[nodiscard]] DriverError;
class QOR_DRIVER_EXPORT DriverError {
 public:
  // Returned when the OS refuses an operation on the device or a file, named
  // by `operation` ("open", "mmap"); no operation of this version calls it yet.
  // The caller can retry when `source` is transient (EINTR, EAGAIN), else report it.
  struct Io {
    std::string operation;
    std::error_code source;
  };
  // Returned by frame_tile and frame_tile_into for an empty image or a short
  // buffer, by unframe_tile for frames frame_tile could not have produced.
  // The caller can fix the input that `text` names; the same input fails again.
  struct Invalid {
    std::string text;
  };
  // Returned when the device does not answer in the time allowed, `text` saying
  // what was awaited; no operation of this version waits on the device yet.
  // The caller can retry, or reset the tile.
  struct Timeout {
    std::string text;
  };
  // Returned when the package records the driver reads are unusable; no
  // operation of this version reads a package yet.
  // The caller can rebuild or replace the package; `error` says what is wrong.
  struct Package {
    package::PackageError error;
  };
  // Returned when a tile program's object file cannot be read; no operation of
  // this version reads one yet.
  // The caller can rebuild or replace the file; `error` says what and where.
  struct Elf {
    ElfError error;
  };
  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;

  [[nodiscard]] static DriverError io(std::string operation, std::error_code error);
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
