#include "qor/driver/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qor::driver {
namespace {

void store_le32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) {
    return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  }
  const std::size_t frames = image.size() / FRAME_PAYLOAD_SIZE +
                             (image.size() % FRAME_PAYLOAD_SIZE != 0 ? 1 : 0);
  if (frames > std::numeric_limits<std::size_t>::max() / FRAME_SIZE) {
    throw std::length_error("frame_tile: framed size does not fit in std::size_t");
  }
  std::vector<std::uint8_t> framed(frames * FRAME_SIZE);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* window = framed.data() + f * FRAME_SIZE;
    store_le32(window, static_cast<std::uint32_t>(f));
    store_le32(window + 4, physical_tile);
    store_le32(window + 8, f + 1 == frames ? FRAME_FLAG_FINAL : 0);
    const std::size_t start = f * FRAME_PAYLOAD_SIZE;
    const std::size_t n = std::min(FRAME_PAYLOAD_SIZE, image.size() - start);
    std::memcpy(window + FRAME_HEADER_SIZE, image.data() + start, n);
    std::memset(window + FRAME_SIZE - FRAME_TRAILER_SIZE, 0xFF, FRAME_TRAILER_SIZE);
  }
  return framed;
}

}  // namespace qor::driver
