// qor-refuse: runs a command under a seccomp filter that refuses the
// system calls named, so that a test sees what a program does on a machine
// that says no.
//
//   qor-refuse [REFUSAL...] -- COMMAND [ARG...]
//
//   pidfd         pidfd_open, pidfd_send_signal and pidfd_getfd fail with
//                 ENOSYS, as on a kernel older than 5.3;
//   fork          no process can be created: fork, vfork and clone without
//                 CLONE_THREAD fail with EAGAIN, as at a process limit;
//                 threads still start;
//   fork-after=K  the command's own process may create K processes, and no
//                 more (those fail as under fork); the processes it creates
//                 are not limited;
//   threads       no thread can be started: clone with CLONE_THREAD fails
//                 with EAGAIN; processes are still created.
//
// clone3 fails with ENOSYS whenever processes or threads are refused, so
// that the C library falls back to clone, whose flags the filter can read
// (clone3's are behind a pointer). With no REFUSAL the filter allows every
// call of this architecture: a control for the tests. The filter is
// inherited by every process the command starts and cannot be lifted.
// fork-after counts in a helper process outside the command's family,
// which the kernel asks about each process creation; it ends when the last
// process under the filter has.
//
// Exit status: the command's; 125 when the usage is wrong or the filter
// cannot be set; 126 or 127 when the command cannot be run.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int USAGE_STATUS = 125;

struct Refusals {
  bool pidfd = false;
  bool fork = false;
  std::optional<unsigned> fork_after;
  bool threads = false;
};

int usage(std::string_view why) {
  std::cerr << "qor-refuse: " << why
            << "\nusage: qor-refuse [pidfd] [fork | fork-after=K] [threads] -- COMMAND [ARG...]\n";
  return USAGE_STATUS;
}

int failure(std::string_view what) {
  std::cerr << "qor-refuse: " << what << ": " << std::strerror(errno) << '\n';
  return USAGE_STATUS;
}

#if defined(__x86_64__)

constexpr std::uint32_t X32_BIT = 0x40000000U;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
  return BPF_JUMP(code, k, yes, no);
}
sock_filter load(std::size_t offset) {
  return statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
}
sock_filter fail_with(int error) {
  return statement(BPF_RET | BPF_K,
                   SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

// Adds "system call `nr` ends in `action`".
void refuse(std::vector<sock_filter>& program, long nr, sock_filter action) {
  program.push_back(load(offsetof(seccomp_data, nr)));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
  program.push_back(action);
}

// Adds "clone ends in `action` when CLONE_THREAD is (`with`) or is not set
// in its flags". The flags are clone's first argument; CLONE_THREAD is in
// its low word, which comes first on this little-endian machine.
void refuse_clone(std::vector<sock_filter>& program, bool with, sock_filter action) {
  program.push_back(load(offsetof(seccomp_data, nr)));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
  program.push_back(load(offsetof(seccomp_data, args)));
  program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, with ? 0 : 1, with ? 1 : 0));
  program.push_back(action);
}

std::vector<sock_filter> filter(const Refusals& refusals) {
  std::vector<sock_filter> program;
  // Another architecture's numbers mean other calls: such a call ends the
  // process rather than slip through.
  program.push_back(load(offsetof(seccomp_data, arch)));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  // The x32 numbering shares the architecture: refused whole.
  program.push_back(load(offsetof(seccomp_data, nr)));
  program.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, X32_BIT, 0, 1));
  program.push_back(fail_with(ENOSYS));
  if (refusals.pidfd) {
    refuse(program, SYS_pidfd_open, fail_with(ENOSYS));
    refuse(program, SYS_pidfd_send_signal, fail_with(ENOSYS));
    refuse(program, SYS_pidfd_getfd, fail_with(ENOSYS));
  }
  const bool processes = refusals.fork || refusals.fork_after;
  if (processes || refusals.threads) refuse(program, SYS_clone3, fail_with(ENOSYS));
  if (processes) {
    const sock_filter action =
        refusals.fork ? fail_with(EAGAIN) : statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    refuse(program, SYS_fork, action);
    refuse(program, SYS_vfork, action);
    refuse_clone(program, false, action);
  }
  if (refusals.threads) refuse_clone(program, true, fail_with(EAGAIN));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Returns the filter's listener when `listen`, else 0; -1 on failure.
int install(const Refusals& refusals, bool listen) {
  std::vector<sock_filter> program = filter(refusals);
  const sock_fprog prog{.len = static_cast<unsigned short>(program.size()),
                        .filter = program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    failure("prctl(PR_SET_NO_NEW_PRIVS)");
    return -1;
  }
  const long flags = listen ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  if (result < 0) {
    failure("seccomp");
    return -1;
  }
  return static_cast<int>(result);
}

// ---- fork-after: the helper that answers the kernel ----

bool send_fd(int socket, int fd) {
  char byte = 0;
  iovec data{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

int receive_fd(int socket) {
  char byte = 0;
  iovec data{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// Answers every process creation under the filter: `command`'s own get
// `allowed` of them, then EAGAIN; every other process gets all it asks.
[[noreturn]] void answer(int listener, pid_t command, unsigned allowed) {
  for (;;) {
    pollfd watch{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&watch, 1, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if ((watch.revents & POLLIN) == 0) ::_exit(0);  // nothing is left under the filter
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      ::_exit(1);
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    if (static_cast<pid_t>(request.pid) != command || allowed > 0) {
      if (static_cast<pid_t>(request.pid) == command) --allowed;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response.error = -EAGAIN;
    }
    // ENOENT: the asker is gone already.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

// Starts the helper outside this process's family (it must not count as
// this process's child, nor live under the filter), then installs the
// filter and hands the helper its listener.
bool install_counted(const Refusals& refusals) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    failure("socketpair");
    return false;
  }
  const pid_t command = ::getpid();
  const pid_t middle = ::fork();
  if (middle < 0) {
    failure("fork");
    return false;
  }
  if (middle == 0) {
    if (::fork() != 0) ::_exit(0);
    ::close(ends[0]);
    if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
      // Holding the command's output would keep its readers waiting.
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
    const int listener = receive_fd(ends[1]);
    if (listener < 0) ::_exit(1);
    const char ready = 1;
    if (::write(ends[1], &ready, 1) != 1) ::_exit(1);
    ::close(ends[1]);
    answer(listener, command, *refusals.fork_after);
  }
  ::close(ends[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  const int listener = install(refusals, true);
  if (listener < 0) return false;
  char ready = 0;
  const bool handed = send_fd(ends[0], listener) && ::read(ends[0], &ready, 1) == 1;
  ::close(listener);
  ::close(ends[0]);
  if (!handed) std::cerr << "qor-refuse: the helper did not take the filter's listener\n";
  return handed;
}

bool install_filter(const Refusals& refusals) {
  if (refusals.fork_after) return install_counted(refusals);
  return install(refusals, false) == 0;
}

#else

bool install_filter(const Refusals&) {
  std::cerr << "qor-refuse: only x86_64 is supported\n";
  return false;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  Refusals refusals;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    constexpr std::string_view AFTER = "fork-after=";
    if (word == "--") break;
    if (word == "pidfd") {
      refusals.pidfd = true;
    } else if (word == "fork") {
      refusals.fork = true;
    } else if (word == "threads") {
      refusals.threads = true;
    } else if (word.starts_with(AFTER)) {
      unsigned count = 0;
      const std::string_view digits = word.substr(AFTER.size());
      const auto [end, error] = std::from_chars(digits.begin(), digits.end(), count);
      if (digits.empty() || error != std::errc() || end != digits.end())
        return usage("not a count in '" + std::string(word) + "'");
      refusals.fork_after = count;
    } else {
      return usage("unknown refusal '" + std::string(word) + "'");
    }
  }
  if (refusals.fork && refusals.fork_after) return usage("fork and fork-after exclude each other");
  if (at + 1 >= argc) return usage("no command after '--'");
  char** command = argv + at + 1;
  std::cout.flush();
  if (!install_filter(refusals)) return USAGE_STATUS;
  // Nothing but the exec runs under the filter here.
  ::execvp(command[0], command);
  const int error = errno;
  std::cerr << "qor-refuse: " << command[0] << ": " << std::strerror(error) << '\n';
  return error == ENOENT ? 127 : 126;
}
