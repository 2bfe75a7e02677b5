// The check's process: set up as a program would start, one check run,
// its verdict put in the keeper's slot, and the way out of a program.
#include "check_process.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

}  // namespace

void prepare_check_processes() {
  bind_stream_flush<char>();
  bind_stream_flush<wchar_t>();
}

std::streambuf::int_type Passthrough::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    const char byte = traits_type::to_char_type(c);
    (void)write_all(STDOUT_FILENO, std::string_view(&byte, 1));
  }
  return traits_type::not_eof(c);
}

std::streamsize Passthrough::xsputn(const char* text, std::streamsize count) {
  (void)write_all(STDOUT_FILENO, std::string_view(text, static_cast<std::size_t>(count)));
  return count;
}

void be_check(const CheckStart& start) {
  const auto& [check, keeper, output, closed, slot, settings, passthrough, run_cpus] = start;
  // Through syscall(), which the keeper has called already: setpgid()
  // would be bound anew in every check's process, on its first call.
  ::syscall(SYS_setpgid, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(1);
  reset_signals();
  // The check runs where the run may, not on its keeper's processor alone.
  if (run_cpus != nullptr) ::sched_setaffinity(0, sizeof *run_cpus, run_cpus);
  if (output[1] >= 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
  }
  // What starting a program would close: the keeper's own descriptors and
  // the pipe's ends (its copies on 1 and 2 stay).
  for (const int fd : closed)
    ::close(fd);
  for (const int fd : output) {
    if (fd >= 0) ::close(fd);
  }
  const Options& options = settings.options;
  BodyEnd body = run_body(check, options.nocapture ? nullptr : &passthrough,
                          failure_text_limit(options.output_limit));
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
