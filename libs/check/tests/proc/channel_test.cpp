// Framing and pipes between the runner's processes, on their own: frames
// read back whole however the bytes come, the end of a stream told apart
// from nothing yet, writes that finish once, and a pipe that is found again
// when its descriptor was closed or taken over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel.hpp"

namespace {

using qor::check::detail::Frame;
using qor::check::detail::frame_bytes;
using qor::check::detail::FrameReader;
using qor::check::detail::Lifeline;
using qor::check::detail::send_all;

struct Pipe {
  std::array<int, 2> ends{-1, -1};
  Pipe() {
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    for (const int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] int read_end() const { return ends[0]; }
  [[nodiscard]] int write_end() const { return ends[1]; }
  void close_write() {
    ::close(ends[1]);
    ends[1] = -1;
  }
};

// What the reading end holds now, without waiting.
std::string drain(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string got;
  std::array<char, 4096> buffer{};
  for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    got.append(buffer.data(), static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return got;
}

std::string temporary_file(const std::vector<std::string>& pieces) {
  std::string path = "/tmp/qor-frames-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  for (const std::string& piece : pieces) {
    if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
      throw std::runtime_error("write failed");
  }
  ::close(fd);
  return path;
}

// Frames of every size, from none to past a mebibyte, read back whole and
// in order, however the bytes come: in the reader's chunks from a file,
// and one byte at a time.
TEST(Frames, ReadBackWholeAndInOrderHoweverTheBytesCome) {
  std::vector<Frame> sent;
  std::uint8_t type = 1;
  for (const std::size_t size : {0UL, 1UL, 700000UL, 700000UL, 700000UL, 5UL, 1500000UL, 3UL})
    sent.push_back({type++, std::string(size, static_cast<char>('a' + size % 26))});
  sent[2].payload[0] = 'A';  // frames of a size differ
  sent[3].payload[0] = 'B';
  sent[4].payload[0] = 'C';
  std::vector<std::string> bytes;
  bytes.reserve(sent.size());
  for (const Frame& frame : sent)
    bytes.push_back(frame_bytes(frame.type, frame.payload));

  const std::string path = temporary_file(bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FrameReader reader(fd);
  std::vector<Frame> got;
  while (auto frame = reader.next())
    got.push_back(std::move(*frame));
  ::close(fd);
  std::remove(path.c_str());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].type, sent[i].type) << i;
    EXPECT_EQ(got[i].payload == sent[i].payload, true) << "frame " << i << " differs";
  }

  // One byte at a time, on a pipe: no frame before its last byte.
  Pipe pipe;
  FrameReader bytewise(pipe.read_end());
  const std::string small = frame_bytes(7, "payload") + frame_bytes(8, "");
  const std::size_t first_end = frame_bytes(7, "payload").size();
  std::vector<Frame> frames;
  for (std::size_t k = 0; k < small.size(); ++k) {
    ASSERT_EQ(::write(pipe.write_end(), &small[k], 1), 1);
    ASSERT_EQ(bytewise.fill(), FrameReader::Read::Data);
    while (auto frame = bytewise.take())
      frames.push_back(std::move(*frame));
    const std::size_t whole = (k + 1 >= first_end ? 1 : 0) + (k + 1 == small.size() ? 1 : 0);
    EXPECT_EQ(frames.size(), whole) << "after byte " << k;
  }
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].type, 7);
  EXPECT_EQ(frames[0].payload, "payload");
  EXPECT_EQ(frames[1].type, 8);
  EXPECT_EQ(frames[1].payload, "");
}

// Nothing yet on a non-blocking pipe is not its end; its end is, and the
// frame cut off by it is not read.
TEST(Frames, NothingYetIsToldApartFromTheEnd) {
  Pipe pipe;
  ::fcntl(pipe.read_end(), F_SETFL, O_NONBLOCK);
  FrameReader reader(pipe.read_end());
  EXPECT_EQ(reader.fill(), FrameReader::Read::Nothing);
  const std::string cut = frame_bytes(3, "abcdef").substr(0, 8);
  ASSERT_EQ(::write(pipe.write_end(), cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  EXPECT_EQ(reader.fill(), FrameReader::Read::Data);
  EXPECT_FALSE(reader.take());
  pipe.close_write();
  EXPECT_EQ(reader.fill(), FrameReader::Read::Closed);
  EXPECT_FALSE(reader.take());
  EXPECT_FALSE(reader.next());
}

// Every byte once, on a socket and on a pipe, whatever errno held before;
// false when the other end is gone, without a SIGPIPE.
TEST(SendAll, WritesEveryByteOnceOnASocketOrAPipe) {
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  errno = ENOTSOCK;
  EXPECT_TRUE(send_all(pair[0], "on a socket"));
  EXPECT_EQ(drain(pair[1]), "on a socket");
  Pipe pipe;
  errno = EINTR;
  EXPECT_TRUE(send_all(pipe.write_end(), "on a pipe"));
  EXPECT_TRUE(send_all(pipe.write_end(), ""));
  EXPECT_EQ(drain(pipe.read_end()), "on a pipe");
  ::close(pair[1]);
  EXPECT_FALSE(send_all(pair[0], "to nobody"));
  ::close(pair[0]);
}

// The lifeline writes to its pipe: as made, after its descriptor was
// closed, and after a file took its number, through the reader's /proc
// entry; it gives -1 once the reader's descriptor is no longer that pipe.
TEST(Lifeline, FindsItsPipeAgainOrSaysItCannot) {
  Pipe pipe;
  Lifeline line(pipe.write_end(), ::getpid(), pipe.read_end());
  EXPECT_EQ(line.get(), pipe.write_end()) << "untouched, the descriptor as made";

  // Another file in its place: written to the pipe, not the file.
  std::string path = "/tmp/qor-lifeline-XXXXXX";
  const int file = ::mkstemp(path.data());
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, pipe.write_end()), pipe.write_end());
  const int again = line.get();
  ASSERT_GE(again, 0);
  EXPECT_NE(again, pipe.write_end());
  ASSERT_EQ(::write(again, "x", 1), 1);
  EXPECT_EQ(drain(pipe.read_end()), "x");
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the file got the runner's bytes";
  EXPECT_EQ(line.get(), again) << "found once, kept";

  // Closed: opened again.
  ::close(again);
  const int reopened = line.get();
  ASSERT_GE(reopened, 0);
  ASSERT_EQ(::write(reopened, "y", 1), 1);
  EXPECT_EQ(drain(pipe.read_end()), "y");
  ::close(reopened);

  // The reader's number now names the file: nothing to write to.
  ::dup2(file, pipe.read_end());
  EXPECT_EQ(line.get(), -1);
  ::close(file);
  std::remove(path.c_str());
}

}  // namespace
