// The runner's signal handling, one role a function: the report owner's
// handlers that end every process of the run when it is ended itself; a
// keeper's, that ends its check and what the check left; a worker
// process's note of the check that took a fatal signal or ended the
// process; and a check process's return to the dispositions a freshly
// started program has.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "capture.hpp"
#include "channel.hpp"
#include "qor/check/check.hpp"

namespace qor::check::detail {

// ---- The process that owns the report ------------------------------------

// Makes room for `count` processes of the run (keepers, a worker process)
// that the handlers end, and installs the handlers for SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and SIGPIPE (a signal the runner was started with ignored
// stays ignored). Each handler ends those processes, then whatever else
// this process has as children, then dies by the same signal.
void install_runner_handlers(std::size_t count);
// Records process `pid` in place `slot`, to be sent `signal` first when
// the runner is ended (a keeper takes SIGTERM and ends its checks; a worker
// process SIGKILL); pid 0 empties the place.
void record_process(std::size_t slot, pid_t pid, int signal) noexcept;
// Whether `pid` is one of the recorded processes (the sweep spares them).
[[nodiscard]] bool is_recorded_process(pid_t pid) noexcept;

// ---- A run ended by a signal, its report completed -------------------------

// From now on SIGINT, SIGTERM and SIGHUP, once the handler has ended the
// run's other processes, leave this process to complete its report instead
// of dying at once: the handler notes the signal (stop_signal()) and makes
// stop_fd() readable; the process dies by it all the same within 10
// seconds (by SIGALRM's handler), should the report not go out. Any other
// signal, a second one, or one after
// disarm_stop(), still ends the process at once, by the first signal.
void arm_stop() noexcept;
// Signals end the process at once again; returns the signal that stopped
// the run before this (0: none).
int disarm_stop() noexcept;
// The signal that stopped the run; 0 while none has.
[[nodiscard]] int stop_signal() noexcept;
// Readable once a signal stopped the run (never read empty by another).
[[nodiscard]] int stop_fd() noexcept;
// Ends what the checks started since the signal came, then dies by it.
[[noreturn]] void die_of_stop() noexcept;

// ---- A keeper --------------------------------------------------------------

// Ends the check process `*check` (when positive) and every other child of
// the keeper, then the keeper, on SIGTERM (its parent-death signal), SIGHUP
// and SIGINT.
void install_keeper_handlers(const volatile pid_t* check);

// ---- A worker process ------------------------------------------------------

// What a worker process tells of its end on its note pipe, in one write,
// written raw from a signal handler; the output the check had captured
// follows it on the pipe.
struct Note {
  enum class Cause : std::uint32_t { Signal, Exit };
  static constexpr std::uint32_t MAGIC = 0x716f724eU;
  std::uint32_t magic = MAGIC;
  // The check that ran on the thread that ended the process, as its index
  // in the registry; NONE when that thread ran no check.
  std::uint32_t check = NONE;
  Cause cause = Cause::Signal;
  // The signal; for an exit, the status it was given (UNKNOWN: quick_exit's).
  std::int32_t signal = 0;
  // How long that check had run.
  double seconds = 0;
  // The worker's token, which the report's process chose for it: a note
  // that lacks it was written by no handler of the runner's.
  std::uint64_t token = 0;
  static constexpr std::uint32_t NONE = 0xFFFFFFFFU;
  static constexpr std::int32_t UNKNOWN = -1;
};
static_assert(sizeof(Note) == 32 && alignof(Note) == 8 && std::is_trivially_copyable_v<Note>,
              "a Note is written and read as its bytes");

// Writes a Note on `notes` before a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) takes its course, and when the process
// exits (exit, quick_exit) before finish_notes(); each thread that runs
// checks needs prepare_thread() first, for the stack of its handler.
void install_worker_notes(Lifeline notes, std::span<const Descriptor> registry,
                          std::uint64_t token);
// Gives the calling thread a stack of its own for the fatal-signal handler,
// so that a stack overflow is noted too. Kept until the process ends.
void prepare_thread() noexcept;
// The run ended as it should: exiting now is no check's doing.
void finish_notes() noexcept;

// The check the calling thread runs now (nullptr: none) and what it has
// captured so far (nullptr: nothing is), for the notes.
void set_running_check(const Descriptor* check, const Capture* output = nullptr) noexcept;

// ---- A check's own process -------------------------------------------------

// Every signal goes back to how it was handled when the run started (before
// the runner first changed it), and none is blocked: what a freshly started
// program would have.
void reset_signals() noexcept;
// In a check's process forked by a keeper, which put every other signal
// back and blocks none (reset_signals): the keeper's own handlers give way
// to what came before them, through system calls alone.
void reset_check_signals() noexcept;

}  // namespace qor::check::detail
