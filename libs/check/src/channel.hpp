// Frames between the runner's own processes, on a pipe or a socket: a
// type byte, a 32-bit length and the payload (a wire record).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wire.hpp"

namespace qor::check::detail {

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
};

// The frame as bytes, to write in one piece.
[[nodiscard]] std::string frame_bytes(std::uint8_t type, std::string_view payload);

// `record` as a frame of `type`, one of a frame enumeration.
template <class Type, class Record>
requires std::is_enum_v<Type>
[[nodiscard]] std::string record_frame(Type type, const Record& record) {
  return frame_bytes(std::to_underlying(type), wire::encode(record));
}

// The record a frame of `type` holds; nothing for a frame of another type
// or one that does not hold exactly one such record.
template <class Record, class Type>
requires std::is_enum_v<Type>
[[nodiscard]] std::optional<Record> frame_record(const Frame& frame, Type type) {
  if (frame.type != std::to_underlying(type)) return std::nullopt;
  return wire::decode<Record>(frame.payload);
}

// Writes all of `bytes` to `fd`, waiting while a non-blocking descriptor is
// full: 0 once they are written, else why not (an errno value; EIO for a
// descriptor that took nothing). A socket never raises SIGPIPE.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

// write_all() that only says whether every byte was written.
[[nodiscard]] inline bool send_all(int fd, std::string_view bytes) noexcept {
  return write_all(fd, bytes) == 0;
}

// One frame on a Unix socket with descriptor `fd` beside it (none when -1),
// in one message, and its reading: a frame of exactly `size` bytes and the
// descriptor, if one came (the caller owns it).
[[nodiscard]] bool send_with_descriptor(int socket, std::string_view frame, int fd) noexcept;
struct FrameAndDescriptor {
  Frame frame;
  int fd = -1;
};
[[nodiscard]] std::optional<FrameAndDescriptor> receive_with_descriptor(int socket,
                                                                        std::size_t size);

// "Resource temporarily unavailable": what errno value `error` means; and
// "fork: Resource temporarily unavailable", with the call that failed.
[[nodiscard]] std::string errno_text(int error);
[[nodiscard]] std::string errno_text(std::string_view what, int error);

// The writing end of a pipe that a worker process holds while checks run
// beside it: a check may close the descriptor, or put a file of its own in
// its place. get() checks it against the pipe it was made as before each
// write and, when it is not that pipe any more, opens the pipe again
// through the reading process's /proc entry, so that a record never lands
// in a check's file nor is lost. Safe in a signal handler.
class Lifeline {
 public:
  Lifeline() = default;
  // `fd` writes to the pipe that process `reader` reads as its `reader_fd`.
  Lifeline(int fd, pid_t reader, int reader_fd) noexcept;
  // The descriptor to write to now; -1 when the pipe cannot be had.
  [[nodiscard]] int get() noexcept;

 private:
  [[nodiscard]] bool is_the_pipe(int fd) const noexcept;
  int fd_ = -1;
  pid_t reader_ = 0;
  int reader_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Collects bytes read from a descriptor and cuts them into frames.
class FrameReader {
 public:
  // `most`: the largest payload a frame may have; a longer one ends the
  // stream, as its writer cannot be what it claims to be.
  explicit FrameReader(int fd, std::size_t most = SIZE_MAX) : fd_(fd), most_(most) {}
  // Blocks until a whole frame has come; empty at the end of the stream or
  // on an error.
  [[nodiscard]] std::optional<Frame> next();
  enum class Read : std::uint8_t { Data, Nothing, Closed };
  // Reads once what the descriptor has: Nothing when a non-blocking one has
  // nothing now (or the read was interrupted), Closed at the end of the
  // stream or on an error.
  Read fill();
  // A whole frame among the bytes read so far.
  [[nodiscard]] std::optional<Frame> take();
  // A frame longer than allowed came: nothing more is read.
  [[nodiscard]] bool overlong() const { return overlong_; }

 private:
  int fd_;
  std::size_t most_;
  bool overlong_ = false;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace qor::check::detail
