/*
 * Feeds status words, bare codes and raw bytes through the TileException decoders and compares
 * what comes back with a table kept apart from the library's own. The two ways in differ:
 * from_status reads a four-bit field, which can only be 0 to 15, so it returns a plain value,
 * while try_from takes a whole byte and can fail. Decoded values are then asked for their code,
 * names, debug flag and rendered text. Bytes past the table are made with bit_cast, since try_from
 * refuses them, and are checked both in constant evaluation and at run time.
 */
#include "qor/driver/tile_exception.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "qor/diagnostic/diagnostic.hpp"
#include "tile_exception_reference.hpp"

namespace {

using qor::diagnostic::to_string;
using qor::driver::TILE_EXCEPTIONS;
using qor::driver::TileException;
using qor::driver::reference::TILE_EXCEPTION_KINDS;

TEST(TileExceptionDecoding, StatusWordsReadBitsFourToSeven) {
  struct Case {
    std::uint32_t status;
    TileException expected;
  };
  // The rows set bits on both sides of the field. 0x0F fills only bits 0 to 3 and 0x100 only bit
  // 8, so both read as 0. 0x4B reads as 4, BreakOnSync; taking the low four bits instead would
  // give 11, DataBreak. 0xFFFF'FF78 must still read as 7 with every higher bit set.
  const Case cases[] = {
      {0x50, TileException::FloatingPoint},
      {0x0F, TileException::None},
      {0x100, TileException::None},
      {0xF0, TileException::InstructionBreak},
      {0x78, TileException::InvalidExchangeConfiguration},
      {0xFFFF'FF78, TileException::InvalidExchangeConfiguration},
      {0x8000'0070, TileException::InvalidExchangeConfiguration},
      {0xFFFF'FF0F, TileException::None},
      {0x4B, TileException::BreakOnSync},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TileException::from_status(c.status), c.expected) << std::hex << c.status;
  }
}

TEST(TileExceptionDecoding, CodesBelowSixteenDecodeAndOthersComeBackUnchanged) {
  EXPECT_EQ(TileException::try_from(15), TileException::InstructionBreak);
  EXPECT_EQ(TileException::try_from(0), TileException::None);
  // A decoder that kept only the low four bits would turn 16 and 32 into None and 17 into
  // RetirementBreak, so these values tell a range check from a mask.
  for (const int code : {16, 17, 32, 0x80, 255}) {
    const auto decoded = TileException::try_from(static_cast<std::uint8_t>(code));
    // The fatal form ends the test here, before error() is asked of a result that holds a value.
    ASSERT_FALSE(decoded.has_value()) << code;
    EXPECT_EQ(decoded.error(), code);
  }
}

// Every kind against the architecture's table written out in the reference:
// its enumerator's code, both decoders, the name, the mnemonic, the debug
// flag, the rendering, and the library's public table row for it.
TEST(TileExceptionTable, EveryKindMatchesTheArchitecture) {
  for (const auto& kind : TILE_EXCEPTION_KINDS) {
    SCOPED_TRACE(kind.name);
    const TileException exception = kind.exception;
    EXPECT_EQ(exception.code(), kind.code);
    EXPECT_EQ(TileException::try_from(kind.code), exception);
    // The shift puts the code in bits 4 to 7: code 10 becomes 0xA0, which must decode back to 10.
    EXPECT_EQ(TileException::from_status(std::uint32_t{kind.code} << 4), exception);
    EXPECT_EQ(exception.name(), kind.name);
    EXPECT_EQ(exception.architecture_name(), kind.mnemonic);
    EXPECT_EQ(exception.is_debug(), kind.debug);
    EXPECT_EQ(to_string(exception), kind.name);

    // Indexing by code also checks the order of the library's table: two rows swapped whole would
    // fail here.
    const auto& row = TILE_EXCEPTIONS[kind.code];
    EXPECT_EQ(row.exception, exception);
    EXPECT_EQ(row.name, kind.name);
    EXPECT_EQ(row.architecture_name, kind.mnemonic);
    EXPECT_EQ(row.is_debug, kind.debug);
  }
}

TEST(TileExceptionClassification, OnlyTheBreakKindsAreDebugEvents) {
  // Names are gathered in table order, each followed by a space, so one comparison catches a
  // missing, extra or misplaced kind. The expected text therefore ends in a space.
  std::string debug_kinds;
  for (const auto& info : TILE_EXCEPTIONS) {
    if (info.exception.is_debug()) debug_kinds += to_string(info.exception) + " ";
  }
  EXPECT_EQ(debug_kinds,
            "RetirementBreak PatchedBreak0 PatchedBreak1 BreakOnSync DataBreak InstructionBreak ");
  EXPECT_FALSE(TileException::None.is_debug());
  EXPECT_FALSE(TileException::InvalidExchangeConfiguration.is_debug());
}

TEST(TileExceptionNames, MnemonicsAndNamesFollowTheArchitecture) {
  EXPECT_EQ(TileException::None.architecture_name(), "TEXCPT_NONE");
  EXPECT_EQ(TileException::MemoryConflict.architecture_name(), "TEXCPT_CONFLICT");
  EXPECT_EQ(TileException::InvalidInstruction.architecture_name(), "TEXCPT_INVALID_INSTR");
  EXPECT_EQ(TileException::InstructionBreak.architecture_name(), "TEXCPT_IBRK");
  // Streams the value directly, where the other tests render through to_string.
  std::ostringstream os;
  os << TileException::InvalidExchangeConfiguration;
  EXPECT_EQ(os.str(), "InvalidExchangeConfiguration");
}

// A value bit_cast from a byte of 16 or more has no table entry. Constant
// evaluation refuses a read outside an array, so this proves, for every such
// byte, that the accessors answer without one.
constexpr bool every_byte_outside_the_table_reads_fixed_text() {
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would never end.
  for (std::size_t byte = TILE_EXCEPTIONS.size(); byte <= 0xFF; ++byte) {
    const auto exception = std::bit_cast<TileException>(static_cast<std::uint8_t>(byte));
    if (exception.code() != byte || exception.name() != "Unknown" ||
        exception.architecture_name() != "UNKNOWN" || exception.is_debug()) {
      return false;
    }
  }
  return true;
}
static_assert(every_byte_outside_the_table_reads_fixed_text());

// The same at run time, where a read past the table is what AddressSanitizer
// reports, and the rendering that names the byte.
TEST(TileExceptionOutsideTheTable, ReadsFixedTextIsNoDebugEventAndRendersItsCode) {
  for (std::size_t byte = TILE_EXCEPTIONS.size(); byte <= 0xFF; ++byte) {
    SCOPED_TRACE(byte);
    const auto exception = std::bit_cast<TileException>(static_cast<std::uint8_t>(byte));
    EXPECT_EQ(exception.code(), byte);
    EXPECT_EQ(exception.name(), TileException::UNKNOWN_NAME);
    EXPECT_EQ(exception.architecture_name(), TileException::UNKNOWN_ARCHITECTURE_NAME);
    EXPECT_FALSE(exception.is_debug());
    EXPECT_EQ(to_string(exception), "Unknown(" + std::to_string(byte) + ")");
    // The byte survives in code(), yet decoding it again is refused, so such a value cannot pass
    // through try_from.
    EXPECT_FALSE(TileException::try_from(exception.code()).has_value());
  }
  // Every mnemonic in the reference table starts with TEXCPT_, so the fallback text cannot be
  // mistaken for a real one.
  EXPECT_FALSE(TileException::UNKNOWN_ARCHITECTURE_NAME.starts_with("TEXCPT_"));
}

TEST(TileExceptionRendering, DecodeResultsRenderAsOkOrErrWithADecimalValue) {
  EXPECT_EQ(to_string(TileException::try_from(15)), "Ok(InstructionBreak)");
  EXPECT_EQ(to_string(TileException::try_from(16)), "Err(16)");
  EXPECT_EQ(to_string(TileException::try_from(65)), "Err(65)");  // never the character 'A'
  EXPECT_EQ(to_string(TileException::try_from(255)), "Err(255)");
}

TEST(TileExceptionValue, IsOneByteAndUsableAsACaseLabel) {
  static_assert(sizeof(TileException) == 1);
  static_assert(std::is_trivially_copyable_v<TileException>);
  const auto kind = [](TileException e) {
    // Case labels must be constant expressions, so this compiles only while code() can be
    // evaluated on the enumerators at compile time.
    switch (e.code()) {
      case TileException::DataBreak.code(): return 'd';
      case TileException::MemoryError.code(): return 'm';
      default: return '-';
    }
  };
  EXPECT_EQ(kind(TileException::DataBreak), 'd');
  // 0xE0 holds 14 in bits 4 to 7, the code of MemoryError.
  EXPECT_EQ(kind(TileException::from_status(0xE0)), 'm');
  EXPECT_EQ(kind(TileException::None), '-');
}

}  // namespace
