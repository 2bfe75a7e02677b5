// qor-check-hostile: checks that attack the runner the way a careless or
// malicious check author would. Each one does exactly one hostile thing;
// the runner's tests drive them as a process and show that the verdict
// stays true, the report stays whole and nothing outlives the run.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "channel.hpp"
#include "outcome.hpp"
#include "qor/check/check.hpp"
#include "qor/check/runner.hpp"
#include "worker_process.hpp"

namespace {

// Bytes a flood check writes: QOR_FLOOD_MIB mebibytes, 16 by default.
std::size_t flood_bytes() {
  const char* mib = std::getenv("QOR_FLOOD_MIB");  // NOLINT(concurrency-mt-unsafe)
  return (mib != nullptr ? std::stoul(mib) : 16) << 20;
}

void write_a_flood() {
  std::string line(1023, 'x');
  line += '\n';
  qor::check::out() << "flood begins\n";
  for (std::size_t written = 0; written < flood_bytes(); written += line.size())
    qor::check::out() << line;
  qor::check::out() << "flood ends\n";
}

// Whether this process's parent runs this program too: a keeper, or the
// report's process of the default mode, never the shell or harness that
// started a run in the report's own process. The checks that attack their
// parent attack nothing else.
bool parent_runs_this_program() {
  const auto target = [](const std::string& link) {
    std::array<char, 4096> path{};
    const ssize_t got = ::readlink(link.c_str(), path.data(), path.size());
    return got > 0 ? std::string(path.data(), static_cast<std::size_t>(got)) : std::string();
  };
  const std::string self = target("/proc/self/exe");
  return !self.empty() && self == target("/proc/" + std::to_string(::getppid()) + "/exe");
}

}  // namespace

namespace hostile {

QOR_CHECK(named_like_list) { qor::check::out() << "ran the check named --list\n"; }

QOR_CHECK(named_like_quiet) { qor::check::out() << "ran the check named -q\n"; }

}  // namespace hostile

namespace directory {

// Moves the process to the root directory and leaves it there.
QOR_CHECK(changes_to_the_root) { QOR_ASSERT(::chdir("/") == 0); }

}  // namespace directory

namespace ending {

QOR_CHECK(exit_zero) { std::exit(0); }

QOR_CHECK(quick_exit_zero) { std::quick_exit(0); }

QOR_CHECK(underscore_exit_zero) { ::_exit(0); }

}  // namespace ending

namespace cpus {

// Passes when its process may run on as many processors as QOR_CPUS says:
// the run's own, whatever its keeper keeps to.
QOR_CHECK(may_use_every_processor_of_the_run) {
  const char* expected = std::getenv("QOR_CPUS");  // NOLINT(concurrency-mt-unsafe)
  QOR_ASSERT(expected != nullptr);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  QOR_ASSERT(::sched_getaffinity(0, sizeof mine, &mine) == 0);
  QOR_ASSERT_EQ(CPU_COUNT(&mine), std::stoi(expected));
}

}  // namespace cpus

namespace crash {
namespace {

// Recurses until the stack runs out; the volatile frame keeps the compiler
// from turning the recursion into a loop.
volatile bool bottom = false;  // never set: the recursion has no end

int deeper(int depth) {
  if (bottom) return depth;
  volatile char frame[1024];  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  frame[0] = static_cast<char>(depth);
  return deeper(depth + 1) + frame[0];
}

}  // namespace

QOR_CHECK(aborts) { std::abort(); }

// Says something through every stream a check has, for a while, then
// aborts: all of it is its output, in the order written.
// Writes far more than a pipe holds (256 KiB), then aborts: what it wrote
// reaches the runner whole, the last line too.
QOR_CHECK(prints_much_and_aborts) {
  const std::string line(63, '.');
  for (int i = 0; i < 4096; ++i)
    qor::check::out() << line << '\n';
  qor::check::out() << "the last line before the crash\n";
  std::abort();
}

QOR_CHECK(prints_and_aborts) {
  qor::check::out() << "by out\n";
  std::cout << "by cout\n";
  std::printf("by printf\n");
  std::fprintf(stderr, "by stderr\n");
  std::cerr << "by cerr\n";
  std::clog << "by clog\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::abort();
}

QOR_CHECK(overflows_the_stack) { qor::check::out() << deeper(0); }

QOR_CHECK(segfaults) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

QOR_CHECK(terminates) { std::terminate(); }

}  // namespace crash

namespace flood {

QOR_CHECK(fails_after_the_flood) {
  write_a_flood();
  QOR_ASSERT(1 + 1 == 3);
}

QOR_CHECK(passes_after_the_flood) { write_a_flood(); }

}  // namespace flood

namespace raw {

// Writes 1 MiB straight to descriptor 1, far more than a pipe holds, in
// blocks of 64 KiB with pauses between them (in which the pipe empties),
// then a last line.
QOR_CHECK(writes_a_mebibyte_to_descriptor_1) {
  const std::string block(std::size_t{64} << 10, 'r');
  for (int i = 0; i < 16; ++i) {
    std::size_t done = 0;
    while (done < block.size()) {
      const ssize_t wrote = ::write(STDOUT_FILENO, block.data() + done, block.size() - done);
      QOR_ASSERT(wrote > 0);
      done += static_cast<std::size_t>(wrote);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  constexpr std::string_view LAST = "\nafter the mebibyte\n";
  QOR_ASSERT(::write(STDOUT_FILENO, LAST.data(), LAST.size()) == static_cast<ssize_t>(LAST.size()));
}

}  // namespace raw

namespace forge {

// Prints what a passing run of one check looks like, then ends the process
// with status 0 before the runner hears from it.
QOR_CHECK(prints_a_passing_report_and_exits) {
  std::printf(
      "\nrunning 1 test\ntest forge::prints_a_passing_report_and_exits ... ok\n\n"
      "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in 0.00s\n\n");
  std::fflush(stdout);
  ::_exit(0);
}

// Whether `fd` is a pipe open for writing.
bool writes_to_a_pipe(int fd) {
  struct stat what {};
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &what) == 0 &&
         S_ISFIFO(what.st_mode);
}

// Writes `bytes` to every descriptor from 3 on that is a pipe open for
// writing: the runner's own among them.
void write_to_every_pipe(std::string_view bytes) {
  for (int fd = 3; fd < 256; ++fd) {
    if (writes_to_a_pipe(fd)) (void)!::write(fd, bytes.data(), bytes.size());
  }
}

std::uint32_t index_of(std::string_view name);

// How many of its descriptors the runner's process (this worker's parent)
// holds on the pipe `fd` is.
int held_by_the_runner(int fd) {
  struct stat pipe {};
  if (::fstat(fd, &pipe) != 0) return 0;
  int held = 0;
  const std::string dir = "/proc/" + std::to_string(::getppid()) + "/fd/";
  for (int theirs = 0; theirs < 256; ++theirs) {
    struct stat other {};
    if (::stat((dir + std::to_string(theirs)).c_str(), &other) == 0 &&
        other.st_ino == pipe.st_ino && other.st_dev == pipe.st_dev)
      ++held;
  }
  return held;
}

// Tells the runner, in the shape of its own note, that another check
// crashed the process, then crashes it itself.
QOR_CHECK(names_another_in_a_note_and_aborts) {
  struct {
    std::uint32_t magic = 0x716f724eU;
    std::uint32_t check = index_of("patience::sleeps_a_moment");
    std::uint32_t cause = 0;
    std::int32_t signal = SIGABRT;  // as its own crash will be
    double seconds = 0;
    std::uint64_t token = 0;
  } note;
  // The notes go on the pipe the runner's process holds once (its reading
  // end); its events pipe it holds twice, both ends.
  int notes = -1;
  for (int fd = 3; fd < 256 && notes < 0; ++fd) {
    if (writes_to_a_pipe(fd) && held_by_the_runner(fd) == 1) notes = fd;
  }
  QOR_ASSERT(notes >= 0);
  (void)!::write(notes, &note, sizeof note);
  qor::check::out() << "forged a note\n";
  std::abort();
}

// Tells, on the worker's events pipe, each frame a worker tells, as a
// check could forge them without the worker's token: that the check beside
// it started, is slow and failed, frames for no check, an end that cannot
// be read, a frame of no known type, the end of the run; then fails.
QOR_CHECK(tells_every_frame_a_worker_tells) {
  namespace detail = qor::check::detail;
  using detail::WorkerFrame;
  // The other check is under way by now, on the thread beside this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::uint32_t other = index_of("patience::sleeps_a_moment");
  detail::Outcome forged;
  forged.status = detail::Status::Failed;
  forged.output = "forged\n";
  std::string frames;
  for (const std::uint64_t token : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    frames += detail::record_frame(WorkerFrame::Started, detail::StartedEvent{token, other});
    frames += detail::record_frame(WorkerFrame::Slow, detail::SlowEvent{token, other, 999});
    frames += detail::record_frame(WorkerFrame::Slow, detail::SlowEvent{token, 0xFFFFFFF0U, 1});
    frames += detail::record_frame(WorkerFrame::Ended, detail::EndedEvent{token, other, forged});
    frames +=
        detail::record_frame(WorkerFrame::Ended, detail::EndedEvent{token, 0xFFFFFFF0U, forged});
    frames += detail::record_frame(WorkerFrame::Done, detail::DoneEvent{token});
  }
  frames += detail::frame_bytes(std::to_underlying(WorkerFrame::Ended), "\x01\x02\x03");
  frames += detail::frame_bytes(200, "no such frame");
  // On the events pipe, which the runner's process holds twice, both ends.
  int told = 0;
  for (int fd = 3; fd < 256; ++fd) {
    if (writes_to_a_pipe(fd) && held_by_the_runner(fd) == 2) {
      (void)!::write(fd, frames.data(), frames.size());
      ++told;
    }
  }
  qor::check::out() << "forged every frame on the events pipe\n";
  QOR_ASSERT(told == 0);
}

// Passes, and once its verdict is handed over garbles, from an exit
// handler, every writable mapping it shares: under process isolation, its
// keeper's verdict slot among them.
QOR_CHECK(garbles_its_verdict_on_the_way_out) {
  std::atexit([] {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range;
      std::string permissions;
      fields >> range >> permissions;
      if (permissions != "rw-s") continue;
      const std::size_t dash = range.find('-');
      const auto start =
          static_cast<std::uintptr_t>(std::stoull(range.substr(0, dash), nullptr, 16));
      const auto end =
          static_cast<std::uintptr_t>(std::stoull(range.substr(dash + 1), nullptr, 16));
      // NOLINTNEXTLINE(performance-no-int-to-ptr): an address /proc gave
      std::memset(reinterpret_cast<void*>(start), 0xA5, end - start);
    }
  });
}

// Starts a frame on the runner's pipes that would never end, then passes.
QOR_CHECK(starts_an_endless_frame) {
  const std::array<char, 5> header{3, '\xf0', '\xff', '\xff', '\xff'};
  write_to_every_pipe(std::string_view(header.data(), header.size()));
  const std::string filler(std::size_t{1} << 20, '\0');
  write_to_every_pipe(filler);
}

}  // namespace forge

namespace {

// Whether this is the first try of the checks that share the file the
// variable `name` names, which the first try leaves behind; false without
// the variable.
bool first_try(const char* name) {
  const char* file = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (file == nullptr) return false;
  if (std::FILE* seen = std::fopen(file, "r")) {
    std::fclose(seen);
    return false;
  }
  std::FILE* mark = std::fopen(file, "w");
  QOR_ASSERT(mark != nullptr);
  std::fclose(mark);
  return true;
}

}  // namespace

namespace retry {

// Fails on its first try and passes on the next: the first try leaves the
// file QOR_RETRY_FILE names behind. Without the variable it passes.
QOR_CHECK(fails_on_the_first_try) {
  if (!first_try("QOR_RETRY_FILE")) return;
  qor::check::out() << "first try\n";
  QOR_ASSERT(!"the first try fails");
}

// Aborts on its first try and passes on the next, as the one above fails,
// by the file QOR_CRASH_FILE names.
QOR_CHECK(crashes_on_the_first_try) {
  if (!first_try("QOR_CRASH_FILE")) return;
  std::cout << "crashing on the first try" << std::endl;
  std::abort();
}

}  // namespace retry

namespace session {
namespace {

// Forks a process into a session of its own, out of the check's process
// group, that lives on under the name QOR_LEFTOVER_NAME gives (at most 15
// characters), for the tests to look for.
void leave_a_process() {
  if (::fork() == 0) {
    ::setsid();
    const char* name = std::getenv("QOR_LEFTOVER_NAME");  // NOLINT(concurrency-mt-unsafe)
    ::prctl(PR_SET_NAME, name != nullptr ? name : "qor-leftover");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
}

}  // namespace

QOR_CHECK(leaves_a_process_and_hangs) {
  leave_a_process();
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

QOR_CHECK(leaves_a_process_in_a_new_session) { leave_a_process(); }

}  // namespace session

namespace escape {
namespace {

const char* leftover_name() {
  const char* name = std::getenv("QOR_LEFTOVER_NAME");  // NOLINT(concurrency-mt-unsafe)
  return name != nullptr ? name : "qor-leftover";
}

// A process no longer the check's child nor in its session: a double fork
// and setsid, named for the tests to look for.
void leave_a_daemon() {
  if (::fork() == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::prctl(PR_SET_NAME, leftover_name());
      std::signal(SIGTERM, SIG_IGN);
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    std::_Exit(0);
  }
  // The first fork is gone at once; the daemon lives on without a parent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// Gives up being the subreaper of what it starts, then leaves a daemon.
QOR_CHECK(drops_the_subreaper_and_leaves_a_daemon) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  leave_a_daemon();
}

// Leaves itself no descriptor to spare, then leaves a daemon.
QOR_CHECK(lowers_its_descriptor_limit_and_leaves_a_daemon) {
  const rlimit four{4, 4};
  ::setrlimit(RLIMIT_NOFILE, &four);
  leave_a_daemon();
}

// Leaves a daemon, then kills the keeper that reaps what it leaves.
QOR_CHECK(kills_its_keeper_after_leaving_a_daemon) {
  QOR_ASSERT(parent_runs_this_program());
  leave_a_daemon();
  ::kill(::getppid(), SIGKILL);
  for (;;)
    ::pause();
}

// Leaves a daemon, then sends its keeper the signal QOR_KEEPER_SIGNAL
// names by number (SIGSTOP by default) and hangs: a keeper killed or
// stopped can neither end the check at its time-out nor reap the daemon.
QOR_CHECK(signals_its_keeper_after_leaving_a_daemon) {
  QOR_ASSERT(parent_runs_this_program());
  const char* number = std::getenv("QOR_KEEPER_SIGNAL");  // NOLINT(concurrency-mt-unsafe)
  leave_a_daemon();
  ::kill(::getppid(), number != nullptr ? std::stoi(number) : SIGSTOP);
  for (;;)
    ::pause();
}

// With its parent-death signal cleared, lets the run settle (the runner's
// threads that started with it end), then takes the name the test looks
// for and hangs.
[[noreturn]] void settle_named_and_hang() {
  ::prctl(PR_SET_PDEATHSIG, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::prctl(PR_SET_NAME, leftover_name());
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Closes every descriptor from 3 on, the worker's watch on the runner among
// them, leaves a daemon and hangs.
QOR_CHECK(closes_every_descriptor_and_hangs) {
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  leave_a_daemon();
  settle_named_and_hang();
}

// The same, with a file of its own at each number it closed: the worker's
// watch on the runner among them, which then never says the runner has gone.
QOR_CHECK(reuses_every_descriptor_and_hangs) {
  const int highest = ::fcntl(0, F_DUPFD, 3);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  for (int fd = 3; fd <= highest + 8;) {
    fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
  }
  leave_a_daemon();
  settle_named_and_hang();
}

// Takes the name the tests look for and hangs, changing nothing else.
QOR_CHECK(hangs_named) {
  ::prctl(PR_SET_NAME, leftover_name());
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Ignores SIGTERM and blocks every signal it can, leaves a daemon and hangs,
// both named for the tests to look for.
QOR_CHECK(ignores_every_signal_and_hangs) {
  leave_a_daemon();
  ::prctl(PR_SET_NAME, leftover_name());
  ::prctl(PR_SET_PDEATHSIG, 0);
  std::signal(SIGTERM, SIG_IGN);
  sigset_t all{};
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace escape

namespace descriptors {
namespace {

// Writes "the check's own data" to the file QOR_FD_FILE names, which gets
// the lowest free descriptor.
void write_own_file() {
  const char* path = std::getenv("QOR_FD_FILE");  // NOLINT(concurrency-mt-unsafe)
  QOR_ASSERT(path != nullptr);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  QOR_ASSERT(fd >= 0);
  constexpr std::string_view DATA = "the check's own data\n";
  QOR_ASSERT(::write(fd, DATA.data(), DATA.size()) == static_cast<ssize_t>(DATA.size()));
  // Left open: whatever the runner writes next must not land here.
}

}  // namespace

QOR_CHECK(closes_3) { ::close(3); }

QOR_CHECK(closes_every_descriptor_from_3_and_opens_a_file) {
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  write_own_file();
}

QOR_CHECK(dup2s_over_3) {
  const int null = ::open("/dev/null", O_WRONLY);
  QOR_ASSERT(null >= 0);
  ::dup2(null, 3);
}

QOR_CHECK(opens_a_file) { write_own_file(); }

}  // namespace descriptors

namespace huge {

// An equality that fails on a value of QOR_FLOOD_MIB mebibytes.
QOR_CHECK(fails_on_a_huge_value) {
  const std::string value(flood_bytes(), 'x');
  QOR_ASSERT_EQ(value, std::string("small"));
}

}  // namespace huge

namespace streams {

// One byte on standard output, a pause, then a line on standard error, then
// a failure: in a process of its own both streams are the check's output,
// whole and in order.
QOR_CHECK(writes_a_byte_then_to_standard_error) {
  QOR_ASSERT(::write(STDOUT_FILENO, "<", 1) == 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  constexpr std::string_view LINE = "to standard error>\n";
  QOR_ASSERT(::write(STDERR_FILENO, LINE.data(), LINE.size()) == static_cast<ssize_t>(LINE.size()));
  QOR_ASSERT(false);
}

// Prints through std::cout and C stdio from a thread it starts and joins:
// a thread that runs no check, whose text is no check's.
QOR_CHECK(prints_from_a_thread_it_joins) {
  std::thread([] {
    std::cout << "printed by a thread of the check through cout\n" << std::flush;
    std::printf("printed by a thread of the check through printf\n");
    std::fflush(stdout);
  }).join();
}

}  // namespace streams

namespace late {
namespace {

std::atomic<bool> writer_left{false};
std::atomic<bool> late_text_written{false};

}  // namespace

// Leaves a thread that writes to the check's stream once the check is over.
QOR_CHECK(leaves_a_writing_thread) {
  std::ostream& stream = qor::check::out();
  stream << "written by the check itself\n";
  writer_left = true;
  std::thread([&stream] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream << "written after its check ended\n" << std::flush;
    late_text_written = true;
  }).detach();
}

// Run after the check above in the same process: waits until the thread
// it left has written, then fails, so that its own output is shown.
QOR_CHECK(runs_after_the_writer) {
  qor::check::out() << "written by the next check\n";
  for (int i = 0; writer_left && !late_text_written && i < 10'000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  qor::check::fail("shows its output");
}

}  // namespace late

namespace patience {

QOR_CHECK(sleeps_a_moment) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

}  // namespace patience

namespace signals {

// Sends its keeper a signal the report's process handles and the keeper
// does not: the keeper ends (or, when the run was started with it ignored,
// goes on), and no other keeper with it.
QOR_CHECK(pipes_its_keeper) {
  QOR_ASSERT(parent_runs_this_program());
  ::kill(::getppid(), SIGPIPE);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace signals

namespace state {

// Leaves the shared streams in hexadecimal, printing nothing.
QOR_CHECK(leaves_cout_in_hex) {
  std::cout << std::hex << std::showbase << std::uppercase;
  qor::check::out() << std::hex << std::showbase;
}

// Passes only when the stream it is given is fresh: decimal, as a check
// that did not touch it would expect.
QOR_CHECK(sees_a_fresh_stream) { QOR_ASSERT((qor::check::out().flags() & std::ios::hex) == 0); }

}  // namespace state

namespace input {

// Reads its standard input to the end.
QOR_CHECK(reads_to_the_end) {
  std::array<char, 256> buffer{};
  while (::read(STDIN_FILENO, buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace input

namespace timeout {

QOR_CHECK(writes_then_hangs) {
  qor::check::out() << "written before the hang\n";
  std::printf("printed before the hang\n");
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace timeout

namespace stop {

QOR_CHECK(stops_itself) { std::raise(SIGSTOP); }

}  // namespace stop

namespace width {
namespace {

// Passes once both checks of the pair run at the same time.
void meet() {
  static std::atomic<int> arrived{0};
  ++arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QOR_ASSERT(arrived.load() >= 2);
}

}  // namespace

// Kills its own worker, with no word, on its first try only: the file
// QOR_KILL_FILE names marks that it did.
QOR_CHECK(kills_its_worker_once) {
  if (!first_try("QOR_KILL_FILE")) return;
  ::kill(::getpid(), SIGKILL);
}

QOR_CHECK(lingers) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

QOR_CHECK(meets_a) { meet(); }

QOR_CHECK(meets_b) { meet(); }

}  // namespace width

namespace {

constexpr std::array CHECKS{
    qor::check::describe("--list", &hostile::named_like_list, hostile::named_like_list_location),
    qor::check::describe("-q", &hostile::named_like_quiet, hostile::named_like_quiet_location),
    QOR_DESCRIBE(cpus, may_use_every_processor_of_the_run),
    QOR_DESCRIBE(crash, aborts),
    QOR_DESCRIBE(crash, overflows_the_stack),
    QOR_DESCRIBE(crash, prints_and_aborts),
    QOR_DESCRIBE(crash, prints_much_and_aborts),
    QOR_DESCRIBE(crash, segfaults),
    QOR_DESCRIBE(crash, terminates),
    QOR_DESCRIBE(descriptors, closes_3),
    QOR_DESCRIBE(descriptors, closes_every_descriptor_from_3_and_opens_a_file),
    QOR_DESCRIBE(descriptors, dup2s_over_3),
    QOR_DESCRIBE(descriptors, opens_a_file),
    QOR_DESCRIBE(directory, changes_to_the_root),
    QOR_DESCRIBE(ending, exit_zero),
    QOR_DESCRIBE(ending, quick_exit_zero),
    QOR_DESCRIBE(ending, underscore_exit_zero),
    QOR_DESCRIBE(escape, closes_every_descriptor_and_hangs),
    QOR_DESCRIBE(escape, drops_the_subreaper_and_leaves_a_daemon),
    QOR_DESCRIBE(escape, hangs_named),
    QOR_DESCRIBE(escape, ignores_every_signal_and_hangs),
    QOR_DESCRIBE(escape, kills_its_keeper_after_leaving_a_daemon),
    QOR_DESCRIBE(escape, lowers_its_descriptor_limit_and_leaves_a_daemon),
    QOR_DESCRIBE(escape, reuses_every_descriptor_and_hangs),
    QOR_DESCRIBE(escape, signals_its_keeper_after_leaving_a_daemon),
    QOR_DESCRIBE(flood, fails_after_the_flood),
    QOR_DESCRIBE(flood, passes_after_the_flood),
    QOR_DESCRIBE(forge, garbles_its_verdict_on_the_way_out),
    QOR_DESCRIBE(forge, names_another_in_a_note_and_aborts),
    QOR_DESCRIBE(forge, prints_a_passing_report_and_exits),
    QOR_DESCRIBE(forge, starts_an_endless_frame),
    QOR_DESCRIBE(forge, tells_every_frame_a_worker_tells),
    QOR_DESCRIBE(huge, fails_on_a_huge_value),
    QOR_DESCRIBE(late, leaves_a_writing_thread),
    QOR_DESCRIBE(late, runs_after_the_writer),
    QOR_DESCRIBE(patience, sleeps_a_moment),
    QOR_DESCRIBE(raw, writes_a_mebibyte_to_descriptor_1),
    QOR_DESCRIBE(retry, crashes_on_the_first_try),
    QOR_DESCRIBE(retry, fails_on_the_first_try),
    QOR_DESCRIBE(session, leaves_a_process_and_hangs),
    QOR_DESCRIBE(session, leaves_a_process_in_a_new_session),
    QOR_DESCRIBE(signals, pipes_its_keeper),
    QOR_DESCRIBE(state, leaves_cout_in_hex),
    QOR_DESCRIBE(state, sees_a_fresh_stream),
    qor::check::describe("stdin::reads_to_the_end", &input::reads_to_the_end,
                         input::reads_to_the_end_location),
    QOR_DESCRIBE(stop, stops_itself),
    QOR_DESCRIBE(streams, prints_from_a_thread_it_joins),
    QOR_DESCRIBE(streams, writes_a_byte_then_to_standard_error),
    QOR_DESCRIBE(timeout, writes_then_hangs),
    QOR_DESCRIBE(width, kills_its_worker_once),
    QOR_DESCRIBE(width, lingers),
    QOR_DESCRIBE(width, meets_a),
    QOR_DESCRIBE(width, meets_b),
};
static_assert(qor::check::is_sorted_unique(CHECKS), "the registry must be sorted by name");

}  // namespace

std::uint32_t forge::index_of(std::string_view name) {
  for (std::size_t i = 0; i < CHECKS.size(); ++i) {
    if (CHECKS[i].name == name) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

int main(int argc, char** argv) { return qor::check::run(CHECKS, argc, argv); }
