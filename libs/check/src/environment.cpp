/*
 * Turns the process's surroundings into settings for a run and guards the files that a run leaves
 * behind. read_environment() checks the shard variables, stores the partition in the caller's
 * options and returns the two file paths as text, opening neither. PrematureExitFile and
 * ReportFile take a path and tie a file or a descriptor to an object's lifetime. The remaining
 * functions probe descriptors, the tracer, the kernel and the terminal. Variables looked up by
 * name go through variable(), so an empty one counts as unset throughout.
 */
#include "environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "channel.hpp"
#include "fd.hpp"
#include "printable.hpp"

namespace qor::check::detail {
namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The whole text must be digits: from_chars skips no blanks and takes no sign here, so "4" gives
// 4, while "", "+4", "4x" and a number too large for size_t give nothing.
std::optional<std::size_t> decimal(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Without O_TRUNC a file that exists keeps its contents. A failure is ignored.
void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  close_if_open(fd);
}

// `path` from the root, so that a later chdir changes nothing.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::array<char, 4096> cwd{};
  // When the working directory cannot be read, or does not fit the buffer, the path stays relative
  // as given.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  std::string full = cwd.data();
  if (!full.ends_with('/')) full += '/';
  return full + path;
}

}  // namespace

std::expected<Environment, std::string> read_environment(Options& options) {
  Environment environment;
  const char* total = variable("TEST_TOTAL_SHARDS");
  const char* index = variable("TEST_SHARD_INDEX");
  if ((total == nullptr) != (index == nullptr)) {
    return std::unexpected(
        "the environment variables TEST_TOTAL_SHARDS and TEST_SHARD_INDEX must be set together");
  }
  if (total != nullptr) {
    const auto shards = decimal(total);
    if (!shards || *shards == 0) {
      return std::unexpected("TEST_TOTAL_SHARDS must be a number > 0 (was " + printable(total) +
                             ")");
    }
    const auto shard = decimal(index);
    if (!shard || *shard >= *shards) {
      return std::unexpected("TEST_SHARD_INDEX must be a number below TEST_TOTAL_SHARDS (was " +
                             printable(index) + ")");
    }
    if (!options.partition) {
      const auto kind = options.timings ? Partition::Kind::Time : Partition::Kind::Count;
      // The variable counts shards from 0 and a partition from 1: index 0 of 4 becomes part 1 of
      // 4, index 3 part 4.
      options.partition = Partition{kind, *shard + 1, *shards};
    }
    if (const char* status = variable("TEST_SHARD_STATUS_FILE")) touch(status);
  }
  if (const char* file = variable("XML_OUTPUT_FILE")) environment.junit_file = file;
  if (const char* file = variable("TEST_PREMATURE_EXIT_FILE"))
    environment.premature_exit_file = file;
  return environment;
}

std::vector<Variable> process_variables() {
  std::vector<Variable> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Split at the first '=', so that "A=b=c" gives the name "A" and the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.push_back({text.substr(0, equals), text.substr(equals + 1)});
  }
  return variables;
}

bool open_standard_descriptors() noexcept {
  bool output_open = true;
  // Ascending order matters: open() returns the lowest free number, so the new descriptor is
  // normally `fd` itself and must then stay open. It differs only if a lower one is still closed,
  // and is then moved into place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) output_open = false;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return output_open;
}

bool traced() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4096> text{};
  const ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (got <= 0) return false;
  const std::string_view status(text.data(), static_cast<std::size_t>(got));
  // The newline ties the match to the start of a line. A pid has no leading zero, so the first
  // digit is enough: "0" means no tracer, "1234" means one.
  constexpr std::string_view KEY = "\nTracerPid:";
  const auto at = status.find(KEY);
  if (at == std::string_view::npos) return false;
  const auto value = status.find_first_not_of(" \t", at + KEY.size());
  return value != std::string_view::npos && status[value] != '0';
}

bool have_pidfds() noexcept {
  // Tried on this process itself, which surely exists. Any failure counts as having none.
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

namespace {

// Standard output is a terminal that takes escape sequences.
bool capable_terminal() noexcept {
  const char* term = variable("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

}  // namespace

bool colour_wanted(Color color) noexcept {
  if (color != Color::Auto) return color == Color::Always;
  return capable_terminal() && variable("NO_COLOR") == nullptr;
}

bool status_line_shown(StatusLine mode) noexcept {
  switch (mode) {
    case StatusLine::Auto: return capable_terminal();
    case StatusLine::Always: return ::isatty(STDOUT_FILENO) == 1;
    case StatusLine::Never: return false;
  }
  return false;
}

PrematureExitFile::PrematureExitFile(const std::optional<std::string>& path) {
  if (!path) return;
  path_ = absolute(*path);
  // O_EXCL makes the open fail on an existing file, so made_ stays false and the destructor leaves
  // that file alone.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;  // there already, or not to be made: not ours to remove
  struct stat made {};
  if (::fstat(fd, &made) == 0) {
    device_ = made.st_dev;
    inode_ = made.st_ino;
    made_ = true;
  }
  ::close(fd);
}

PrematureExitFile::~PrematureExitFile() {
  struct stat now {};
  // The path alone does not prove ownership: a file put there since has another device or inode
  // number and is kept.
  if (made_ && ::stat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
    ::unlink(path_.c_str());
}

std::expected<ReportFile, std::string> ReportFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected("cannot write the report to " + printable(path) + ": " +
                           errno_text(errno));
  }
  return ReportFile(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
ReportFile::ReportFile(ReportFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReportFile::~ReportFile() { close_if_open(fd_); }

}  // namespace qor::check::detail
