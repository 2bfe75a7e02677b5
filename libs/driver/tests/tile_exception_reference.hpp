// The qor21 exception table written out on its own, kept beside the tests and
// shared with the fuzz target, so that a slip in the library's table (two
// mnemonics or two debug flags swapped, say) is caught rather than copied.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qor/driver/tile_exception.hpp"

namespace qor::driver::reference {

// One exception kind as the architecture defines it.
struct Kind {
  std::uint8_t code;
  TileException exception;  // the enumerator named `name`
  std::string_view name;
  std::string_view mnemonic;
  bool debug;
};

// All sixteen kinds, in code order.
inline constexpr std::array<Kind, 16> TILE_EXCEPTION_KINDS{{
    {0, TileException::None, "None", "TEXCPT_NONE", false},
    {1, TileException::RetirementBreak, "RetirementBreak", "TEXCPT_RBRK", true},
    {2, TileException::PatchedBreak0, "PatchedBreak0", "TEXCPT_PBRK0", true},
    {3, TileException::PatchedBreak1, "PatchedBreak1", "TEXCPT_PBRK1", true},
    {4, TileException::BreakOnSync, "BreakOnSync", "TEXCPT_BOS", true},
    {5, TileException::FloatingPoint, "FloatingPoint", "TEXCPT_FP", false},
    {6, TileException::MemoryConflict, "MemoryConflict", "TEXCPT_CONFLICT", false},
    {7, TileException::InvalidExchangeConfiguration, "InvalidExchangeConfiguration",
     "TEXCPT_EXCONF", false},
    {8, TileException::InvalidMemoryAddress, "InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {9, TileException::InvalidOperand, "InvalidOperand", "TEXCPT_INVALID_OP", false},
    {10, TileException::InvalidProgramCounter, "InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {11, TileException::DataBreak, "DataBreak", "TEXCPT_DBRK", true},
    {12, TileException::InvalidInstruction, "InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {13, TileException::ExchangeError, "ExchangeError", "TEXCPT_EXERR", false},
    {14, TileException::MemoryError, "MemoryError", "TEXCPT_MEMERR", false},
    {15, TileException::InstructionBreak, "InstructionBreak", "TEXCPT_IBRK", true},
}};

}  // namespace qor::driver::reference
