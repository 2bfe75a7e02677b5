// Decodes status words and 8-bit codes from the input and compares both
// decoders with the architecture's table as the tests write it out on its
// own, so that a slip in the library's table is caught rather than copied.
// Bytes outside the table are also bit_cast into values and read back.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input.hpp"
#include "qor/diagnostic/diagnostic.hpp"
#include "qor/driver/tile_exception.hpp"
#include "tile_exception_reference.hpp"

namespace {

using qor::driver::TileException;
using qor::driver::reference::TILE_EXCEPTION_KINDS;

// Each round takes a four-byte status word and a one-byte code, decodes the first with from_status
// and the second with try_from, and holds both results against the reference table. require_kind
// compares for both and indexes the table unchecked, so its callers pass only codes below the
// table's size. The first property that fails aborts the process.
void require_kind(TileException exception, std::uint8_t code, std::string_view decoder) {
  const auto& kind = TILE_EXCEPTION_KINDS[code];
  fuzz::require(exception.code() == code, decoder);
  fuzz::require(exception == kind.exception, "decodes to the enumerator of its code");
  fuzz::require(exception.name() == kind.name, "name matches the table");
  fuzz::require(exception.architecture_name() == kind.mnemonic, "mnemonic matches the table");
  fuzz::require(exception.is_debug() == kind.debug, "debug classification matches the table");
  fuzz::require(qor::diagnostic::to_string(exception) == kind.name, "renders as its name");
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the fuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  do {
    const auto status = input.take<std::uint32_t>();
    // Status 0x1A3 shifts to 0x1A and masks to 10; the mask keeps the table index within 0 to 15.
    const auto field = static_cast<std::uint8_t>((status >> 4) & 0xF);
    const TileException decoded = TileException::from_status(status);
    require_kind(decoded, field, "from_status decodes bits 4 to 7");

    const auto code = input.take<std::uint8_t>();
    const auto tried = TileException::try_from(code);
    const std::string rendered = qor::diagnostic::to_string(tried);
    if (code < TILE_EXCEPTION_KINDS.size()) {
      fuzz::require(tried.has_value(), "try_from accepts codes below 16");
      require_kind(*tried, code, "try_from keeps the code");
      // Code 5 becomes status 0x50, whose bits 4 to 7 give 5 back.
      fuzz::require(*tried == TileException::from_status(std::uint32_t{code} << 4),
                    "try_from(c) equals from_status(c << 4)");
      fuzz::require(rendered == "Ok(" + std::string(TILE_EXCEPTION_KINDS[code].name) + ")",
                    "an accepted code renders as Ok(name)");
    } else {
      fuzz::require(!tried.has_value(), "try_from rejects codes from 16 on");
      fuzz::require(tried.error() == code, "try_from rejects with the value itself");
      fuzz::require(rendered == "Err(" + std::to_string(code) + ")",
                    "a rejected code renders as Err(decimal)");
      // Makes a value try_from refuses; bit_cast compiles only while TileException is one byte and
      // trivially copyable.
      const auto cast = std::bit_cast<TileException>(code);
      fuzz::require(cast.code() == code && cast.name() == TileException::UNKNOWN_NAME &&
                        cast.architecture_name() == TileException::UNKNOWN_ARCHITECTURE_NAME &&
                        !cast.is_debug(),
                    "a code outside the table reads fixed text and is no debug event");
    }
    // Runs even when `code` was rejected, as it compares the decoders on the status word's own
    // field.
    fuzz::require((decoded == *TileException::try_from(field)), "both decoders agree");
  } while (!input.empty());
  return 0;
}
