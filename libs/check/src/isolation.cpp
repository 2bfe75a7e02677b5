// The report's side of process isolation: starting the keepers and asking
// them for checks.
#include "isolation.hpp"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "channel.hpp"
#include "judge.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "wire.hpp"

namespace qor::check::detail {
namespace {

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

Keepers::Keepers(std::size_t count, std::span<const Descriptor> registry, KeeperSettings settings)
    : registry_(registry) {
  // Whatever a keeper leaves when something ends it becomes this process's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  keepers_.reserve(count);
  const pid_t self = ::getpid();
  for (std::size_t i = 0; i < count; ++i) {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
      start_error_ = errno_text("socketpair", errno);
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The channels of the keepers before this one are the runner's alone.
      for (const Keeper& other : keepers_)
        ::close(other.channel);
      ::close(ends[0]);
      keep(ends[1], self, registry, settings);
    }
    ::close(ends[1]);
    if (pid < 0) {
      start_error_ = errno_text("fork", errno);
      ::close(ends[0]);
      break;
    }
    record_process(keepers_.size(), pid, SIGTERM);
    keepers_.push_back({pid, ends[0]});
  }
  reaped_.assign(keepers_.size(), 0);
}

Keepers::~Keepers() {
  // A keeper whose channel closes ends what it still has and exits.
  for (const Keeper& keeper : keepers_)
    ::close(keeper.channel);
  for (std::size_t i = 0; i < keepers_.size(); ++i)
    reap(i, 0);
}

void Keepers::reap(std::size_t slot, int signal) const {
  if (reaped_[slot] != 0) return;
  reaped_[slot] = 1;
  if (signal != 0) ::kill(keepers_[slot].pid, signal);
  int status = 0;
  while (::waitpid(keepers_[slot].pid, &status, 0) < 0 && errno == EINTR) {
  }
  record_process(slot, 0, 0);
}

ProcessEnd Keepers::run(std::size_t slot, const Descriptor& check, Capture& output) const {
  ProcessEnd end;
  if (slot >= keepers_.size()) {
    end.start_error = start_error_.value_or("no keeper process");
    return end;
  }
  const Keeper& keeper = keepers_[slot];
  const auto index = static_cast<std::uint32_t>(&check - registry_.data());
  FrameReader reader(keeper.channel);
  if (send_all(keeper.channel,
               std::string_view(reinterpret_cast<const char*>(&index), sizeof index))) {
    while (auto frame = reader.next()) {
      if (frame->type == static_cast<std::uint8_t>(KeeperFrame::Output)) {
        output.append(frame->payload);
        continue;
      }
      if (frame->type != static_cast<std::uint8_t>(KeeperFrame::End)) break;
      if (auto decoded = wire::decode<ProcessEnd>(frame->payload)) return std::move(*decoded);
      break;
    }
  }
  // The keeper is gone (something ended it) or speaks no more: what it
  // kept is this process's, as the subreaper of the run, once the keeper is
  // reaped. (Its channel closes before its children are handed on: a sweep
  // before the reap could miss them.)
  end.start_error = "the check's keeper process ended";
  reap(slot, SIGKILL);
  end_children([](pid_t pid) { return is_recorded_process(pid); });
  return end;
}

Outcome Isolated::run(const Descriptor& check, std::size_t worker) {
  Capture output(options_.output_limit);
  const auto start = std::chrono::steady_clock::now();
  ProcessEnd end = keepers_.run(worker, check, output);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return judge_exit(check, output.take(), std::move(end), seconds, options_.timeout);
}

}  // namespace qor::check::detail
