// libqor-interrupt: preloaded into a program (LD_PRELOAD), it makes the
// program's blocking system calls fail with EINTR as a signal would, and its
// large writes short, as the kernel may make them, so that a test sees
// whether the program retries each as it must.
//
// On each thread, every other call of each of these fails with EINTR before
// it does anything: read, write and send on a blocking pipe or socket, poll that may
// wait, and waitpid and waitid without WNOHANG. The calls in between are
// made, and a write or send of more than one byte on a blocking socket, or
// of more than PIPE_BUF bytes on a blocking pipe, is cut to half its length
// (a smaller write on a pipe is atomic, and stays whole). Non-blocking
// descriptors, files and terminals are left alone: a call on them is never
// interrupted. The C library's own calls (stdio's writes) do not pass
// through here.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>

namespace {

enum Call : std::size_t { Read, Write, Send, Poll, Waitpid, Waitid, CALLS };

// Whether the calling thread's last call of each was interrupted: each call
// on its own, so that a loop of two calls makes progress with both.
thread_local std::array<bool, CALLS> interrupted{};

// True, with errno EINTR, when this call of `call` is to fail.
bool interrupt(Call call) noexcept {
  bool& last = interrupted[call];
  last = !last;
  if (last) errno = EINTR;
  return last;
}

enum class Kind { Other, Pipe, Socket };

Kind blocking_kind(int fd) noexcept {
  const int saved = errno;
  struct stat st {};
  Kind kind = Kind::Other;
  if (::fstat(fd, &st) == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
      if (S_ISFIFO(st.st_mode)) kind = Kind::Pipe;
      if (S_ISSOCK(st.st_mode)) kind = Kind::Socket;
    }
  }
  errno = saved;
  return kind;
}

// How much of `count` bytes a write on `kind` passes on.
std::size_t cut(Kind kind, std::size_t count) noexcept {
  const bool whole = kind == Kind::Pipe ? count <= PIPE_BUF : count <= 1;
  return whole ? count : count / 2;
}

template <class F>
F next(const char* name) noexcept {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, std::size_t count) {
  static const auto REAL = next<ssize_t (*)(int, void*, std::size_t)>("read");
  if (blocking_kind(fd) != Kind::Other && interrupt(Read)) return -1;
  return REAL(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, std::size_t count) {
  static const auto REAL = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  const Kind kind = blocking_kind(fd);
  if (kind == Kind::Other) return REAL(fd, buffer, count);
  if (interrupt(Write)) return -1;
  return REAL(fd, buffer, cut(kind, count));
}

ssize_t send(int fd, const void* buffer, std::size_t count, int flags) {
  static const auto REAL = next<ssize_t (*)(int, const void*, std::size_t, int)>("send");
  const Kind kind = blocking_kind(fd);
  if (kind == Kind::Other) return REAL(fd, buffer, count, flags);
  if (interrupt(Send)) return -1;
  return REAL(fd, buffer, cut(kind, count), flags);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto REAL = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (timeout != 0 && interrupt(Poll)) return -1;
  return REAL(fds, count, timeout);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static const auto REAL = next<pid_t (*)(pid_t, int*, int)>("waitpid");
  if ((options & WNOHANG) == 0 && interrupt(Waitpid)) return -1;
  return REAL(pid, status, options);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  static const auto REAL = next<int (*)(idtype_t, id_t, siginfo_t*, int)>("waitid");
  if ((options & WNOHANG) == 0 && interrupt(Waitid)) return -1;
  return REAL(type, id, info, options);
}

}  // extern "C"
