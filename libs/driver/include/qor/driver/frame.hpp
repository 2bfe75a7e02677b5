// Tile framing: a tile image is sent to the device as a run of fixed
// 1024-byte frames, each a 16-byte header, up to 992 image bytes and a
// 16-byte trailer of 0xFF. Frames can be built into a new buffer or into the
// caller's memory, and read back into the image.
//
// Frame layout (offsets from the frame's start, integers little-endian):
//   0  u32  sequence number, counting from 0 (modulo 2^32)
//   4  u32  physical tile, the same in every frame
//   8  u32  flags: FRAME_FLAG_FINAL in the last frame, 0 before it
//  12  u32  reserved, zero
//  16       payload: the next min(992, bytes left) image bytes, then zero fill
// 1008      trailer: 16 bytes of 0xFF
//
// The format carries no image length: an image that ends in zero bytes frames
// to the same bytes as the image without them (up to the frame count). See
// unframe_tile for what reading back recovers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "qor/driver/error.hpp"
#include "qor/driver/export.hpp"

namespace qor::driver {

inline constexpr std::size_t FRAME_SIZE = 1024;
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;
inline constexpr std::size_t FRAME_PAYLOAD_SIZE =
    FRAME_SIZE - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE;
inline constexpr std::uint32_t FRAME_FLAG_FINAL = 0x0800'0000;

// Where each field starts, in bytes from the frame's start.
inline constexpr std::size_t FRAME_SEQUENCE_OFFSET = 0;    // u32 sequence number
inline constexpr std::size_t FRAME_TILE_OFFSET = 4;        // u32 physical tile
inline constexpr std::size_t FRAME_FLAGS_OFFSET = 8;       // u32 flags
inline constexpr std::size_t FRAME_RESERVED_OFFSET = 12;   // u32 reserved, zero
inline constexpr std::size_t FRAME_PAYLOAD_OFFSET = 16;    // payload, then zero fill
inline constexpr std::size_t FRAME_TRAILER_OFFSET = 1008;  // trailer of 0xFF

static_assert(FRAME_HEADER_SIZE == 16);
static_assert(FRAME_PAYLOAD_SIZE == 992);
static_assert(FRAME_HEADER_SIZE + FRAME_PAYLOAD_SIZE + FRAME_TRAILER_SIZE == FRAME_SIZE);
// The fields in ascending order, each word right after the one before: the
// four words fill the header, the payload follows it and the trailer ends
// the frame.
static_assert(FRAME_SEQUENCE_OFFSET == 0 && FRAME_TILE_OFFSET == FRAME_SEQUENCE_OFFSET + 4 &&
              FRAME_FLAGS_OFFSET == FRAME_TILE_OFFSET + 4 &&
              FRAME_RESERVED_OFFSET == FRAME_FLAGS_OFFSET + 4 &&
              FRAME_PAYLOAD_OFFSET == FRAME_RESERVED_OFFSET + 4);
static_assert(FRAME_PAYLOAD_OFFSET == FRAME_HEADER_SIZE &&
              FRAME_TRAILER_OFFSET == FRAME_PAYLOAD_OFFSET + FRAME_PAYLOAD_SIZE &&
              FRAME_TRAILER_OFFSET + FRAME_TRAILER_SIZE == FRAME_SIZE);

// Returns the number of bytes framing an image of `image_size` bytes takes:
// ceil(image_size / 992) * 1024, and 0 for 0.
// Throws std::length_error when that does not fit in std::size_t. It always
// fits for the size of an object that exists (at most PTRDIFF_MAX bytes), so
// an overflow means the size describes no real image: a contract violation,
// not an error a caller has to handle on every call.
[[nodiscard]] constexpr std::size_t framed_size(std::size_t image_size) {
  const std::size_t frames =
      image_size / FRAME_PAYLOAD_SIZE + (image_size % FRAME_PAYLOAD_SIZE != 0 ? 1 : 0);
  if (frames > std::numeric_limits<std::size_t>::max() / FRAME_SIZE) {
    throw std::length_error("framed size does not fit in std::size_t");
  }
  return frames * FRAME_SIZE;
}

// Cuts `image` into frames for `physical_tile`, back to back in one newly
// allocated buffer of framed_size(image.size()) bytes. An empty image is
// Invalid("cannot frame empty tile image"). Throws std::length_error when the
// framed size does not fit in std::size_t.
[[nodiscard]] QOR_DRIVER_EXPORT std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

// Writes the bytes frame_tile would return into the start of `out` (DMA-able
// or pinned memory, say) and returns how many it wrote:
// framed_size(image.size()). Bytes of `out` past that count are left alone.
// An empty image is Invalid("cannot frame empty tile image"); an `out`
// shorter than the framed size is Invalid and nothing at all is written to it.
// Requires `image` and `out` not to overlap. Throws std::length_error when the
// framed size does not fit in std::size_t.
[[nodiscard]] QOR_DRIVER_EXPORT std::expected<std::size_t, DriverError> frame_tile_into(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::span<std::uint8_t> out);

// Reads the frames of `physical_tile` back into the image. Returns the
// shortest image that frames to exactly `frames`: its last frame's payload
// ends at its last non-zero byte (and is at least one byte long). That is the
// framed image itself whenever the image does not end in a zero byte; an
// image that does cannot be told apart from its shorter forms, so callers
// that must restore such images pass the length to the overload below.
// Any frame that frame_tile could not have produced is Invalid, with a text
// naming the first offending frame and what is wrong with it: an empty input,
// a length that is not a whole number of frames, a sequence number out of
// order, another tile's number, the final flag missing on the last frame or
// set before it, other flag bits, non-zero reserved bytes, a trailer that is
// not all 0xFF.
[[nodiscard]] QOR_DRIVER_EXPORT std::expected<std::vector<std::uint8_t>, DriverError> unframe_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> frames);

// As above for an image known to be `image_size` bytes long: returns exactly
// that many bytes, so unframe_tile(t, *frame_tile(t, image), image.size())
// equals `image` for every non-empty image. Also Invalid when `image_size` is
// 0, when framed_size(image_size) differs from frames.size(), or when the
// fill after the last payload is not zero. Throws std::length_error when
// framed_size(image_size) does not fit in std::size_t; an empty or cut
// `frames` is reported as Invalid before `image_size` is looked at.
[[nodiscard]] QOR_DRIVER_EXPORT std::expected<std::vector<std::uint8_t>, DriverError> unframe_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> frames, std::size_t image_size);

}  // namespace qor::driver
