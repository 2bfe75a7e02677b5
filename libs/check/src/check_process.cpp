// The check's process: set up as a program would start, one check run,
// its verdict put in the keeper's slot, and the way out of a program.
#include "check_process.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>

#include "channel.hpp"
#include "judge.hpp"
#include "signals.hpp"

namespace qor::check::detail {
namespace {

// out() in a check's process: every write goes to its standard output at
// once, so a time-out or a crash loses nothing written before it.
class Passthrough final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char byte = traits_type::to_char_type(c);
      (void)write_all(STDOUT_FILENO, std::string_view(&byte, 1));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    (void)write_all(STDOUT_FILENO, std::string_view(text, static_cast<std::size_t>(count)));
    return count;
  }
};

// How a check's process ends: std::exit, through a pointer bound when the
// program was loaded, not on the first call, which each check's process
// would make anew.
void (*volatile const END_PROCESS)(int) = std::exit;

// The way out of a process (the standard streams flushed as the C++ runtime
// ends) calls library functions that are bound on their first call. Called
// once in the keeper, on streams of its own, they are bound before the first
// fork, and no check's process looks them up again. No program's stream
// buffer runs here.
template <class Char>
void bind_stream_flush() {
  class Nothing final : public std::basic_streambuf<Char> {};
  Nothing nothing;
  std::basic_ostream<Char> stream(&nothing);
  // unitbuf, as standard error has: its flush asks whether an exception is
  // on its way.
  stream.setf(std::ios_base::unitbuf);
  // Through a pointer: the library's own flush, not one inlined here.
  std::basic_ostream<Char>& (*volatile const flush)(std::basic_ostream<Char>&) = std::flush;
  flush(stream);
}

// out() in every check's process, made once in the keeper and never
// destroyed: its destructor would be one more page of code for each
// process to map on its way out.
Passthrough& passthrough() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): kept to the end of the process on purpose
  static auto* const STREAM = new Passthrough;
  return *STREAM;
}

// The time now, through syscall(), which the process has mapped already:
// the library's clock and the vDSO are pages each process would map anew.
[[gnu::hot]] std::chrono::steady_clock::time_point monotonic_now() noexcept {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

// Closes `fds`, in ascending order, each run of consecutive numbers with
// one call where the kernel has close_range.
[[gnu::hot]] void close_all(std::span<const int> fds) noexcept {
  for (std::size_t first = 0; first < fds.size();) {
    std::size_t end = first + 1;
    while (end < fds.size() && fds[end] == fds[end - 1] + 1)
      ++end;
    if (end - first == 1 || ::syscall(SYS_close_range, fds[first], fds[end - 1], 0) != 0) {
      for (std::size_t i = first; i < end; ++i)
        ::syscall(SYS_close, fds[i]);
    }
    first = end;
  }
}

}  // namespace

void prepare_check_processes() {
  bind_stream_flush<char>();
  bind_stream_flush<wchar_t>();
  (void)passthrough();
}

[[gnu::hot]] void be_check(const CheckStart& start) {
  const auto& [check, keeper, closed, slot, settings, run_cpus] = start;
  // Every system call through syscall(), which the keeper has called
  // already: each library function called here for the first time would be
  // a page the process maps anew, or a symbol it binds anew.
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::syscall(SYS_getppid) != keeper) ::_exit(1);
  reset_check_signals();
  // The check runs where the run may, not on its keeper's processor alone.
  if (run_cpus != nullptr) ::syscall(SYS_sched_setaffinity, 0, sizeof *run_cpus, run_cpus);
  // What starting a program would close: the keeper's own descriptors.
  close_all(closed);
  const Options& options = settings.options;
  BodyEnd body = run_body(check, options.nocapture ? nullptr : &passthrough(),
                          failure_text_limit(options.output_limit), monotonic_now);
  Verdict verdict;
  verdict.seconds = body.seconds;
  if (body.fault) {
    verdict.failed = true;
    verdict.kind = body.fault->kind;
    verdict.message = std::move(body.fault->message);
    verdict.place = std::move(body.fault->place);
    verdict.compared = std::move(body.fault->compared);
  }
  // Texts are bounded to fit; a verdict that did not would read as none,
  // which fails the check.
  (void)slot.put(verdict);
  std::cout.flush();
  END_PROCESS(0);
  std::unreachable();
}

}  // namespace qor::check::detail
