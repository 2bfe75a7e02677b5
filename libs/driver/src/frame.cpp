#include "qor/driver/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor::driver {
namespace {

// Framing is a memory copy with a few header words around each 992-byte run,
// so its cost is that of the copy. Two things keep it there:
//  - GCC expands a memcpy whose size it knows, or can bound (every payload
//    is at most 992 bytes), as an inline `rep movsq`; on x86-64 parts
//    without fast string moves that runs several times slower than the C
//    library's vector copy, which picks the best copy for the CPU it runs
//    on. Sizes go through `opaque` so that the library routine is called.
//  - A framed image larger than the caches is written with non-temporal
//    stores, as the C library's own memcpy does for large copies: ordinary
//    stores would first read every destination line from memory.

// Returns `n`, unknown to the optimizer.
std::size_t opaque(std::size_t n) {
#if defined(__GNUC__)
  asm("" : "+r"(n));
#endif
  return n;
}

void store_le32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t load_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::size_t frame_count(std::size_t image_size) { return framed_size(image_size) / FRAME_SIZE; }

// The bytes between two payloads: one frame's trailer and the next frame's
// header. The sequence number and the flags are set per frame.
struct Seam {
  std::array<std::uint8_t, FRAME_TRAILER_SIZE + FRAME_HEADER_SIZE> bytes{};

  explicit Seam(std::uint32_t physical_tile) {
    std::fill_n(bytes.begin(), FRAME_TRAILER_SIZE, std::uint8_t{0xFF});
    store_le32(header() + FRAME_TILE_OFFSET, physical_tile);
  }
  std::uint8_t* header() { return bytes.data() + FRAME_TRAILER_SIZE; }
  void set(std::uint32_t sequence, std::uint32_t flags) {
    store_le32(header() + FRAME_SEQUENCE_OFFSET, sequence);
    store_le32(header() + FRAME_FLAGS_OFFSET, flags);
  }
};

// Emits the framing of a non-empty `image` as a run of pieces into `sink`,
// which offers append(pointer, count) and append_zeros(count). Frames from
// `first_frame` on are emitted; the ones before it are the caller's.
template <typename Sink>
void emit_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                 std::size_t first_frame, Sink& sink) {
  const std::size_t frames = frame_count(image.size());
  const std::size_t last = frames - 1;
  Seam seam(physical_tile);
  seam.set(static_cast<std::uint32_t>(first_frame), first_frame == last ? FRAME_FLAG_FINAL : 0);
  sink.append(seam.header(), FRAME_HEADER_SIZE);
  for (std::size_t f = first_frame; f < last; ++f) {
    // The seam is set before the payload is copied: read back right after
    // its narrow stores, it would stall the copy until they retire.
    seam.set(static_cast<std::uint32_t>(f + 1), f + 1 == last ? FRAME_FLAG_FINAL : 0);
    sink.append(image.data() + f * FRAME_PAYLOAD_SIZE, opaque(FRAME_PAYLOAD_SIZE));
    sink.append(seam.bytes.data(), seam.bytes.size());
  }
  const std::size_t tail = image.size() - last * FRAME_PAYLOAD_SIZE;
  sink.append(image.data() + last * FRAME_PAYLOAD_SIZE, opaque(tail));
  sink.append_zeros(FRAME_PAYLOAD_SIZE - tail);
  sink.append(seam.bytes.data(), FRAME_TRAILER_SIZE);
}

struct PointerSink {
  std::uint8_t* out;
  void append(const std::uint8_t* bytes, std::size_t count) {
    std::memcpy(out, bytes, count);
    out += count;
  }
  void append_zeros(std::size_t count) {
    std::memset(out, 0, opaque(count));
    out += count;
  }
};

// Appends to a vector whose capacity was reserved up front, so that every
// byte is written once: resizing first would zero the whole buffer.
struct VectorSink {
  std::vector<std::uint8_t>& out;
  void append(const std::uint8_t* bytes, std::size_t count) {
    out.insert(out.end(), bytes, bytes + count);
  }
  void append_zeros(std::size_t count) { out.insert(out.end(), opaque(count), std::uint8_t{0}); }
};

// Outputs of at least this many bytes are written with non-temporal stores:
// once the source and the frames no longer fit in a server's shared cache,
// ordinary stores cost a read of each line first. Measured on a 32 MiB
// last-level cache shared by busy cores: the two ways break even at 8 MiB,
// and streaming is 1.3 to 1.7 times faster from 16 MiB on.
constexpr std::size_t STREAM_THRESHOLD = std::size_t{8} << 20;

// Writes frames [0, count) of `image`, all of them full and none of them the
// last, with non-temporal stores; returns how many it wrote, 0 where that
// needs what is missing (SSE2, a 16-byte aligned output). Every field of a
// frame is 16 bytes wide and 16-byte aligned, which is what the stores need.
std::size_t stream_full_frames(std::uint32_t physical_tile, const std::uint8_t* image,
                               std::size_t count, std::uint8_t* out) {
#if defined(__SSE2__)
  if (reinterpret_cast<std::uintptr_t>(out) % 16 != 0) {
    return 0;
  }
  static_assert(FRAME_HEADER_SIZE == 16 && FRAME_TRAILER_SIZE == 16 &&
                FRAME_PAYLOAD_SIZE % 16 == 0);
  // The header is one vector of four words: sequence, tile, flags, reserved.
  static_assert(FRAME_SEQUENCE_OFFSET == 0 && FRAME_TILE_OFFSET == 4 && FRAME_FLAGS_OFFSET == 8 &&
                FRAME_RESERVED_OFFSET == 12);
  constexpr std::size_t VECTORS = FRAME_PAYLOAD_SIZE / 16;
  const auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const __m128i trailer = _mm_set1_epi8(-1);
  for (std::size_t f = 0; f < count; ++f) {
    __m128i* dst = reinterpret_cast<__m128i*>(out + f * FRAME_SIZE) + 1;
    const std::uint8_t* src = image + f * FRAME_PAYLOAD_SIZE;
    _mm_stream_si128(dst - 1, _mm_set_epi32(0, 0, static_cast<int>(physical_tile),
                                            static_cast<int>(static_cast<std::uint32_t>(f))));
    // A cache line's worth of loads, then its stores: measured a fifth
    // faster than storing each vector as soon as it is loaded.
    std::size_t i = 0;
    for (; i + 4 <= VECTORS; i += 4) {
      const __m128i a = load(src + 16 * i);
      const __m128i b = load(src + 16 * i + 16);
      const __m128i c = load(src + 16 * i + 32);
      const __m128i d = load(src + 16 * i + 48);
      _mm_stream_si128(dst + i, a);
      _mm_stream_si128(dst + i + 1, b);
      _mm_stream_si128(dst + i + 2, c);
      _mm_stream_si128(dst + i + 3, d);
    }
    for (; i < VECTORS; ++i) {
      _mm_stream_si128(dst + i, load(src + 16 * i));
    }
    _mm_stream_si128(dst + VECTORS, trailer);
  }
  _mm_sfence();
  return count;
#else
  (void)physical_tile;
  (void)image;
  (void)count;
  (void)out;
  return 0;
#endif
}

DriverError empty_image() { return DriverError::invalid("cannot frame empty tile image"); }

std::string hex32(std::uint32_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "0x00000000";
  for (std::size_t i = 0; i < 8; ++i) {
    text[9 - i] = DIGITS[(value >> (4 * i)) & 0xF];
  }
  return text;
}

std::string hex8(std::uint8_t value) { return "0x" + hex32(value).substr(8); }

DriverError bad_frame(std::size_t frame, const std::string& what) {
  return DriverError::invalid("frame " + std::to_string(frame) + " (offset " +
                              std::to_string(frame * FRAME_SIZE) + "): " + what);
}

// Returns the error of the first of `count` frames at `frames` that
// frame_tile could not have produced for `physical_tile`, or nothing.
// The fill of the last frame is the caller's to check.
std::optional<DriverError> check_frame(std::uint32_t physical_tile, const std::uint8_t* frame,
                                       std::size_t index, std::size_t count) {
  const std::uint32_t sequence = load_le32(frame + FRAME_SEQUENCE_OFFSET);
  if (sequence != static_cast<std::uint32_t>(index)) {
    return bad_frame(index, "sequence number is " + std::to_string(sequence) + ", expected " +
                                std::to_string(static_cast<std::uint32_t>(index)));
  }
  const std::uint32_t tile = load_le32(frame + FRAME_TILE_OFFSET);
  if (tile != physical_tile) {
    return bad_frame(index, "physical tile is " + std::to_string(tile) + ", expected " +
                                std::to_string(physical_tile));
  }
  const std::uint32_t flags = load_le32(frame + FRAME_FLAGS_OFFSET);
  const bool last = index + 1 == count;
  if ((flags & ~FRAME_FLAG_FINAL) != 0) {
    return bad_frame(index, "flags " + hex32(flags) + " have bits other than the final flag");
  }
  if (last && flags != FRAME_FLAG_FINAL) {
    return bad_frame(index, "final flag missing on the last frame");
  }
  if (!last && flags != 0) {
    return bad_frame(index,
                     "final flag set before the last frame (" + std::to_string(count) + " frames)");
  }
  const std::uint32_t reserved = load_le32(frame + FRAME_RESERVED_OFFSET);
  if (reserved != 0) {
    return bad_frame(index, "reserved word is " + hex32(reserved) + ", expected 0");
  }
  const std::uint8_t* trailer = frame + FRAME_TRAILER_OFFSET;
  const std::uint8_t* bad = std::find_if(trailer, trailer + FRAME_TRAILER_SIZE,
                                         [](std::uint8_t byte) { return byte != 0xFF; });
  if (bad != trailer + FRAME_TRAILER_SIZE) {
    return bad_frame(index, "trailer byte at offset " + std::to_string(bad - frame) + " is " +
                                hex8(*bad) + ", expected 0xff");
  }
  return std::nullopt;
}

// The errors of a framed buffer's length, before any frame is read.
std::optional<DriverError> check_length(std::span<const std::uint8_t> frames) {
  if (frames.empty()) {
    return DriverError::invalid("cannot unframe an empty buffer: it holds no frame");
  }
  if (const std::size_t cut = frames.size() % FRAME_SIZE; cut != 0) {
    return bad_frame(frames.size() / FRAME_SIZE, "cut short, " + std::to_string(cut) + " of " +
                                                     std::to_string(FRAME_SIZE) + " bytes");
  }
  return std::nullopt;
}

std::uint64_t load_u64(const std::uint8_t* in) {
  std::uint64_t value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

// Whether frame `index` of `count` has the header and trailer frame_tile
// writes: the fast path of check_frame, which says what is wrong.
bool frame_is_sound(std::uint32_t physical_tile, const std::uint8_t* frame, std::size_t index,
                    std::size_t count) {
  const std::uint32_t flags = index + 1 == count ? FRAME_FLAG_FINAL : 0;
  const std::uint8_t* trailer = frame + FRAME_TRAILER_OFFSET;
  return load_le32(frame + FRAME_SEQUENCE_OFFSET) == static_cast<std::uint32_t>(index) &&
         load_le32(frame + FRAME_TILE_OFFSET) == physical_tile &&
         load_le32(frame + FRAME_FLAGS_OFFSET) == flags &&
         load_le32(frame + FRAME_RESERVED_OFFSET) == 0 &&
         (load_u64(trailer) & load_u64(trailer + 8)) == ~std::uint64_t{0};
}

// Checks every frame and copies the first `image_size` payload bytes out;
// the length is the caller's to have checked against the frame count.
std::expected<std::vector<std::uint8_t>, DriverError> read_frames(
    std::uint32_t physical_tile, std::span<const std::uint8_t> frames, std::size_t image_size) {
  const std::size_t count = frames.size() / FRAME_SIZE;
  const std::size_t last = count - 1;
  const std::size_t tail = image_size - last * FRAME_PAYLOAD_SIZE;
  std::vector<std::uint8_t> image;
  image.reserve(image_size);
  for (std::size_t f = 0; f < count; ++f) {
    const std::uint8_t* frame = frames.data() + f * FRAME_SIZE;
    if (!frame_is_sound(physical_tile, frame, f, count)) {
      if (auto error = check_frame(physical_tile, frame, f, count)) {
        return std::unexpected(std::move(*error));
      }
    }
    const std::uint8_t* payload = frame + FRAME_PAYLOAD_OFFSET;
    if (f == last) {
      const std::uint8_t* fill_end = payload + FRAME_PAYLOAD_SIZE;
      const std::uint8_t* bad =
          std::find_if(payload + tail, fill_end, [](std::uint8_t byte) { return byte != 0; });
      if (bad != fill_end) {
        return std::unexpected(bad_frame(f, "fill byte at offset " + std::to_string(bad - frame) +
                                                " is " + hex8(*bad) + ", expected 0"));
      }
    }
    const std::size_t n = f == last ? tail : FRAME_PAYLOAD_SIZE;
    image.insert(image.end(), payload, payload + opaque(n));
  }
  return image;
}

}  // namespace

std::expected<std::size_t, DriverError> frame_tile_into(std::uint32_t physical_tile,
                                                        std::span<const std::uint8_t> image,
                                                        std::span<std::uint8_t> out) {
  if (image.empty()) {
    return std::unexpected(empty_image());
  }
  const std::size_t size = framed_size(image.size());
  if (out.size() < size) {
    return std::unexpected(DriverError::invalid("output buffer of " + std::to_string(out.size()) +
                                                " bytes is too small for " + std::to_string(size) +
                                                " framed bytes"));
  }
  std::size_t streamed = 0;
  if (size >= STREAM_THRESHOLD) {
    // The last frame may be short: it goes through the ordinary path.
    streamed = stream_full_frames(physical_tile, image.data(), size / FRAME_SIZE - 1, out.data());
  }
  PointerSink sink{out.data() + streamed * FRAME_SIZE};
  emit_frames(physical_tile, image, streamed, sink);
  return size;
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) {
    return std::unexpected(empty_image());
  }
  std::vector<std::uint8_t> framed;
  framed.reserve(framed_size(image.size()));
  VectorSink sink{framed};
  emit_frames(physical_tile, image, 0, sink);
  return framed;
}

std::expected<std::vector<std::uint8_t>, DriverError> unframe_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> frames) {
  if (auto error = check_length(frames)) {
    return std::unexpected(std::move(*error));
  }
  // The shortest image with these frames: the last payload ends at its last
  // non-zero byte, and holds at least one byte.
  const std::size_t count = frames.size() / FRAME_SIZE;
  const std::uint8_t* payload = frames.data() + (count - 1) * FRAME_SIZE + FRAME_PAYLOAD_OFFSET;
  std::size_t tail = FRAME_PAYLOAD_SIZE;
  while (tail > 1 && payload[tail - 1] == 0) {
    --tail;
  }
  return read_frames(physical_tile, frames, (count - 1) * FRAME_PAYLOAD_SIZE + tail);
}

std::expected<std::vector<std::uint8_t>, DriverError> unframe_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> frames, std::size_t image_size) {
  if (auto error = check_length(frames)) {
    return std::unexpected(std::move(*error));
  }
  if (image_size == 0) {
    return std::unexpected(DriverError::invalid("cannot unframe an empty tile image"));
  }
  if (const std::size_t expected = framed_size(image_size); expected != frames.size()) {
    return std::unexpected(
        DriverError::invalid(std::to_string(frames.size() / FRAME_SIZE) +
                             " frames cannot hold an image of " + std::to_string(image_size) +
                             " bytes, which takes " + std::to_string(expected / FRAME_SIZE)));
  }
  return read_frames(physical_tile, frames, image_size);
}

}  // namespace qor::driver
