// Ending what a check left behind: every child of the calling process (a
// subreaper, so orphans of its children become its own) is found through
// /proc with system calls only, ended and reaped, round after round, until
// none is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace qor::check::detail {

// How long what a check left gets to end on SIGTERM before SIGKILL, where
// it is ended outside a signal handler.
inline constexpr std::chrono::milliseconds LEFTOVER_GRACE{50};

// Ends and reaps the children of this process that `spare` (when given)
// does not protect, and what they leave behind; returns how many were still
// running (zombies do not count). With a `grace`, the running ones get
// SIGTERM first and that long to end before SIGKILL, so that they may flush
// what they hold. Without one it is safe in a signal handler.
std::size_t end_children(bool (*spare)(pid_t) = nullptr,
                         std::chrono::milliseconds grace = std::chrono::milliseconds{0}) noexcept;

// Waits for child `pid` to end, through interrupted calls (`flags`:
// waitpid's, __WALL say); its wait status, 0 when it is no child to wait
// for. Safe in a signal handler.
int wait_for(pid_t pid, int flags = 0) noexcept;

// Whether this process has a child at all, ended or not: one system call.
[[nodiscard]] bool has_children() noexcept;

// False when this kernel or its /proc lists no children of a process, so
// that what a check leaves in another process group cannot be found.
[[nodiscard]] bool children_are_listed() noexcept;

// The descriptors now marked close-on-exec, in ascending order: those starting a program would
// close. A keeper lists its own once, and each check's process closes them.
[[nodiscard]] std::vector<int> exec_descriptors();

}  // namespace qor::check::detail
