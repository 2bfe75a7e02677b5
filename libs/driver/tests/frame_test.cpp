// Framing into a new buffer and into the caller's, and reading frames back.
#include "qor/driver/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_count.hpp"

namespace {

using qor::driver::DriverError;
using qor::driver::FRAME_FLAG_FINAL;
using qor::driver::FRAME_FLAGS_OFFSET;
using qor::driver::FRAME_PAYLOAD_OFFSET;
using qor::driver::FRAME_PAYLOAD_SIZE;
using qor::driver::FRAME_RESERVED_OFFSET;
using qor::driver::FRAME_SEQUENCE_OFFSET;
using qor::driver::FRAME_SIZE;
using qor::driver::frame_tile;
using qor::driver::frame_tile_into;
using qor::driver::FRAME_TILE_OFFSET;
using qor::driver::FRAME_TRAILER_OFFSET;
using qor::driver::FRAME_TRAILER_SIZE;
using qor::driver::framed_size;
using qor::driver::unframe_tile;
using qor::driver::test::AllocationCount;
using Bytes = std::vector<std::uint8_t>;

// Assembles the word from single bytes, so the result does not depend on the host's byte order.
// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit in an int. Bytes A5 00 00 80 give 0x800000A5. An offset too near the end makes at() throw
// instead of reading past the buffer.
std::uint32_t read_le32(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset)) |
         static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
         static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 |
         static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

// The inverse of read_le32, lowest byte first: 18 is stored as 12 00 00 00 in hex. It overwrites
// four bytes in place and throws when they do not all lie inside the buffer, so a wrong offset in
// a test case cannot go unnoticed.
void write_le32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Goes through the error's stream operator, so the text includes the variant's name and quotes, as
// in Invalid("..."). Use invalid_text for the bare message.
std::string render(const DriverError& error) {
  std::ostringstream os;
  os << error;
  return os.str();
}

// The text of an Invalid error; fails the test for any other variant.
std::string invalid_text(const DriverError& error) {
  const auto* invalid = std::get_if<DriverError::Invalid>(&error.variant());
  // EXPECT rather than ASSERT, since ASSERT can be used only in functions returning void.
  // Execution therefore goes on after a failure, and the return below has to handle the null
  // pointer.
  EXPECT_NE(invalid, nullptr) << render(error);
  return invalid != nullptr ? invalid->text : std::string();
}

// Draws from the caller's generator and advances it, so a fixed seed gives the same bytes on each
// run, and successive calls give different ones.
Bytes random_bytes(std::mt19937& rng, std::size_t size) {
  Bytes bytes(size);
  // The distribution is over int because the standard does not allow uint8_t as its result type;
  // the bounds keep each value within a byte.
  std::uniform_int_distribution<int> byte(0, 255);
  std::ranges::generate(bytes, [&] { return static_cast<std::uint8_t>(byte(rng)); });
  return bytes;
}

// Checks `framed` byte by byte against the frame layout for `image`.
testing::AssertionResult is_framing_of(const Bytes& framed, std::uint32_t tile,
                                       const Bytes& image) {
  // Rounds up, so a partly filled last frame counts: 992 bytes give 1983 / 992 = 1 frame, and 993
  // give 1984 / 992 = 2.
  const std::size_t frames = (image.size() + FRAME_PAYLOAD_SIZE - 1) / FRAME_PAYLOAD_SIZE;
  // The size has to be settled first: the payload and trailer loops below index `framed` without
  // bounds checks and rely on it holding exactly `frames` whole frames.
  if (framed.size() != frames * FRAME_SIZE) {
    return testing::AssertionFailure()
           << "framed size " << framed.size() << ", expected " << frames * FRAME_SIZE;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t at = f * FRAME_SIZE;
    // The flags word is compared as a whole, so a final flag on an earlier frame fails just as a
    // missing one on the last frame does, and so does any other bit.
    const std::uint32_t flags = f + 1 == frames ? FRAME_FLAG_FINAL : 0;
    if (read_le32(framed, at + FRAME_SEQUENCE_OFFSET) != f ||
        read_le32(framed, at + FRAME_TILE_OFFSET) != tile ||
        read_le32(framed, at + FRAME_FLAGS_OFFSET) != flags ||
        read_le32(framed, at + FRAME_RESERVED_OFFSET) != 0) {
      return testing::AssertionFailure() << "header of frame " << f;
    }
    for (std::size_t i = 0; i < FRAME_PAYLOAD_SIZE; ++i) {
      const std::size_t source = f * FRAME_PAYLOAD_SIZE + i;
      // Past the end of the image the payload area must hold zero fill. This can happen only in
      // the last frame, because the frame count was rounded up from the image size.
      const std::uint8_t expected = source < image.size() ? image[source] : 0;
      if (framed[at + FRAME_PAYLOAD_OFFSET + i] != expected) {
        return testing::AssertionFailure()
               << "payload or fill byte at offset " << at + FRAME_PAYLOAD_OFFSET + i;
      }
    }
    for (std::size_t i = FRAME_TRAILER_OFFSET; i < FRAME_SIZE; ++i) {
      if (framed[at + i] != 0xFF) {
        return testing::AssertionFailure() << "trailer byte at offset " << at + i;
      }
    }
  }
  return testing::AssertionSuccess();
}

// For tests that need valid frames as input. On an error it records a failure and returns an empty
// buffer, but the calling test runs on, so a caller that indexes the result should assert its size
// first.
Bytes framed(std::uint32_t tile, const Bytes& image) {
  auto result = frame_tile(tile, image);
  if (!result) {
    ADD_FAILURE() << render(result.error());
    return {};
  }
  return *std::move(result);
}

// Checked while compiling, which also proves that framed_size is usable in constant expressions.
// Zero bytes take zero frames here, although frame_tile refuses an empty image. The other three
// pin both ends of the first frame and the step to the second.
static_assert(framed_size(0) == 0);
static_assert(framed_size(1) == 1024);
static_assert(framed_size(992) == 1024);
static_assert(framed_size(993) == 2048);

// --- frame_tile ------------------------------------------------------------

struct SizeCase {
  // The three fields must agree: image_size is (frames - 1) * 992 + last_payload, with
  // last_payload from 1 to 992. For 1985 bytes that is 2 * 992 + 1, so three frames.
  std::size_t image_size;
  std::size_t frames;
  std::size_t last_payload;
};

// GoogleTest shows a case in its test's name and in failure messages; without
// these it shows the raw bytes of the object.
std::ostream& operator<<(std::ostream& os, const SizeCase& c) {
  return os << c.frames << (c.frames == 1 ? " frame" : " frames") << ", the last with "
            << c.last_payload << (c.last_payload == 1 ? " byte" : " bytes");
}

class FrameSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameSizes, FramesFollowTheLayout) {
  const SizeCase c = GetParam();
  // Seeding with the size makes a case reproducible by itself, whichever other cases run.
  std::mt19937 rng(static_cast<unsigned>(c.image_size));
  const Bytes image = random_bytes(rng, c.image_size);
  const Bytes out = framed(17, image);
  // Stops here on a wrong size, since the checks further down index into the last frame.
  ASSERT_EQ(out.size(), c.frames * FRAME_SIZE);
  EXPECT_EQ(framed_size(c.image_size), out.size());
  EXPECT_TRUE(is_framing_of(out, 17, image));
  // Where the last payload ends and its fill begins.
  const std::size_t last = (c.frames - 1) * FRAME_SIZE;
  // For 993 bytes the last frame starts at 1024 and holds one byte, so this looks at 1024 + 16 + 1
  // - 1 = 1040. The fill check that follows starts one byte later and ends at the trailer; with a
  // full payload of 992 its range is empty and it passes.
  EXPECT_EQ(out[last + FRAME_PAYLOAD_OFFSET + c.last_payload - 1], image.back());
  EXPECT_TRUE(std::all_of(
      out.begin() + static_cast<std::ptrdiff_t>(last + FRAME_PAYLOAD_OFFSET + c.last_payload),
      out.begin() + static_cast<std::ptrdiff_t>(last + FRAME_TRAILER_OFFSET),
      [](std::uint8_t b) { return b == 0; }));
}

// Sizes on both sides of a frame boundary: 992 and 1984 fill their last frame, and one byte more
// opens a new frame holding a single byte.
INSTANTIATE_TEST_SUITE_P(WhereCountAndFillChange, FrameSizes,
                         testing::Values(SizeCase{1, 1, 1}, SizeCase{992, 1, 992},
                                         SizeCase{993, 2, 1}, SizeCase{1984, 2, 992},
                                         SizeCase{1985, 3, 1}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within the suite, so no two cases may
                           // share an image size.
                           return "bytes_" + std::to_string(info.param.image_size);
                         });

TEST(FrameTile, TwoFrameImageHasHeadersAtTheirOffsets) {
  // The offsets below are plain numbers, not the header's constants, so a layout change made
  // consistently in the constants still fails here. The second frame starts at 1024: its one
  // payload byte is at 1040, fill runs from 1041 to 2031, and the trailer starts at 2032.
  const Bytes out = framed(17, Bytes(993, 0x5A));
  ASSERT_EQ(out.size(), 2048u);
  EXPECT_EQ(read_le32(out, 8), 0u);
  EXPECT_EQ(read_le32(out, 1024), 1u);
  EXPECT_EQ(read_le32(out, 1028), 17u);
  EXPECT_EQ(read_le32(out, 1032), FRAME_FLAG_FINAL);
  EXPECT_EQ(out[1040], 0x5A);
  EXPECT_EQ(out[1041], 0);
  EXPECT_EQ(out[2031], 0);
  EXPECT_EQ(out[2032], 0xFF);
}

TEST(FrameTile, TileNumberWithTopBitSetIsKeptInEveryHeader) {
  // 3000 bytes take four frames, 3 * 992 = 2976 plus 24 more. Offsets 4 and 7 are the lowest and
  // highest bytes of the tile word, so both the byte order and the top bit are checked.
  const Bytes out = framed(0x8000'00A5, Bytes(3000, 1));
  ASSERT_EQ(out.size(), 4 * FRAME_SIZE);
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_EQ(out[f * FRAME_SIZE + 4], 0xA5) << "frame " << f;
    EXPECT_EQ(out[f * FRAME_SIZE + 7], 0x80) << "frame " << f;
  }
}

TEST(FrameTile, EmptyImageIsInvalid) {
  auto result = frame_tile(17, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(render(result.error()), R"(Invalid("cannot frame empty tile image"))");

  // Filled with a marker value, so the last comparison shows that the refused call left the output
  // untouched.
  Bytes out(FRAME_SIZE, 0xCC);
  auto into = frame_tile_into(17, {}, out);
  ASSERT_FALSE(into.has_value());
  EXPECT_EQ(render(into.error()), R"(Invalid("cannot frame empty tile image"))");
  EXPECT_EQ(out, Bytes(FRAME_SIZE, 0xCC));
}

// --- the overflow guard ------------------------------------------------------

TEST(FramedSize, LargestImageThatFitsAndTheFirstThatDoesNot) {
  // The most whole frames whose total size still fits in size_t. Images of up to MAX_FRAMES * 992
  // bytes fit in them; one byte more needs another frame, whose end cannot be represented.
  constexpr std::size_t MAX_FRAMES = std::numeric_limits<std::size_t>::max() / FRAME_SIZE;
  EXPECT_EQ(framed_size(MAX_FRAMES * FRAME_PAYLOAD_SIZE), MAX_FRAMES * FRAME_SIZE);
  EXPECT_THROW((void)framed_size(MAX_FRAMES * FRAME_PAYLOAD_SIZE + 1), std::length_error);
  // The very largest size also catches a count that adds 991 before dividing: the sum would wrap
  // round to 990 and yield zero frames instead of an error.
  EXPECT_THROW((void)framed_size(std::numeric_limits<std::size_t>::max()), std::length_error);
}

TEST(FramedSize, OverflowingImageThrowsBeforeAnyByteIsTouched) {
  // The spans claim far more bytes than the one behind them: a call that read
  // or wrote any of them would fault.
  std::uint8_t byte = 0;
  const std::span<const std::uint8_t> huge(&byte, std::numeric_limits<std::size_t>::max() - 1);
  Bytes out(FRAME_SIZE, 0xCC);
  // Overflow is reported by an exception, unlike an empty image or a short output, which come back
  // as a DriverError in the result.
  EXPECT_THROW((void)frame_tile(1, huge), std::length_error);
  EXPECT_THROW((void)frame_tile_into(1, huge, out), std::length_error);
  EXPECT_EQ(out, Bytes(FRAME_SIZE, 0xCC));
}

// --- frame_tile_into ---------------------------------------------------------

struct IntoCase {
  // Becomes the test's name, so it must be unique and made of letters, digits and underscores.
  const char* name;
  std::size_t image_size;
  std::ptrdiff_t extra;  // output size minus framed size
};

std::ostream& operator<<(std::ostream& os, const IntoCase& c) {
  const std::size_t needed = framed_size(c.image_size);
  // The sum is done in signed arithmetic because `extra` may be negative. A case whose `extra`
  // lies below minus the framed size would make no sense as an output size.
  return os << c.image_size << " bytes into " << static_cast<std::ptrdiff_t>(needed) + c.extra
            << " of " << needed;
}

class FrameInto : public testing::TestWithParam<IntoCase> {};

TEST_P(FrameInto, WritesTheFramedBytesAndNothingElse) {
  const IntoCase c = GetParam();
  std::mt19937 rng(7);
  const Bytes image = random_bytes(rng, c.image_size);
  const std::size_t needed = framed_size(image.size());
  // 2000 bytes take three frames, 3072 bytes, so an `extra` of -1024 gives an output of 2048, and
  // 10 bytes with -1024 give an empty one.
  const auto size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(needed) + c.extra);
  // A guard region after the output shows any write past its end.
  constexpr std::size_t GUARD = 64;
  Bytes buffer(size + GUARD, 0xCC);
  // The span stops before the guard, so the callee is told of `size` bytes only, while the test
  // can still inspect the bytes behind them.
  auto result = frame_tile_into(9, image, std::span(buffer).first(size));
  if (c.extra < 0) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(invalid_text(result.error()), "output buffer of " + std::to_string(size) +
                                                " bytes is too small for " +
                                                std::to_string(needed) + " framed bytes");
    EXPECT_EQ(buffer, Bytes(size + GUARD, 0xCC)) << "nothing is written on error";
    return;
  }
  ASSERT_TRUE(result.has_value()) << render(result.error());
  // The result is the number of bytes written, not the size of the output: 992 bytes framed into
  // 2048 must return 1024.
  EXPECT_EQ(*result, needed);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(needed)),
            framed(9, image));
  // Starts at the end of the frames rather than at the guard, so surplus room inside the output
  // must stay untouched too.
  EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(needed), buffer.end(),
                          [](std::uint8_t b) { return b == 0xCC; }));
}

INSTANTIATE_TEST_SUITE_P(OutputSizes, FrameInto,
                         testing::Values(IntoCase{"empty_output", 10, -1024},
                                         IntoCase{"one_byte_short", 10, -1},
                                         IntoCase{"one_frame_short", 2000, -1024},
                                         IntoCase{"exact", 2000, 0}, IntoCase{"larger", 2000, 100},
                                         IntoCase{"a_frame_larger", 992, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Outputs beyond the caches take another store path; it must write the same
// bytes, whatever the output's alignment, and stop at the framed size.
TEST(FrameInto, LargeImagesGiveTheSameBytesAtAnyAlignment) {
  std::mt19937 rng(11);
  // 40 MiB is 42281 full payloads and 288 bytes more, so the first image ends in a short frame;
  // the second is rounded down to whole payloads and ends in a full one.
  for (const std::size_t image_size :
       {std::size_t{40} << 20, (std::size_t{40} << 20) / FRAME_PAYLOAD_SIZE * FRAME_PAYLOAD_SIZE}) {
    SCOPED_TRACE(image_size);
    const Bytes image = random_bytes(rng, image_size);
    const Bytes expected = framed(0xFFFF'FFFF, image);
    // The reference is checked against the layout first. Otherwise a mistake shared by frame_tile
    // and frame_tile_into would pass the comparisons below.
    ASSERT_TRUE(is_framing_of(expected, 0xFFFF'FFFF, image));
    for (const std::size_t offset : {0, 1, 8}) {
      SCOPED_TRACE(offset);
      Bytes buffer(expected.size() + offset + 16, 0xCC);
      // The span runs on into the 16 spare bytes at the end of the buffer, so the callee has room
      // to write too much, and the last check would show it.
      auto result = frame_tile_into(0xFFFF'FFFF, image, std::span(buffer).subspan(offset));
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(offset)));
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                              [](std::uint8_t b) { return b == 0xCC; }));
      EXPECT_TRUE(
          std::all_of(buffer.end() - 16, buffer.end(), [](std::uint8_t b) { return b == 0xCC; }));
    }
  }
}

// From 8 MiB of frames on, all frames but the last are streamed and the last,
// short or full, goes the ordinary way. Each image here sits alone in a heap
// block of exactly its size, so that a sanitized build sees any read past its
// end, and the output starts on a 16-byte boundary, as streaming needs.
class FrameIntoStreamed : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameIntoStreamed, ReadsOnlyTheImage) {
  const SizeCase c = GetParam();
  // Guards the table itself: a case whose frame count did not match its image size would not test
  // the boundary it names.
  ASSERT_EQ(framed_size(c.image_size), c.frames * FRAME_SIZE);
  std::mt19937 rng(static_cast<unsigned>(c.image_size));
  const Bytes image = random_bytes(rng, c.image_size);
  const Bytes expected = framed(0x8000'00A5, image);
  constexpr std::size_t GUARD = 64;
  // 16 bytes leave room to shift the start to an aligned address, which takes at most 15, and the
  // rest is the guard.
  Bytes buffer(expected.size() + 16 + GUARD, 0xCC);
  // An address 8 past a 16-byte boundary gives 16 - 8 = 8. The outer remainder turns the 16 of an
  // already aligned address into 0.
  const std::size_t offset = (16 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 16) % 16;
  auto result = frame_tile_into(0x8000'00A5, image,
                                std::span(buffer).subspan(offset, expected.size() + GUARD));
  ASSERT_TRUE(result.has_value()) << render(result.error());
  EXPECT_EQ(*result, expected.size());
  const auto start = buffer.begin() + static_cast<std::ptrdiff_t>(offset);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), start));
  EXPECT_TRUE(std::all_of(start + static_cast<std::ptrdiff_t>(expected.size()), buffer.end(),
                          [](std::uint8_t b) { return b == 0xCC; }));
}

// One frame short of 8 MiB of frames; exactly 8 MiB with a last payload of
// one byte, of a few bytes less than a 16-byte vector, of one vector and
// around it, and full; one frame more.
constexpr std::size_t STREAMED_FRAMES = (std::size_t{8} << 20) / FRAME_SIZE;

// Builds a case from its frame count, so that the fields agree by construction; `frames` must be
// at least 1 and `last_payload` from 1 to 992. With 8192 frames and a last payload of 5 the image
// has 8191 * 992 + 5 = 8125477 bytes.
constexpr SizeCase streamed_case(std::size_t frames, std::size_t last_payload) {
  return {(frames - 1) * FRAME_PAYLOAD_SIZE + last_payload, frames, last_payload};
}

INSTANTIATE_TEST_SUITE_P(
    At8MiB, FrameIntoStreamed,
    testing::Values(streamed_case(STREAMED_FRAMES - 1, FRAME_PAYLOAD_SIZE),
                    streamed_case(STREAMED_FRAMES, 1), streamed_case(STREAMED_FRAMES, 5),
                    streamed_case(STREAMED_FRAMES, 15), streamed_case(STREAMED_FRAMES, 16),
                    streamed_case(STREAMED_FRAMES, 17), streamed_case(STREAMED_FRAMES, 991),
                    streamed_case(STREAMED_FRAMES, FRAME_PAYLOAD_SIZE),
                    streamed_case(STREAMED_FRAMES + 1, 1)),
    [](const auto& info) {
      // Both numbers are needed for a unique name, since most cases here share the same frame
      // count.
      return "frames_" + std::to_string(info.param.frames) + "_last_" +
             std::to_string(info.param.last_payload);
    });

// --- allocations -------------------------------------------------------------

// Every byte of a result is written once, into the one buffer allocated for
// it; framing into the caller's buffer allocates nothing. Images of one frame,
// of several, and of a short last frame past the streaming size.
TEST(FrameTile, AllocatesOneBufferOfTheResultsSize) {
  std::mt19937 rng(5);
  for (const std::size_t size : {std::size_t{1}, 5 * FRAME_PAYLOAD_SIZE + 7,
                                 (std::size_t{8} << 20) / FRAME_SIZE * FRAME_PAYLOAD_SIZE + 3}) {
    SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
    Bytes image = random_bytes(rng, size);
    // A last byte other than zero keeps the unsized unframe_tile from taking the image's end for
    // fill; with a zero there it would return, and allocate, fewer than `size` bytes.
    image.back() = 0x42;
    const std::size_t framed_bytes = framed_size(size);
    // Allocated before any count starts, so it does not show up in the numbers below.
    Bytes into(framed_bytes);
    {
      // Constructing a count resets the thread's counter, and its destruction stops the counting.
      // The blocks keep the counts from overlapping: a second one started inside the first would
      // wipe its numbers.
      const AllocationCount count;
      auto written = frame_tile_into(3, image, into);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(count.allocations(), 0u);
    }
    {
      const AllocationCount count;
      auto frames = frame_tile(3, image);
      ASSERT_TRUE(frames.has_value());
      // One allocation of exactly the framed size rules out both a buffer that grows and a
      // temporary copy.
      EXPECT_EQ(count.allocations(), 1u);
      EXPECT_EQ(count.bytes(), framed_bytes);
    }
    for (const bool sized : {false, true}) {
      SCOPED_TRACE(sized ? "sized" : "unsized");
      // Created after the trace, so that whatever the trace message allocates is not counted.
      const AllocationCount count;
      // The unsized form must also allocate just `size` bytes, so it has to find where the image
      // ends before it makes the result.
      auto back = sized ? unframe_tile(3, into, size) : unframe_tile(3, into);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(count.allocations(), 1u);
      EXPECT_EQ(count.bytes(), size);
    }
  }
}

// --- unframe_tile: errors ----------------------------------------------------

// A valid run of three frames for tile 17 (an image of 1994 bytes), changed
// by each case.
constexpr std::uint32_t K_TILE = 17;
// The last frame holds 10 image bytes, so its fill starts at 2048 + 16 + 10; the table's offsets
// depend on this size.
constexpr std::size_t K_IMAGE_SIZE = 2 * FRAME_PAYLOAD_SIZE + 10;

// Which forms of unframe_tile a case is put to.
enum class Form { Both, Unsized, Sized };

// One way to damage the frames and the complete message expected for it. Rows that leave out the
// last two fields run against both forms with the true image length, and both must then give the
// same text.
struct UnframeCase {
  const char* name;
  std::function<void(Bytes&)> change;
  std::string text;
  Form form = Form::Both;
  std::size_t image_size = K_IMAGE_SIZE;  // given to the sized form
};

std::ostream& operator<<(std::ostream& os, const UnframeCase& c) {
  switch (c.form) {
    case Form::Both: return os << "both forms";
    case Form::Unsized: return os << "unsized form";
    case Form::Sized: return os << "sized form, " << c.image_size << " bytes";
  }
  // Reached only for a value that is none of the enumerators; it keeps each path returning the
  // stream.
  return os << "form " << static_cast<int>(c.form);
}

class UnframeErrors : public testing::TestWithParam<UnframeCase> {};

TEST_P(UnframeErrors, NameTheFirstOffendingFrame) {
  const UnframeCase& c = GetParam();
  std::mt19937 rng(3);
  Bytes image = random_bytes(rng, K_IMAGE_SIZE);
  image.back() = 0x42;
  Bytes frames = framed(K_TILE, image);
  // Applied to freshly built frames in each test, so no case sees another's damage.
  c.change(frames);
  if (c.form != Form::Sized) {
    auto result = unframe_tile(K_TILE, frames);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(invalid_text(result.error()), c.text);
  }
  if (c.form != Form::Unsized) {
    auto sized = unframe_tile(K_TILE, frames, c.image_size);
    ASSERT_FALSE(sized.has_value());
    EXPECT_EQ(invalid_text(sized.error()), c.text);
  }
}

void set_byte(Bytes& bytes, std::size_t offset, std::uint8_t value) { bytes.at(offset) = value; }

// Offsets in messages are relative to the frame: byte 3071 is 1023 of frame 2. Byte 14 is the
// third of the reserved word at 12, hence 0x00010000. A dropped last frame is put to the unsized
// form only, as two frames also contradict the given length. Nonzero fill needs the sized form,
// since without a length it reads as image data. The lengths 1984 and 2977 lie just outside what
// three frames hold, 1985 to 2976 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, UnframeErrors,
    testing::Values(
        UnframeCase{"empty", [](Bytes& b) { b.clear(); },
                    "cannot unframe an empty buffer: it holds no frame"},
        UnframeCase{"last_frame_cut", [](Bytes& b) { b.pop_back(); },
                    "frame 2 (offset 2048): cut short, 1023 of 1024 bytes"},
        UnframeCase{"bytes_after_the_frames", [](Bytes& b) { b.resize(b.size() + 5); },
                    "frame 3 (offset 3072): cut short, 5 of 1024 bytes"},
        UnframeCase{"sequence_skips", [](Bytes& b) { write_le32(b, 1024, 2); },
                    "frame 1 (offset 1024): sequence number is 2, expected 1"},
        UnframeCase{
            "frames_swapped",
            [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 1024, b.begin() + 1024); },
            "frame 0 (offset 0): sequence number is 1, expected 0"},
        UnframeCase{"another_tile", [](Bytes& b) { write_le32(b, 2048 + 4, 18); },
                    "frame 2 (offset 2048): physical tile is 18, expected 17"},
        UnframeCase{"final_flag_missing", [](Bytes& b) { write_le32(b, 2048 + 8, 0); },
                    "frame 2 (offset 2048): final flag missing on the last frame"},
        UnframeCase{"last_frame_dropped", [](Bytes& b) { b.resize(2048); },
                    "frame 1 (offset 1024): final flag missing on the last frame", Form::Unsized},
        UnframeCase{"final_flag_early", [](Bytes& b) { write_le32(b, 8, FRAME_FLAG_FINAL); },
                    "frame 0 (offset 0): final flag set before the last frame (3 frames)"},
        UnframeCase{"other_flag_bit", [](Bytes& b) { write_le32(b, 1024 + 8, 1); },
                    "frame 1 (offset 1024): flags 0x00000001 have bits other than the final flag"},
        UnframeCase{"other_flag_bit_with_final",
                    [](Bytes& b) { write_le32(b, 2048 + 8, FRAME_FLAG_FINAL | 0x8000'0000); },
                    "frame 2 (offset 2048): flags 0x88000000 have bits other than the final flag"},
        UnframeCase{"reserved_not_zero", [](Bytes& b) { set_byte(b, 1024 + 14, 1); },
                    "frame 1 (offset 1024): reserved word is 0x00010000, expected 0"},
        UnframeCase{"reserved_one", [](Bytes& b) { write_le32(b, 2048 + 12, 1); },
                    "frame 2 (offset 2048): reserved word is 0x00000001, expected 0"},
        UnframeCase{"trailer_byte_cleared", [](Bytes& b) { set_byte(b, 1015, 0); },
                    "frame 0 (offset 0): trailer byte at offset 1015 is 0x00, expected 0xff"},
        UnframeCase{"last_trailer_byte", [](Bytes& b) { set_byte(b, 3071, 0xFE); },
                    "frame 2 (offset 2048): trailer byte at offset 1023 is 0xfe, expected 0xff"},
        UnframeCase{"first_of_two_faults",
                    [](Bytes& b) {
                      // The later frame's header is damaged as well as the earlier frame's
                      // trailer. Expecting the trailer error shows that a frame is checked through
                      // to its end before the next one is looked at.
                      write_le32(b, 2048 + 4, 18);
                      set_byte(b, 1024 + 1008, 0);
                    },
                    "frame 1 (offset 1024): trailer byte at offset 1008 is 0x00, expected 0xff"},
        UnframeCase{"fill_not_zero", [](Bytes& b) { set_byte(b, 2048 + 16 + 10, 0x5A); },
                    "frame 2 (offset 2048): fill byte at offset 26 is 0x5a, expected 0",
                    Form::Sized},
        UnframeCase{"length_of_no_image", [](Bytes&) {}, "cannot unframe an empty tile image",
                    Form::Sized, 0},
        UnframeCase{"length_of_fewer_frames", [](Bytes&) {},
                    "3 frames cannot hold an image of 1984 bytes, which takes 2", Form::Sized,
                    1984},
        UnframeCase{"length_of_more_frames", [](Bytes&) {},
                    "3 frames cannot hold an image of 2977 bytes, which takes 4", Form::Sized,
                    2977}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnframeTile, ErrorRendersAsInvalid) {
  // 1000 zero bytes would also lack the final flag; the message shows that the length is checked
  // before the header.
  auto result = unframe_tile(K_TILE, Bytes(1000));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(render(result.error()),
            R"(Invalid("frame 0 (offset 0): cut short, 1000 of 1024 bytes"))");
}

// --- round trips -------------------------------------------------------------

// The format has no length field, so an image ending in zero bytes frames like
// its shorter forms; only the form given the length restores it.
TEST(UnframeTile, ImagesEndingInZeroNeedTheirLength) {
  EXPECT_EQ(framed(5, Bytes{0}), framed(5, Bytes{0, 0}));
  // Each pair is an image and what the unsized form makes of it. Trailing zeros are dropped only
  // within the last frame, and at least one byte of it is kept: 992 zeros shrink to one byte, but
  // 1500 zeros only to 993, because a second frame has to hold something.
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {Bytes{0}, Bytes{0}},      {Bytes{0, 0, 0}, Bytes{0}},     {Bytes{7, 0, 0}, Bytes{7}},
      {Bytes(992, 0), Bytes{0}}, {Bytes(993, 0), Bytes(993, 0)}, {Bytes(1500, 0), Bytes(993, 0)},
  };
  for (const auto& [image, shortest] : cases) {
    SCOPED_TRACE(image.size());
    const Bytes frames = framed(5, image);
    auto unsized = unframe_tile(5, frames);
    ASSERT_TRUE(unsized.has_value()) << render(unsized.error());
    EXPECT_EQ(*unsized, shortest);
    auto sized = unframe_tile(5, frames, image.size());
    ASSERT_TRUE(sized.has_value()) << render(sized.error());
    EXPECT_EQ(*sized, image);
  }
}

class RoundTrip : public testing::Test {
 protected:
  // Frames `image` both ways, checks the bytes, and reads them back.
  void check(std::uint32_t tile, Bytes image) {
    SCOPED_TRACE("image of " + std::to_string(image.size()) + " bytes, tile " +
                 std::to_string(tile));
    const Bytes frames = framed(tile, image);
    ASSERT_TRUE(is_framing_of(frames, tile, image));
    // One byte more than needed, so the returned count must come from the frames and not from the
    // output's size.
    Bytes into(frames.size() + 1, 0xCC);
    auto written = frame_tile_into(tile, image, into);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(*written, frames.size());
    ASSERT_TRUE(std::equal(frames.begin(), frames.end(), into.begin()));

    auto sized = unframe_tile(tile, frames, image.size());
    ASSERT_TRUE(sized.has_value()) << render(sized.error());
    ASSERT_EQ(*sized, image);
    // Whatever the image ends in, the unsized result frames to the same bytes.
    auto unsized = unframe_tile(tile, frames);
    ASSERT_TRUE(unsized.has_value()) << render(unsized.error());
    ASSERT_EQ(framed(tile, *unsized), frames);
    // Makes the last byte nonzero, after which the unsized form has to return the image exactly.
    // This changes the local copy taken by value, and it needs a nonempty image.
    image.back() |= 1;
    ASSERT_EQ(unframe_tile(tile, framed(tile, image)).value(), image);
  }

  // GoogleTest builds a new fixture for each test, so each starts from this same seed whatever ran
  // before it; within a test the generator moves on from call to call.
  std::mt19937 rng{20261218};
};

TEST_F(RoundTrip, EverySizeUpToTwoThousandOneHundred) {
  std::uniform_int_distribution<std::uint32_t> tiles;
  // The range runs from one to three frames and crosses both boundaries, 992 to 993 and 1984 to
  // 1985, with each fill length in between.
  for (std::size_t size = 1; size <= 2100; ++size) {
    check(tiles(rng), random_bytes(rng, size));
    // An ASSERT inside check() leaves only check(), so the loop has to look for the failure
    // itself; otherwise one fault could be reported for each remaining size.
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST_F(RoundTrip, LargeImages) {
  // In turn: 1000 full payloads; 1 MiB, which leaves 32 bytes in its last frame; the same with 39
  // bytes; and an image whose frames are well past the 8 MiB where streaming begins.
  for (const std::size_t size : {std::size_t{992} * 1000, std::size_t{1} << 20,
                                 (std::size_t{1} << 20) + 7, (std::size_t{33} << 20) + 123}) {
    check(0x8000'0000, random_bytes(rng, size));
  }
}

}  // namespace
