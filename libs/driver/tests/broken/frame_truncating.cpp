// A framing routine as a straightforward port would write it, but counting
// frames by truncating division: an image that does not fill its last frame
// loses that frame. The self-check must catch it.
#include <algorithm>
#include <cstring>

#include "qor/driver/frame.hpp"

namespace qor::driver {

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) {
    return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  }
  const std::size_t frames = image.size() / FRAME_PAYLOAD_SIZE;
  std::vector<std::uint8_t> framed(frames * FRAME_SIZE);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* window = framed.data() + f * FRAME_SIZE;
    const auto sequence = static_cast<std::uint32_t>(f);
    const std::uint32_t flags = f + 1 == frames ? FRAME_FLAG_FINAL : 0;
    std::memcpy(window, &sequence, 4);
    std::memcpy(window + 4, &physical_tile, 4);
    std::memcpy(window + 8, &flags, 4);
    const std::size_t start = f * FRAME_PAYLOAD_SIZE;
    const std::size_t n = std::min(FRAME_PAYLOAD_SIZE, image.size() - start);
    std::memcpy(window + FRAME_HEADER_SIZE, image.data() + start, n);
    std::memset(window + FRAME_SIZE - FRAME_TRAILER_SIZE, 0xFF, FRAME_TRAILER_SIZE);
  }
  return framed;
}

}  // namespace qor::driver
