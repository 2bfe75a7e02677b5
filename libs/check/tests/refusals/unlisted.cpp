// libqor-unlisted: preloaded into a program (LD_PRELOAD), it hides the
// lists of children that /proc keeps for each thread
// (/proc/<pid>/task/<tid>/children), as on a kernel built without them:
// opening one fails with ENOENT, while the rest of /proc is there.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <string_view>

namespace {

bool is_a_children_list(const char* path) noexcept {
  const std::string_view name(path);
  return name.starts_with("/proc/") && name.ends_with("/children") &&
         name.find("/task/") != std::string_view::npos;
}

template <class F>
F next(const char* name) noexcept {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The mode argument, which open passes only with O_CREAT or O_TMPFILE.
mode_t mode_of(int flags, va_list& rest) noexcept {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(rest, int))
             : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto REAL = next<int (*)(const char*, int, ...)>("open");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  if (is_a_children_list(path)) {
    errno = ENOENT;
    return -1;
  }
  return REAL(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto REAL = next<int (*)(const char*, int, ...)>("open64");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  if (is_a_children_list(path)) {
    errno = ENOENT;
    return -1;
  }
  return REAL(path, flags, mode);
}

}  // extern "C"
