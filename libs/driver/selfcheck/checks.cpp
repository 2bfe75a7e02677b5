// The built-in checks. Each pins down one behaviour of the library end to end
// and fails at the first step that does not hold.
#include "checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <stdexcept>
#include <vector>

#include "qor/driver/frame.hpp"
#include "qor/driver/host_storage.hpp"
#include "qor/driver/tile_exception.hpp"
#include "qor/package/host_call.hpp"

namespace tests {
namespace {

using qor::driver::FRAME_FLAG_FINAL;
using qor::driver::FRAME_FLAGS_OFFSET;
using qor::driver::FRAME_SIZE;
using qor::driver::FRAME_TILE_OFFSET;
using qor::driver::FRAME_TRAILER_SIZE;
using qor::driver::host_call_reuses_storage;
using qor::driver::TileException;
using qor::package::HostCall;
using qor::package::HostSlice;
using Decoded = std::expected<TileException, std::uint8_t>;

// Assembles the value from single bytes, so the result does not depend on the host's byte order or
// on the alignment of `offset`.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The first test must come first: with `offset` past the end, the unsigned subtraction would
  // wrap to a huge value and pass. In a 2048-byte buffer, offset 2044 is the last one accepted.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    throw std::out_of_range("read_le32: offset outside the buffer");
  }
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

HostSlice host_slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size) {
  return HostSlice{.page = page, .page_offset = page_offset, .file_offset = 0, .size = size};
}

}  // namespace

QOR_CHECK(framing_marks_final_packet) {
  // One byte more than the 992 a frame's payload holds, so the image spills into a second frame
  // that carries a single byte and 991 bytes of zero fill.
  const std::vector<std::uint8_t> image(993, 0x5A);
  const std::vector<std::uint8_t> framed =
      qor::check::expect_ok(qor::driver::frame_tile(17, image), "frame_tile returned an error");

  QOR_ASSERT_EQ(framed.size(), std::size_t{2048});
  QOR_ASSERT_EQ(read_le32(framed, FRAME_TILE_OFFSET), std::uint32_t{17});
  QOR_ASSERT_EQ(read_le32(framed, FRAME_FLAGS_OFFSET), std::uint32_t{0});
  QOR_ASSERT_EQ(read_le32(framed, FRAME_SIZE + FRAME_FLAGS_OFFSET), FRAME_FLAG_FINAL);
  // The trailer of the first frame, bytes 1008 to 1023 of the buffer; the second frame's trailer
  // is not looked at.
  const std::span trailer(framed.data() + FRAME_SIZE - FRAME_TRAILER_SIZE, FRAME_TRAILER_SIZE);
  QOR_ASSERT(std::ranges::all_of(trailer, [](std::uint8_t byte) { return byte == 0xFF; }));
}

QOR_CHECK(decodes_every_qor21_exception_type) {
  for (std::size_t i = 0; i < qor::driver::TILE_EXCEPTIONS.size(); ++i) {
    const TileException exception = qor::driver::TILE_EXCEPTIONS[i].exception;
    const auto code = static_cast<std::uint8_t>(i);
    QOR_ASSERT_EQ(TileException::try_from(code), Decoded(exception));
    // Shifting by 4 puts the code where a status word carries it: code 11 becomes 0xB0.
    QOR_ASSERT_EQ(TileException::from_status(std::uint32_t{code} << 4), exception);
    QOR_ASSERT(exception.architecture_name().starts_with("TEXCPT_"));
  }
  // 16 is the smallest code outside the table, and it must come back unchanged as the error value.
  QOR_ASSERT_EQ(TileException::try_from(16), Decoded(std::unexpect, 16));
  QOR_ASSERT(TileException::BreakOnSync.is_debug());
  QOR_ASSERT(!TileException::InvalidExchangeConfiguration.is_debug());
}

QOR_CHECK(detects_reused_host_transfer_storage) {
  HostCall call{
      .name = "graph",
      .command = 0,
      .phases = 0,
      .inputs = {host_slice(1, 0, 4096), host_slice(2, 0, 4096)},
      .outputs = {host_slice(1, 4096, 4)},
      .invocations = 1,
      .input_batch_ends = {},
      .output_batch_ends = {},
  };
  // On page 1 the first input covers [0, 4096) and the output [4096, 4100). They touch but share
  // no byte, and the second input is on another page.
  QOR_ASSERT(!host_call_reuses_storage(call));
  // Both inputs now cover [0, 4096) of page 1, so the collision is between two inputs; the output
  // still overlaps neither.
  call.inputs[1].page = 1;
  QOR_ASSERT(host_call_reuses_storage(call));
}

namespace {

// A check runs from the registry only if it is listed here, at its place in name order; a
// misplaced or repeated entry stops the build at the assertion below.
constexpr std::array CHECKS{
    QOR_DESCRIBE(tests, decodes_every_qor21_exception_type),
    QOR_DESCRIBE(tests, detects_reused_host_transfer_storage),
    QOR_DESCRIBE(tests, framing_marks_final_packet),
};
static_assert(qor::check::is_sorted_unique(CHECKS), "the registry must be sorted by name");

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const qor::check::Descriptor> registry() { return CHECKS; }

}  // namespace tests
