// qor-refuse-probe: tries each thing qor-refuse can refuse, in this order,
// and prints one line per try, "NAME: ok" or "NAME: REASON":
//
//   pidfd_open         a pidfd of itself;
//   fork               its first process, which in turn tries
//   fork in the child  a process of its own (told by its exit status);
//   posix_spawn        its second process, running true;
//   thread             a thread.
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

// Flushed at once: a child must not inherit the line and write it again.
void say(const char* what, int error) {
  std::cout << what << ": " << (error == 0 ? "ok" : std::strerror(error)) << std::endl;
}

int try_pidfd() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

// In the child: 0 or errno of a fork of its own.
int fork_once() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int try_spawn() {
  pid_t pid = 0;
  char name[] = "true";
  char* args[] = {name, nullptr};
  const int error = ::posix_spawnp(&pid, name, nullptr, nullptr, args, environ);
  if (error != 0) return error;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int try_thread() {
  try {
    std::thread([] {}).join();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

}  // namespace

int main() {
  say("pidfd_open", try_pidfd());
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fork_once());
  if (pid < 0) {
    say("fork", errno);
    std::cout << "fork in the child: not tried" << std::endl;
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    say("fork", 0);
    say("fork in the child", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  say("posix_spawn", try_spawn());
  say("thread", try_thread());
}
