// Framing and reading frames back. The first input byte picks a case:
//   0  frame an image built from the input, check every frame against the
//      format, read it back both ways, frame into caller memory;
//   1  hand the input's bytes to the reader as frames;
//   2  frame an image, overwrite a few bytes and cut or keep the end, then
//      hand that to the reader, so every rejection is within reach.
// Images stay far below the megabytes of frames from which framing streams
// its stores: a run at that size takes a thousand times as long, so the
// streaming path is left to the unit tests.
// The reader must return an image or an Invalid error and never crash; an
// image it returns must frame to exactly the bytes it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "input.hpp"
#include "qor/driver/frame.hpp"

namespace {

using qor::driver::DriverError;
using qor::driver::FRAME_FLAG_FINAL;
using qor::driver::FRAME_FLAGS_OFFSET;
using qor::driver::FRAME_PAYLOAD_OFFSET;
using qor::driver::FRAME_PAYLOAD_SIZE;
using qor::driver::FRAME_RESERVED_OFFSET;
using qor::driver::FRAME_SEQUENCE_OFFSET;
using qor::driver::FRAME_SIZE;
using qor::driver::FRAME_TILE_OFFSET;
using qor::driver::FRAME_TRAILER_OFFSET;
using qor::driver::FRAME_TRAILER_SIZE;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t CANARY = 0xA5;

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Frames an image of `size` bytes takes, or nothing when their bytes would
// not fit in std::size_t.
std::optional<std::size_t> frames_for(std::uint64_t size) {
  const std::uint64_t frames = size / FRAME_PAYLOAD_SIZE + (size % FRAME_PAYLOAD_SIZE != 0);
  if (frames > std::numeric_limits<std::size_t>::max() / FRAME_SIZE) return std::nullopt;
  return static_cast<std::size_t>(frames);
}

void require_invalid(const DriverError& error, std::string_view what) {
  const auto* invalid = std::get_if<DriverError::Invalid>(&error.variant());
  fuzz::require(invalid != nullptr, what);
  fuzz::require(!invalid->text.empty(), "an Invalid error says what is wrong");
}

void require_empty_image_error(const DriverError& error) {
  const auto* invalid = std::get_if<DriverError::Invalid>(&error.variant());
  fuzz::require(invalid != nullptr && invalid->text == "cannot frame empty tile image",
                "an empty image is Invalid(\"cannot frame empty tile image\")");
}

// An image of `size` bytes cycling through `pattern` (zeros when it is empty).
Bytes make_image(std::size_t size, std::span<const std::uint8_t> pattern) {
  Bytes image(size, 0);
  if (!pattern.empty()) {
    for (std::size_t i = 0; i < size; ++i)
      image[i] = pattern[i % pattern.size()];
  }
  return image;
}

// Every frame of `framed` as the format lays it out for `image`.
void require_format(std::uint32_t tile, const Bytes& image, const Bytes& framed) {
  const auto frames = frames_for(image.size());
  fuzz::require(frames && framed.size() == *frames * FRAME_SIZE,
                "ceil(size / 992) frames of 1024 bytes");
  fuzz::require(framed.size() == qor::driver::framed_size(image.size()),
                "framed_size agrees with frame_tile");
  for (std::size_t f = 0; f < *frames; ++f) {
    const std::uint8_t* frame = framed.data() + f * FRAME_SIZE;
    const bool last = f + 1 == *frames;
    fuzz::require(le32(frame + FRAME_SEQUENCE_OFFSET) == static_cast<std::uint32_t>(f),
                  "sequence number is the index");
    fuzz::require(le32(frame + FRAME_TILE_OFFSET) == tile, "every header carries the tile");
    fuzz::require(le32(frame + FRAME_FLAGS_OFFSET) == (last ? FRAME_FLAG_FINAL : 0),
                  "final flag on the last only");
    fuzz::require(le32(frame + FRAME_RESERVED_OFFSET) == 0, "reserved word is zero");
    const std::size_t start = f * FRAME_PAYLOAD_SIZE;
    const std::size_t n = std::min(FRAME_PAYLOAD_SIZE, image.size() - start);
    const std::uint8_t* payload = frame + FRAME_PAYLOAD_OFFSET;
    fuzz::require(std::equal(payload, payload + n, image.begin() + static_cast<long>(start)),
                  "payload is the next image bytes");
    fuzz::require(std::all_of(payload + n, payload + FRAME_PAYLOAD_SIZE,
                              [](std::uint8_t b) { return b == 0; }),
                  "fill after a short payload is zero");
    const std::uint8_t* trailer = frame + FRAME_TRAILER_OFFSET;
    fuzz::require(std::all_of(trailer, trailer + FRAME_TRAILER_SIZE,
                              [](std::uint8_t b) { return b == 0xFF; }),
                  "trailer is all 0xFF");
  }
}

// frame_tile_into writes exactly frame_tile's bytes and nothing past them,
// and nothing at all into a buffer too short for them.
void require_frame_into(std::uint32_t tile, const Bytes& image, const Bytes& framed,
                        std::size_t slack, std::size_t short_by) {
  Bytes out(framed.size() + slack, CANARY);
  const auto written = qor::driver::frame_tile_into(tile, image, out);
  if (image.empty()) {
    fuzz::require(!written.has_value(), "frame_tile_into rejects an empty image");
    require_empty_image_error(written.error());
  } else {
    fuzz::require(written.has_value() && *written == framed.size(),
                  "frame_tile_into returns the framed size");
    fuzz::require(std::equal(framed.begin(), framed.end(), out.begin()),
                  "frame_tile_into writes frame_tile's bytes");
  }
  fuzz::require(std::all_of(out.begin() + static_cast<long>(framed.size()), out.end(),
                            [](std::uint8_t b) { return b == CANARY; }),
                "frame_tile_into leaves the bytes past the frames alone");

  if (framed.empty()) return;
  Bytes tight(framed.size() - 1 - short_by % framed.size(), CANARY);
  const auto refused = qor::driver::frame_tile_into(tile, image, tight);
  fuzz::require(!refused.has_value(), "frame_tile_into refuses a short buffer");
  require_invalid(refused.error(), "a short buffer is Invalid");
  fuzz::require(std::all_of(tight.begin(), tight.end(), [](std::uint8_t b) { return b == CANARY; }),
                "nothing is written into a short buffer");
}

void frame_and_read_back(fuzz::Input& input) {
  const auto tile = input.take<std::uint32_t>();
  // Up to six frames and a byte: every boundary is near, and runs stay fast.
  const std::size_t size = input.take<std::uint16_t>() % (6 * FRAME_PAYLOAD_SIZE + 2);
  const std::size_t slack = input.take<std::uint8_t>();
  const std::size_t short_by = input.take<std::uint16_t>();
  const Bytes image = make_image(size, input.take_rest());

  auto framed = qor::driver::frame_tile(tile, image);
  if (image.empty()) {
    fuzz::require(!framed.has_value(), "frame_tile rejects an empty image");
    require_empty_image_error(framed.error());
    require_frame_into(tile, image, {}, slack, short_by);
    return;
  }
  fuzz::require(framed.has_value(), "frame_tile frames every non-empty image");
  require_format(tile, image, *framed);
  require_frame_into(tile, image, *framed, slack, short_by);

  const auto exact = qor::driver::unframe_tile(tile, *framed, image.size());
  fuzz::require(exact.has_value() && *exact == image, "reading back with the length restores");

  // Without the length, the reader returns the image less its trailing zero
  // bytes, but never less than one byte of the last frame.
  const std::size_t floor = (framed->size() / FRAME_SIZE - 1) * FRAME_PAYLOAD_SIZE + 1;
  std::size_t shortest = image.size();
  while (shortest > floor && image[shortest - 1] == 0)
    --shortest;
  const auto trimmed = qor::driver::unframe_tile(tile, *framed);
  fuzz::require(trimmed.has_value() && trimmed->size() == shortest &&
                    std::equal(trimmed->begin(), trimmed->end(), image.begin()),
                "reading back without the length gives the shortest image");

  const auto other = qor::driver::unframe_tile(tile ^ 1U, *framed);
  fuzz::require(!other.has_value(), "another tile's frames are refused");
  require_invalid(other.error(), "another tile's frames are Invalid");
}

// Whatever the reader makes of `frames`: an image that frames back to them,
// or an Invalid error.
void read_any(std::uint32_t tile, std::span<const std::uint8_t> frames, std::uint64_t image_size) {
  const auto framed_again = [tile](const Bytes& image) {
    auto again = qor::driver::frame_tile(tile, image);
    fuzz::require(again.has_value(), "an image the reader returns can be framed");
    return std::move(*again);
  };
  const auto same = [&frames](const Bytes& bytes) { return std::ranges::equal(bytes, frames); };

  const auto image = qor::driver::unframe_tile(tile, frames);
  if (image.has_value()) {
    const std::size_t count = frames.size() / FRAME_SIZE;
    fuzz::require((!image->empty() && image->back() != 0) ||
                      image->size() == (count - 1) * FRAME_PAYLOAD_SIZE + 1,
                  "the reader returns the shortest image");
    fuzz::require(same(framed_again(*image)), "a returned image frames to the bytes read");
  } else {
    require_invalid(image.error(), "the reader fails only with Invalid");
  }

  const auto frames_needed = frames_for(image_size);
  try {
    const auto sized =
        qor::driver::unframe_tile(tile, frames, static_cast<std::size_t>(image_size));
    // A length whose framed size overflows may also be refused as Invalid
    // when the frames themselves are malformed: those are checked first.
    if (sized.has_value()) {
      fuzz::require(frames_needed.has_value(), "a framed size past std::size_t is refused");
      fuzz::require(sized->size() == image_size, "the reader returns the length asked for");
      fuzz::require(same(framed_again(*sized)), "a returned image frames to the bytes read");
    } else {
      require_invalid(sized.error(), "the reader fails only with Invalid");
    }
  } catch (const std::length_error&) {
    fuzz::require(!frames_needed.has_value(), "length_error only when the framed size overflows");
  }
}

void read_arbitrary(fuzz::Input& input) {
  const auto tile = input.take<std::uint32_t>();
  const auto raw_size = input.take<std::uint64_t>();
  const auto frames = input.take_rest();
  // Half the time a length the frames could hold, so reads get past the
  // length check; else any 64-bit value, up to the overflow guard.
  const std::uint64_t room = frames.size() / FRAME_SIZE * FRAME_PAYLOAD_SIZE;
  const std::uint64_t size = raw_size & 1 ? raw_size >> 1 : (raw_size >> 1) % (room + 1);
  read_any(tile, frames, size);
}

void read_damaged(fuzz::Input& input) {
  const auto tile = input.take<std::uint32_t>();
  const std::size_t size = std::size_t{1} + input.take<std::uint16_t>() % (4 * FRAME_PAYLOAD_SIZE);
  const auto cut = input.take<std::uint16_t>();
  const std::size_t writes = input.take<std::uint8_t>() % 8;
  struct Write {
    std::uint16_t at;
    std::uint8_t value;
  };
  std::vector<Write> damage;
  for (std::size_t i = 0; i < writes; ++i) {
    const auto at = input.take<std::uint16_t>();
    damage.push_back({at, input.take<std::uint8_t>()});
  }
  const Bytes image = make_image(size, input.take_rest());
  auto framed = qor::driver::frame_tile(tile, image);
  fuzz::require(framed.has_value(), "frame_tile frames every non-empty image");
  for (const Write& write : damage)
    (*framed)[write.at % framed->size()] = write.value;
  // Odd cuts drop bytes off the end, even ones keep the length.
  if (cut & 1) framed->resize(framed->size() - (cut >> 1) % framed->size());
  read_any(tile, *framed, size);
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the fuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  switch (input.take<std::uint8_t>() % 3) {
    case 0: frame_and_read_back(input); break;
    case 1: read_arbitrary(input); break;
    default: read_damaged(input); break;
  }
  return 0;
}
