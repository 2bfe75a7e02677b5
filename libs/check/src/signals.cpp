// Signal handlers and the records they read. Everything a handler touches
// is fixed before it is installed or is an atomic, and it calls only
// async-signal-safe functions.
#include "signals.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "streams.hpp"
#include "sweep.hpp"

namespace qor::check::detail {
namespace {

// Dies by `signal`, as if it had never been caught.
[[noreturn]] void die_by(int signal) noexcept {
  ::signal(signal, SIG_DFL);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// The signals the runner itself has handled: the only ones a check's
// process needs to put back, to how each was handled before the runner first
// changed it (by default, or by a sanitizer's runtime).
std::array<bool, NSIG> touched{};
struct Disposition {
  bool known = false;
  struct sigaction action {};
};
std::array<Disposition, NSIG> start_dispositions{};

// Notes `before` as how `signal` was handled at the start, unless the runner
// changed it already.
void touch(int signal, const struct sigaction* before) noexcept {
  const auto at = static_cast<std::size_t>(signal);
  if (touched[at]) return;
  touched[at] = true;
  if (before != nullptr) start_dispositions[at] = {true, *before};
}

void handle(std::span<const int> signals, void (*handler)(int), bool keep_ignored) {
  for (const int signal : signals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (keep_ignored && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    touch(signal, &current);
    ::sigaction(signal, &action, nullptr);
  }
}

// ---- The runner's processes ----

struct Recorded {
  std::atomic<pid_t> pid{0};
  std::atomic<int> signal{0};
};
// Never freed: a handler may read it at any time.
std::atomic<Recorded*> recorded{nullptr};
std::atomic<std::size_t> recorded_count{0};

// ---- A run that completes its report ----

std::atomic<pid_t> stop_owner{0};  // the process armed (not a child forked since)
std::atomic<int> stopped_by{0};
std::array<int, 2> stop_pipe{-1, -1};

// How long the report may take once a signal stopped the run: a report
// that cannot go out (a pipe nobody reads, a write that blocks) holds up
// the end by the signal that long, not for ever.
constexpr unsigned STOP_GRACE_SECONDS = 10;

extern "C" void die_late(int /*alarm*/) {
  end_children();
  die_by(stopped_by.load());
}

bool leaves_report(int signal) noexcept {
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

// In the handler, once the run's processes are ended: whether this process
// lives on to complete its report; else `die_as` is the signal to die by.
bool hand_to_report(int signal, int& die_as) noexcept {
  int first = 0;
  die_as = signal;
  if (stop_owner.load() != ::getpid() || !leaves_report(signal)) {
    first = stopped_by.load();
    if (first != 0) die_as = first;
    return false;
  }
  if (!stopped_by.compare_exchange_strong(first, signal)) {
    die_as = first;
    return false;
  }
  struct sigaction late {};
  late.sa_handler = die_late;
  sigemptyset(&late.sa_mask);
  ::sigaction(SIGALRM, &late, nullptr);
  ::alarm(STOP_GRACE_SECONDS);
  const char byte = 's';
  (void)!::write(stop_pipe[1], &byte, 1);
  return true;
}

extern "C" void end_the_run(int signal) {
  const int saved = errno;
  Recorded* slots = recorded.load();
  const std::size_t count = recorded_count.load();
  for (std::size_t i = 0; slots != nullptr && i < count; ++i) {
    const pid_t pid = slots[i].pid.load();
    if (pid > 0) ::kill(pid, slots[i].signal.load());
  }
  // A keeper ends its checks before it goes; then nothing of the run is left
  // but what this process reaps now.
  for (std::size_t i = 0; slots != nullptr && i < count; ++i) {
    if (const pid_t pid = slots[i].pid.load(); pid > 0) (void)wait_for(pid);
  }
  end_children();
  int die_as = signal;
  if (hand_to_report(signal, die_as)) {
    errno = saved;
    return;
  }
  errno = saved;
  die_by(die_as);
}

// ---- A keeper ----

const volatile pid_t* keeper_check = nullptr;

// Whether the child `pid` has ended, without reaping it.
bool has_ended(pid_t pid) noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// Reaps every child of this process in process group `group`, all of them
// sent SIGKILL: once the last is reaped, none of the group is left that was
// ours, since a dying member hands its children to this subreaper before it
// can be reaped. Bounded, for a process the kernel holds up.
void reap_group(pid_t group) noexcept {
  const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
  for (int waited = 0; waited < 5000;) {
    int status = 0;
    const pid_t pid = ::waitpid(-group, &status, WNOHANG | __WALL);
    if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
    if (pid < 0) return;  // no child of the group is left
    ::nanosleep(&pause, nullptr);
    ++waited;
  }
}

extern "C" void end_the_keeper(int signal) {
  const pid_t pid = keeper_check != nullptr ? *keeper_check : 0;
  if (pid > 0) {
    // A check's process leads a process group of its own, all of it ended
    // here. What leads none is a check's warden (without /proc's lists of
    // children), which alone knows its check's group and ends it on a
    // SIGTERM as this handler does: it is given a moment for that. So is a
    // check that left its group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGTERM);
    const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    for (int waited = 0; waited < 1000 && !has_ended(pid); ++waited)
      ::nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    // Nothing this role ended may outlive it: the check's process and what
    // it left in its group are waited for, not only sent SIGKILL.
    reap_group(pid);
    (void)wait_for(pid, __WALL);
  }
  end_children();
  die_by(signal);
}

// ---- A check's own process ----

// The signals a keeper handles, and how each was handled before: the
// kernel's own record of the action (its layout is the kernel's, kept
// whole and never read here), so that a check's process puts it back with
// one system call and no library code, which each process forked would
// map anew.
constexpr std::array KEEPER_SIGNALS{SIGTERM, SIGHUP, SIGINT};
constexpr std::size_t KERNEL_SIGSET = _NSIG / 8;
struct KernelAction {
  bool known = false;
  std::array<unsigned long, 8> action{};
};
std::array<KernelAction, KEEPER_SIGNALS.size()> before_keeper{};

// ---- A worker process ----

constexpr std::array FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

Lifeline note_line;
const Descriptor* registry_start = nullptr;
std::size_t registry_size = 0;
std::atomic<bool> notes_finished{false};
std::uint64_t note_token = 0;
std::array<struct sigaction, FATAL_SIGNALS.size()> previous{};
thread_local const Descriptor* running_check = nullptr;
thread_local const Capture* running_output = nullptr;
thread_local timespec running_since{};

double seconds_since(const timespec& start) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void write_note(Note::Cause cause, int signal) noexcept {
  Note note;
  note.cause = cause;
  note.signal = signal;
  note.token = note_token;
  const Descriptor* check = running_check;
  if (check != nullptr && check >= registry_start && check < registry_start + registry_size) {
    note.check = static_cast<std::uint32_t>(check - registry_start);
    note.seconds = seconds_since(running_since);
  }
  const int fd = note_line.get();
  // Below PIPE_BUF: one write, never mixed with another thread's note.
  (void)!::write(fd, &note, sizeof note);
  if (note.check != Note::NONE && running_output != nullptr) {
    running_output->write_to(fd);
    write_raw_output(fd);
  }
}

extern "C" void note_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  if (!notes_finished.exchange(true)) write_note(Note::Cause::Signal, signal);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (FATAL_SIGNALS[i] != signal) continue;
    const struct sigaction& before = previous[i];
    // A handler that was there first (a sanitizer's) reports the crash.
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
      errno = saved;
      before.sa_sigaction(signal, info, context);
      return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN &&
        before.sa_handler != nullptr) {
      errno = saved;
      before.sa_handler(signal);
      return;
    }
  }
  die_by(signal);
}

// An exit hands its status to the handlers on_exit registered: the note
// says it, so that a status some other hand gave the process (a sanitizer's
// for another thread's crash) is not taken for this check's.
extern "C" void note_exit(int status, void* /*unused*/) {
  if (!notes_finished.exchange(true)) write_note(Note::Cause::Exit, status & 0xFF);
}

extern "C" void note_quick_exit() {
  if (!notes_finished.exchange(true)) write_note(Note::Cause::Exit, Note::UNKNOWN);
}

}  // namespace

void install_runner_handlers(std::size_t count) {
  if (recorded.load() == nullptr || recorded_count.load() < count) {
    recorded.store(new Recorded[count]);  // NOLINT(cppcoreguidelines-owning-memory)
    recorded_count.store(count);
  }
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    stop_pipe = {-1, -1};
  static constexpr std::array SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  // Not restarted (SA_RESTART): a call the signal interrupts returns EINTR,
  // which the runner's loops take; a restarted blocking call would keep a
  // sanitizer that defers the handler to the call's return from ever
  // running it.
  handle(SIGNALS, end_the_run, true);
}

void arm_stop() noexcept {
  if (stop_pipe[1] >= 0) stop_owner.store(::getpid());
}

int disarm_stop() noexcept {
  stop_owner.store(0);
  return stopped_by.load();
}

int stop_signal() noexcept { return stopped_by.load(); }

int stop_fd() noexcept { return stop_pipe[0]; }

void die_of_stop() noexcept {
  stop_owner.store(0);
  end_children();
  const int signal = stopped_by.load();
  die_by(signal != 0 ? signal : SIGTERM);
}

void record_process(std::size_t slot, pid_t pid, int signal) noexcept {
  Recorded* slots = recorded.load();
  if (slots == nullptr || slot >= recorded_count.load()) return;
  slots[slot].signal.store(signal);
  slots[slot].pid.store(pid);
}

bool is_recorded_process(pid_t pid) noexcept {
  Recorded* slots = recorded.load();
  const std::size_t count = recorded_count.load();
  for (std::size_t i = 0; slots != nullptr && i < count; ++i) {
    if (slots[i].pid.load() == pid) return true;
  }
  return false;
}

void install_keeper_handlers(const volatile pid_t* check) {
  keeper_check = check;
  // What a check's process puts back: the actions before these handlers,
  // as the kernel holds them (see reset_check_signals).
  for (std::size_t i = 0; i < KEEPER_SIGNALS.size(); ++i) {
    before_keeper[i].known = ::syscall(SYS_rt_sigaction, KEEPER_SIGNALS[i], nullptr,
                                       before_keeper[i].action.data(), KERNEL_SIGSET) == 0;
  }
  handle(KEEPER_SIGNALS, end_the_keeper, false);
}

void install_worker_notes(Lifeline notes, std::span<const Descriptor> registry,
                          std::uint64_t token) {
  note_line = notes;
  note_token = token;
  registry_start = registry.data();
  registry_size = registry.size();
  prepare_thread();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = note_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    const bool read = ::sigaction(FATAL_SIGNALS[i], &action, &previous[i]) == 0;
    touch(FATAL_SIGNALS[i], read ? &previous[i] : nullptr);
  }
  ::on_exit(note_exit, nullptr);
  std::at_quick_exit(note_quick_exit);
}

void prepare_thread() noexcept {
  // Once a thread: its stack stays.
  thread_local bool prepared = false;
  if (std::exchange(prepared, true)) return;
  constexpr std::size_t SIZE = std::size_t{64} << 10;
  void* stack = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  const stack_t alternate{.ss_sp = stack, .ss_flags = 0, .ss_size = SIZE};
  ::sigaltstack(&alternate, nullptr);
}

void finish_notes() noexcept { notes_finished.store(true); }

void set_running_check(const Descriptor* check, const Capture* output) noexcept {
  if (check != nullptr) ::clock_gettime(CLOCK_MONOTONIC, &running_since);
  running_output = output;
  running_check = check;
}

[[gnu::hot]] void reset_check_signals() noexcept {
  for (std::size_t i = 0; i < KEEPER_SIGNALS.size(); ++i) {
    if (before_keeper[i].known) {
      ::syscall(SYS_rt_sigaction, KEEPER_SIGNALS[i], before_keeper[i].action.data(), nullptr,
                KERNEL_SIGSET);
    }
  }
}

void reset_signals() noexcept {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!touched[static_cast<std::size_t>(signal)]) continue;
    const Disposition& start = start_dispositions[static_cast<std::size_t>(signal)];
    if (start.known) {
      ::sigaction(signal, &start.action, nullptr);
    } else {
      ::signal(signal, SIG_DFL);
    }
  }
  sigset_t none{};
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace qor::check::detail
