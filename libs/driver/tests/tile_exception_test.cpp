#include "qor/driver/tile_exception.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "qor/diagnostic/diagnostic.hpp"

namespace {

using qor::diagnostic::to_string;
using qor::driver::TILE_EXCEPTIONS;
using qor::driver::TileException;

TEST(TileExceptionDecoding, StatusWordsReadBitsFourToSeven) {
  struct Case {
    std::uint32_t status;
    TileException expected;
  };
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
  for (const int code : {16, 17, 32, 0x80, 255}) {
    const auto decoded = TileException::try_from(static_cast<std::uint8_t>(code));
    ASSERT_FALSE(decoded.has_value()) << code;
    EXPECT_EQ(decoded.error(), code);
  }
}

TEST(TileExceptionDecoding, BothDecodersAgreeWithTheTableForEveryCode) {
  for (std::uint8_t code = 0; code < 16; ++code) {
    const auto decoded = TileException::try_from(code);
    ASSERT_TRUE(decoded.has_value()) << int{code};
    EXPECT_EQ(decoded->code(), code);
    EXPECT_EQ(*decoded, TILE_EXCEPTIONS[code].exception);
    EXPECT_EQ(TileException::from_status(std::uint32_t{code} << 4), *decoded);
    EXPECT_TRUE(decoded->architecture_name().starts_with("TEXCPT_"));
  }
}

TEST(TileExceptionClassification, OnlyTheBreakKindsAreDebugEvents) {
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
  std::ostringstream os;
  os << TileException::InvalidExchangeConfiguration;
  EXPECT_EQ(os.str(), "InvalidExchangeConfiguration");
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
    switch (e.code()) {
      case TileException::DataBreak.code(): return 'd';
      case TileException::MemoryError.code(): return 'm';
      default: return '-';
    }
  };
  EXPECT_EQ(kind(TileException::DataBreak), 'd');
  EXPECT_EQ(kind(TileException::from_status(0xE0)), 'm');
  EXPECT_EQ(kind(TileException::None), '-');
}

}  // namespace
