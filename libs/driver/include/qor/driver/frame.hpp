// Tile framing: a tile image is sent to the device as a run of fixed
// 1024-byte frames, each a 16-byte header, up to 992 image bytes and a
// 16-byte trailer of 0xFF.
//
// Frame layout (offsets from the frame's start, integers little-endian):
//   0  u32  sequence number, counting from 0 (modulo 2^32)
//   4  u32  physical tile, the same in every frame
//   8  u32  flags: FRAME_FLAG_FINAL in the last frame, 0 before it
//  12  u32  reserved, zero
//  16       payload: the next min(992, bytes left) image bytes, then zero fill
// 1008      trailer: 16 bytes of 0xFF
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qor/driver/error.hpp"

namespace qor::driver {

inline constexpr std::size_t FRAME_SIZE = 1024;
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;
inline constexpr std::size_t FRAME_PAYLOAD_SIZE = FRAME_SIZE - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE;
inline constexpr std::uint32_t FRAME_FLAG_FINAL = 0x0800'0000;

static_assert(FRAME_PAYLOAD_SIZE == 992);

// Cuts `image` into frames for `physical_tile`, back to back in one newly
// allocated buffer of ceil(size / 992) * 1024 bytes. An empty image is
// Invalid("cannot frame empty tile image"). Throws std::length_error when the
// framed size does not fit in std::size_t.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace qor::driver
