// Tile exceptions of the qor21 tile architecture: the sixteen kinds a tile
// reports as a 4-bit code in bits 4 to 7 of its status word, their
// architecture mnemonics and which of them are debug events (break kinds)
// rather than faults. Everything here is constexpr and allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

namespace qor::driver {

// One exception kind; its value is its code. A one-byte value type whose
// enumerators are members: TileException::BreakOnSync.is_debug(). The one way
// to hold a code outside the table is std::bit_cast from a byte of 16 or
// more; the accessors answer for such a value without reading past the table.
class TileException {
 public:
  // The enumerators, named as enumerators are.
  // NOLINTBEGIN(readability-identifier-naming)
  static const TileException None;
  static const TileException RetirementBreak;
  static const TileException PatchedBreak0;
  static const TileException PatchedBreak1;
  static const TileException BreakOnSync;
  static const TileException FloatingPoint;
  static const TileException MemoryConflict;
  static const TileException InvalidExchangeConfiguration;
  static const TileException InvalidMemoryAddress;
  static const TileException InvalidOperand;
  static const TileException InvalidProgramCounter;
  static const TileException DataBreak;
  static const TileException InvalidInstruction;
  static const TileException ExchangeError;
  static const TileException MemoryError;
  static const TileException InstructionBreak;
  // NOLINTEND(readability-identifier-naming)

  // The exception whose code is in bits 4 to 7 of `status`; the other bits
  // are ignored. Total: every status word decodes.
  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status);

  // The exception with code `code`, or `code` itself when it is 16 or more.
  [[nodiscard]] static constexpr std::expected<TileException, std::uint8_t> try_from(
      std::uint8_t code);

  // The code, 0 to 15 (or the byte a value was bit_cast from); usable as a
  // case label.
  [[nodiscard]] constexpr std::uint8_t code() const { return code_; }

  // The architecture mnemonic, "TEXCPT_..."; static text. For a code outside
  // the table, UNKNOWN_ARCHITECTURE_NAME, which is no mnemonic.
  [[nodiscard]] constexpr std::string_view architecture_name() const;

  // The enumerator's name, "BreakOnSync"; static text. For a code outside the
  // table, UNKNOWN_NAME.
  [[nodiscard]] constexpr std::string_view name() const;

  // True for the break kinds: RetirementBreak, PatchedBreak0, PatchedBreak1,
  // BreakOnSync, DataBreak and InstructionBreak. False for a code outside the
  // table.
  [[nodiscard]] constexpr bool is_debug() const;

  static constexpr std::string_view UNKNOWN_NAME = "Unknown";
  static constexpr std::string_view UNKNOWN_ARCHITECTURE_NAME = "UNKNOWN";

  friend constexpr bool operator==(TileException, TileException) = default;

 private:
  constexpr explicit TileException(std::uint8_t code) : code_(code) {}
  // Whether the code has an entry in TILE_EXCEPTIONS.
  [[nodiscard]] constexpr bool known() const;
  std::uint8_t code_;
};

static_assert(sizeof(TileException) == 1);

inline constexpr TileException TileException::None{0};
inline constexpr TileException TileException::RetirementBreak{1};
inline constexpr TileException TileException::PatchedBreak0{2};
inline constexpr TileException TileException::PatchedBreak1{3};
inline constexpr TileException TileException::BreakOnSync{4};
inline constexpr TileException TileException::FloatingPoint{5};
inline constexpr TileException TileException::MemoryConflict{6};
inline constexpr TileException TileException::InvalidExchangeConfiguration{7};
inline constexpr TileException TileException::InvalidMemoryAddress{8};
inline constexpr TileException TileException::InvalidOperand{9};
inline constexpr TileException TileException::InvalidProgramCounter{10};
inline constexpr TileException TileException::DataBreak{11};
inline constexpr TileException TileException::InvalidInstruction{12};
inline constexpr TileException TileException::ExchangeError{13};
inline constexpr TileException TileException::MemoryError{14};
inline constexpr TileException TileException::InstructionBreak{15};

// What is known of one exception kind.
struct TileExceptionInfo {
  TileException exception;
  std::string_view name;
  std::string_view architecture_name;
  bool is_debug;
};

// The exception table: all sixteen kinds in code order (entry i has code i).
// Both decoders index it; iterate it to visit every kind.
inline constexpr std::array<TileExceptionInfo, 16> TILE_EXCEPTIONS{{
    {TileException::None, "None", "TEXCPT_NONE", false},
    {TileException::RetirementBreak, "RetirementBreak", "TEXCPT_RBRK", true},
    {TileException::PatchedBreak0, "PatchedBreak0", "TEXCPT_PBRK0", true},
    {TileException::PatchedBreak1, "PatchedBreak1", "TEXCPT_PBRK1", true},
    {TileException::BreakOnSync, "BreakOnSync", "TEXCPT_BOS", true},
    {TileException::FloatingPoint, "FloatingPoint", "TEXCPT_FP", false},
    {TileException::MemoryConflict, "MemoryConflict", "TEXCPT_CONFLICT", false},
    {TileException::InvalidExchangeConfiguration, "InvalidExchangeConfiguration", "TEXCPT_EXCONF",
     false},
    {TileException::InvalidMemoryAddress, "InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {TileException::InvalidOperand, "InvalidOperand", "TEXCPT_INVALID_OP", false},
    {TileException::InvalidProgramCounter, "InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {TileException::DataBreak, "DataBreak", "TEXCPT_DBRK", true},
    {TileException::InvalidInstruction, "InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {TileException::ExchangeError, "ExchangeError", "TEXCPT_EXERR", false},
    {TileException::MemoryError, "MemoryError", "TEXCPT_MEMERR", false},
    {TileException::InstructionBreak, "InstructionBreak", "TEXCPT_IBRK", true},
}};

constexpr TileException TileException::from_status(std::uint32_t status) {
  return TILE_EXCEPTIONS[(status >> 4) & 0xF].exception;
}

constexpr std::expected<TileException, std::uint8_t> TileException::try_from(std::uint8_t code) {
  if (code < TILE_EXCEPTIONS.size()) return TILE_EXCEPTIONS[code].exception;
  return std::unexpected(code);
}

constexpr bool TileException::known() const { return code_ < TILE_EXCEPTIONS.size(); }

constexpr std::string_view TileException::architecture_name() const {
  return known() ? TILE_EXCEPTIONS[code_].architecture_name : UNKNOWN_ARCHITECTURE_NAME;
}

constexpr std::string_view TileException::name() const {
  return known() ? TILE_EXCEPTIONS[code_].name : UNKNOWN_NAME;
}

constexpr bool TileException::is_debug() const {
  return known() && TILE_EXCEPTIONS[code_].is_debug;
}

// Writes the enumerator's name; for a code outside the table, Unknown(code)
// with the code in decimal.
inline std::ostream& operator<<(std::ostream& os, TileException exception) {
  if (exception.code() >= TILE_EXCEPTIONS.size()) {
    return os << exception.name() << '(' << unsigned{exception.code()} << ')';
  }
  return os << exception.name();
}

namespace detail {
constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < TILE_EXCEPTIONS.size(); ++i) {
    const TileExceptionInfo& info = TILE_EXCEPTIONS[i];
    const bool break_kind = i == 1 || i == 2 || i == 3 || i == 4 || i == 11 || i == 15;
    if (info.exception.code() != i || info.name.empty() ||
        !info.architecture_name.starts_with("TEXCPT_") || info.is_debug != break_kind) {
      return false;
    }
  }
  return true;
}
}  // namespace detail

static_assert(TILE_EXCEPTIONS.size() == 16);
static_assert(detail::table_is_sound(),
              "entry i has code i, every mnemonic starts with TEXCPT_, and exactly "
              "codes 1 to 4, 11 and 15 are debug events");

}  // namespace qor::driver
