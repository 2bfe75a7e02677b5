// What the refusal tests share: the programs they run, the error a refused
// process or thread gets, and an empty /proc to run a command under.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "drive.hpp"

namespace qor::check::testing {

inline const std::string refuse = QOR_REFUSE;
inline const std::string refuse_probe = QOR_REFUSE_PROBE;

// strerror(EAGAIN), as a refused fork or thread is told.
inline const std::string again = "Resource temporarily unavailable";

// The leak sanitizer, at exit, starts a process to stop the threads it
// examines: where processes are refused, it cannot look.
inline const std::string leaks_unchecked = "ASAN_OPTIONS=detect_leaks=0";

inline std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

// What the namespace's first process says when the command left something.
inline const std::string outlived = "a process of the run outlived it\n";

// The command prefix that runs a command in mount and process namespaces of
// its own whose /proc is an empty file system: as root, or as a user who
// may make a user namespace. Empty when neither is allowed here. In a
// process namespace, nothing the run leaves outlives it: the shell, its
// first process, says on standard error whether anything was left when the
// runner ended, and its end ends the rest.
inline std::optional<std::vector<std::string>> without_proc() {
  static const std::optional<std::vector<std::string>> prefix =
      []() -> std::optional<std::vector<std::string>> {
    std::string script = R"sh(mount -t tmpfs qor-no-proc /proc || exit 125
test -e /proc/self && exit 125
"$@"
status=$?
kill -0 -1 2>/dev/null && printf %s )sh";
    script += shell_quote(outlived);
    script += " >&2\nexit $status";
    std::vector<std::vector<std::string>> tries;
    if (::geteuid() == 0) tries.push_back({"unshare", "--mount", "--pid", "--fork"});
    tries.push_back({"unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork"});
    for (std::vector<std::string> flags : tries) {
      flags.insert(flags.end(), {"sh", "-c", script, "sh"});
      std::vector<std::string> args(flags.begin() + 1, flags.end());
      args.insert(args.end(), {"sh", "-c", "exit 0"});
      if (drive(flags.front(), args).status == 0) return flags;
    }
    return std::nullopt;
  }();
  return prefix;
}

}  // namespace qor::check::testing
