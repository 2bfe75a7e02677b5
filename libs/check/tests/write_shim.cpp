// qor-write-shim: a library preloaded into a program (LD_PRELOAD) that makes
// write(2) on one descriptor behave as some devices and signals make it:
//
//   QOR_SHIM_FD    the descriptor (default 1);
//   QOR_SHIM_MODE  "zero":  every write takes nothing and returns 0, as a
//                           device that stopped taking data;
//                  "eintr": every other write fails with EINTR before
//                           writing anything, as a signal would make it;
//                  "short": every write takes one byte at most.
//
// Any other mode, or none, changes nothing. Only calls through the dynamic
// symbol are seen: the C library's own stdio writes are not.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

enum class Mode : unsigned char { None, Zero, Eintr, Short };

struct Settings {
  int fd = STDOUT_FILENO;
  Mode mode = Mode::None;
};

Settings read_settings() {
  Settings settings;
  // NOLINTBEGIN(concurrency-mt-unsafe): read once, at the first write
  if (const char* fd = std::getenv("QOR_SHIM_FD")) settings.fd = std::atoi(fd);
  const char* mode = std::getenv("QOR_SHIM_MODE");
  // NOLINTEND(concurrency-mt-unsafe)
  const std::string_view name = mode != nullptr ? mode : "";
  if (name == "zero") settings.mode = Mode::Zero;
  if (name == "eintr") settings.mode = Mode::Eintr;
  if (name == "short") settings.mode = Mode::Short;
  return settings;
}

using WriteFunction = ssize_t (*)(int, const void*, size_t);

std::atomic<unsigned> calls{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t count) {
  static const Settings SETTINGS = read_settings();
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's interface
  static const auto REAL = reinterpret_cast<WriteFunction>(::dlsym(RTLD_NEXT, "write"));
  if (fd != SETTINGS.fd || count == 0) return REAL(fd, data, count);
  switch (SETTINGS.mode) {
    case Mode::None: break;
    case Mode::Zero: return 0;
    case Mode::Eintr:
      if (calls.fetch_add(1) % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      break;
    case Mode::Short: return REAL(fd, data, 1);
  }
  return REAL(fd, data, count);
}
