// Finding a process's children without allocating: its threads' lists of
// children in /proc/self/task/*/children, else every /proc/<pid>/stat.
#include "sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

namespace qor::check::detail {
namespace {

// "/proc/<number><suffix>" (or "/proc/self/task/<number><suffix>") in
// `path`, without allocating.
const char* proc_path(std::array<char, 64>& path, std::string_view prefix, long number,
                      std::string_view suffix) {
  char* at = std::copy(prefix.begin(), prefix.end(), path.data());
  at = std::to_chars(at, path.data() + 40, number).ptr;
  *std::copy(suffix.begin(), suffix.end(), at) = '\0';
  return path.data();
}

// The state letter and parent of process `pid`, from /proc/<pid>/stat.
bool read_stat(pid_t pid, char& state, pid_t& parent) noexcept {
  std::array<char, 64> path{};
  const int stat = ::open(proc_path(path, "/proc/", pid, "/stat"), O_RDONLY | O_CLOEXEC);
  if (stat < 0) return false;
  std::array<char, 512> text{};
  const ssize_t length = ::read(stat, text.data(), text.size());
  ::close(stat);
  if (length <= 0) return false;
  // "pid (comm) S ppid ...": the name may hold anything, even ") ".
  const std::string_view line(text.data(), static_cast<std::size_t>(length));
  const auto close = line.rfind(") ");
  if (close == std::string_view::npos || close + 4 >= line.size()) return false;
  state = line[close + 2];
  std::from_chars(line.data() + close + 4, line.data() + line.size(), parent);
  return true;
}

// Calls `visit(number)` for each numeric entry of the directory `path`;
// false when it cannot be read.
template <class Visit>
bool for_each_number(const char* path, Visit visit) noexcept {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) std::array<char, 8192> entries{};
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries.data(), entries.size());
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries.data() + at);
      at += entry->d_reclen;
      long number = 0;
      const char* name = entry->d_name;
      const char* end = name + std::strlen(name);
      if (std::from_chars(name, end, number).ptr == end && number >= 0) visit(number);
    }
  }
  ::close(dir);
  return true;
}

// Calls `visit(pid)` for each child that this process's threads' lists of
// children name; false when the kernel keeps no such lists.
template <class Visit>
bool for_each_listed_child(Visit visit) noexcept {
  bool listed = true;
  const bool tasks = for_each_number("/proc/self/task", [&](long task) {
    std::array<char, 64> path{};
    const int file =
        ::open(proc_path(path, "/proc/self/task/", task, "/children"), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      if (errno == ENOENT && ::access("/proc/self/task", F_OK) == 0) listed = false;
      return;
    }
    std::array<char, 4096> text{};
    long pid = 0;
    bool digits = false;
    for (;;) {
      const ssize_t got = ::read(file, text.data(), text.size());
      if (got <= 0) break;
      for (ssize_t k = 0; k < got; ++k) {
        const char c = text[static_cast<std::size_t>(k)];
        if (c >= '0' && c <= '9') {
          pid = pid * 10 + (c - '0');
          digits = true;
        } else if (digits) {
          visit(static_cast<pid_t>(pid));
          pid = 0;
          digits = false;
        }
      }
    }
    if (digits) visit(static_cast<pid_t>(pid));
    ::close(file);
  });
  return tasks && listed;
}

// Calls `visit(pid, state)` for each child of this process.
template <class Visit>
void for_each_child(Visit visit) noexcept {
  const pid_t self = ::getpid();
  const auto checked = [&](pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    if (read_stat(pid, state, parent) && parent == self) visit(pid, state);
  };
  if (for_each_listed_child(checked)) return;
  // /proc has no process 0: every number it lists is a process.
  for_each_number("/proc", [&](long pid) { checked(static_cast<pid_t>(pid)); });
}

void reap(pid_t pid) noexcept { (void)wait_for(pid, __WALL); }

bool ended(pid_t pid) noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) !=
             0 ||
         info.si_pid == pid;
}

void nap() noexcept {
  const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

std::size_t end_children(bool (*spare)(pid_t), std::chrono::milliseconds grace) noexcept {
  std::size_t running = 0;
  for (int round = 0; round < 1000; ++round) {
    // The running children of this round; more than fit are ended at once.
    std::array<pid_t, 64> batch{};
    std::size_t count = 0;
    bool found = false;
    for_each_child([&](pid_t pid, char state) {
      if (spare != nullptr && spare(pid)) return;
      found = true;
      if (state == 'Z' || state == 'X') {
        reap(pid);
        return;
      }
      ++running;
      if (grace.count() > 0 && count < batch.size()) {
        batch[count++] = pid;
        return;
      }
      ::kill(pid, SIGKILL);
      reap(pid);
    });
    if (!found) break;
    for (std::size_t i = 0; i < count; ++i)
      ::kill(batch[i], SIGTERM);
    for (long waited = 0; count > 0 && waited < grace.count(); ++waited) {
      if (std::all_of(batch.begin(), batch.begin() + static_cast<long>(count), ended)) break;
      nap();
    }
    for (std::size_t i = 0; i < count; ++i) {
      ::kill(batch[i], SIGKILL);
      reap(batch[i]);
    }
  }
  return running;
}

int wait_for(pid_t pid, int flags) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, flags) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

bool has_children() noexcept {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool children_are_listed() noexcept {
  return for_each_listed_child([](pid_t) {});
}

std::vector<int> exec_descriptors() {
  std::vector<int> marked;
  const auto look = [&](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) marked.push_back(fd);
  };
  const bool listed =
      for_each_number("/proc/self/fd", [&](long fd) { look(static_cast<int>(fd)); });
  if (!listed) {
    // No /proc: look at the descriptors a run commonly has.
    for (int fd = 3; fd < 1024; ++fd)
      look(fd);
  }
  // The listing's own descriptor is closed already.
  std::erase_if(marked, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  std::ranges::sort(marked);
  return marked;
}

}  // namespace qor::check::detail
