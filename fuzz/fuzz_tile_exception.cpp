// Decodes status words and 8-bit codes from the input and compares both
// decoders with the architecture's table, written out here on its own so that
// a slip in the library's table is caught rather than copied.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input.hpp"
#include "qor/diagnostic/diagnostic.hpp"
#include "qor/driver/tile_exception.hpp"

namespace {

using qor::driver::TileException;

struct Kind {
  std::string_view name;
  std::string_view mnemonic;
  bool debug;
};

constexpr std::array<Kind, 16> ARCHITECTURE{{
    {"None", "TEXCPT_NONE", false},
    {"RetirementBreak", "TEXCPT_RBRK", true},
    {"PatchedBreak0", "TEXCPT_PBRK0", true},
    {"PatchedBreak1", "TEXCPT_PBRK1", true},
    {"BreakOnSync", "TEXCPT_BOS", true},
    {"FloatingPoint", "TEXCPT_FP", false},
    {"MemoryConflict", "TEXCPT_CONFLICT", false},
    {"InvalidExchangeConfiguration", "TEXCPT_EXCONF", false},
    {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {"InvalidOperand", "TEXCPT_INVALID_OP", false},
    {"InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {"DataBreak", "TEXCPT_DBRK", true},
    {"InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {"ExchangeError", "TEXCPT_EXERR", false},
    {"MemoryError", "TEXCPT_MEMERR", false},
    {"InstructionBreak", "TEXCPT_IBRK", true},
}};

void require_kind(TileException exception, std::uint8_t code, std::string_view decoder) {
  const Kind& kind = ARCHITECTURE[code];
  fuzz::require(exception.code() == code, decoder);
  fuzz::require(exception.name() == kind.name, "name matches the table");
  fuzz::require(exception.architecture_name() == kind.mnemonic, "mnemonic matches the table");
  fuzz::require(exception.is_debug() == kind.debug, "debug classification matches the table");
  fuzz::require(qor::diagnostic::to_string(exception) == kind.name, "renders as its name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  do {
    const auto status = input.take<std::uint32_t>();
    const auto field = static_cast<std::uint8_t>((status >> 4) & 0xF);
    const TileException decoded = TileException::from_status(status);
    require_kind(decoded, field, "from_status decodes bits 4 to 7");

    const auto code = input.take<std::uint8_t>();
    const auto tried = TileException::try_from(code);
    const std::string rendered = qor::diagnostic::to_string(tried);
    if (code < ARCHITECTURE.size()) {
      fuzz::require(tried.has_value(), "try_from accepts codes below 16");
      require_kind(*tried, code, "try_from keeps the code");
      fuzz::require(*tried == TileException::from_status(std::uint32_t{code} << 4),
                    "try_from(c) equals from_status(c << 4)");
      fuzz::require(rendered == "Ok(" + std::string(ARCHITECTURE[code].name) + ")",
                    "an accepted code renders as Ok(name)");
    } else {
      fuzz::require(!tried.has_value(), "try_from rejects codes from 16 on");
      fuzz::require(tried.error() == code, "try_from rejects with the value itself");
      fuzz::require(rendered == "Err(" + std::to_string(code) + ")",
                    "a rejected code renders as Err(decimal)");
    }
    fuzz::require((decoded == *TileException::try_from(field)), "both decoders agree");
  } while (!input.empty());
  return 0;
}
