/*
 * Packs messages into frames and moves them between processes over pipes and sockets. A frame is a
 * type byte, a 32-bit payload length and the payload; frame_bytes builds it, and write_all or
 * send_with_descriptor puts it on the wire. On the other end FrameReader cuts frames out of a byte
 * stream of unknown chunking, while receive_with_descriptor takes one frame of a size known
 * beforehand, with a descriptor possibly attached. Lifeline keeps a pipe's write end usable by
 * opening it again through /proc when its descriptor no longer refers to that pipe.
 */
#include "channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "fd.hpp"

namespace qor::check::detail {
namespace {
constexpr std::size_t HEADER_SIZE = 1 + sizeof(std::uint32_t);
}  // namespace

std::string frame_bytes(std::uint8_t type, std::string_view payload) {
  std::string bytes;
  bytes.reserve(HEADER_SIZE + payload.size());
  bytes += static_cast<char>(type);
  // Copied in the host's byte order, so both ends must run on the same kind of machine; the
  // payload must fit 32 bits.
  const auto length = static_cast<std::uint32_t>(payload.size());
  bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
  bytes += payload;
  return bytes;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string errno_text(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += errno_text(error);
  return text;
}

// Returns 0 once everything is written, else the errno value that stopped it. It allocates
// nothing, which Capture::write_to relies on.
int write_all(int fd, std::string_view bytes) noexcept {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t wrote = -1;
    if (socket) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE. The first
      // ENOTSOCK switches this call to plain write for good; other errors keep the socket path and
      // are sorted out below.
      wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      socket = wrote >= 0 || errno != ENOTSOCK;
    }
    if (!socket) wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote == 0) {
      // Only an empty write may take nothing; anything else is a device
      // that stopped taking data.
      return EIO;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor (a terminal or pipe shared with a parent
      // that set O_NONBLOCK): wait until it takes more.
      pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&wait, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// With a negative `fd` the frame goes alone. A partial send counts as failure, since the rest is
// not sent.
bool send_with_descriptor(int socket, std::string_view frame, int fd) noexcept {
  msghdr message{};
  iovec part{.iov_base = const_cast<char*>(frame.data()), .iov_len = frame.size()};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(frame.size())) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// `size` is the whole frame, header included.
std::optional<FrameAndDescriptor> receive_with_descriptor(int socket, std::size_t size) {
  std::string bytes(size, '\0');
  msghdr message{};
  iovec part{.iov_base = bytes.data(), .iov_len = bytes.size()};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = 0;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  FrameAndDescriptor read;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&read.fd, CMSG_DATA(header), sizeof read.fd);
  }
  std::uint32_t length = 0;
  if (got == static_cast<ssize_t>(size) && size >= HEADER_SIZE) {
    std::memcpy(&length, bytes.data() + 1, sizeof length);
  }
  // The length inside must match too: a `size` of 9 needs a payload length of 4. A descriptor that
  // came with a rejected frame is closed here, as nobody else would learn of it.
  if (got != static_cast<ssize_t>(size) || size < HEADER_SIZE || length != size - HEADER_SIZE) {
    close_if_open(read.fd);
    return std::nullopt;
  }
  read.frame.type = static_cast<std::uint8_t>(bytes[0]);
  read.frame.payload = bytes.substr(HEADER_SIZE);
  return read;
}

Lifeline::Lifeline(int fd, pid_t reader, int reader_fd) noexcept
    : fd_(fd), reader_(reader), reader_fd_(reader_fd) {
  struct stat made {};
  if (::fstat(fd, &made) == 0) {
    device_ = made.st_dev;
    inode_ = made.st_ino;
  }
}

// A descriptor number can be closed and reused for another file, so the pipe is known by its
// device and inode.
bool Lifeline::is_the_pipe(int fd) const noexcept {
  struct stat now {};
  return fd >= 0 && ::fstat(fd, &now) == 0 && S_ISFIFO(now.st_mode) && now.st_dev == device_ &&
         now.st_ino == inode_;
}

int Lifeline::get() noexcept {
  if (is_the_pipe(fd_)) return fd_;
  // "/proc/<reader>/fd/<reader_fd>", opened for writing, is the same pipe.
  std::array<char, 64> path{};
  constexpr std::string_view PROC = "/proc/";
  constexpr std::string_view FD_DIR = "/fd/";
  char* at = std::copy(PROC.begin(), PROC.end(), path.data());
  at = std::to_chars(at, path.data() + 30, reader_).ptr;
  at = std::copy(FD_DIR.begin(), FD_DIR.end(), at);
  *std::to_chars(at, path.data() + path.size() - 1, reader_fd_).ptr = '\0';
  const int fd = ::open(path.data(), O_WRONLY | O_CLOEXEC);
  // The reader's pid or descriptor may also have been reused, so what was opened is checked as
  // well.
  if (!is_the_pipe(fd)) {
    close_if_open(fd);
    return -1;
  }
  // The old number is not closed: it is either closed already or belongs to some other file now.
  fd_ = fd;
  return fd_;
}

FrameReader::Read FrameReader::fill() {
  if (overlong_) return Read::Closed;
  std::array<char, 65536> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
  const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
  if (got > 0) {
    // take() leaves no frame wholly read in the buffer.
    buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    return Read::Data;
  }
  // End of file (0) and lasting errors both read as Closed.
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Read::Nothing
                                                                                : Read::Closed;
}

std::optional<Frame> FrameReader::take() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < HEADER_SIZE) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, rest.data() + 1, sizeof length);
  // Without a believable length the next frame's start is unknown, so the reader drops its buffer
  // and stays closed.
  if (length > most_) {
    overlong_ = true;
    buffer_.clear();
    start_ = 0;
    return std::nullopt;
  }
  if (rest.size() - HEADER_SIZE < length) return std::nullopt;
  Frame frame{static_cast<std::uint8_t>(rest[0]), std::string(rest.substr(HEADER_SIZE, length))};
  start_ += HEADER_SIZE + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (std::size_t{1} << 20) && start_ * 2 > buffer_.size()) {
    // Erasing only past 1 MiB, and when over half is consumed, keeps the bytes moved below the
    // bytes already taken.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return frame;
}

// Nothing leads straight to another read, so this suits a blocking descriptor. A frame cut short
// by the close is not returned.
std::optional<Frame> FrameReader::next() {
  for (;;) {
    if (auto frame = take()) return frame;
    if (fill() == Read::Closed) return std::nullopt;
  }
}

}  // namespace qor::check::detail
