// The keeper starter: forked by the report's process after the keepers and
// before any thread, it has one thread and the report's state, so it can
// still clone a keeper safely when the report's process, by then running
// threads, no longer can. Each keeper it makes is the report's child.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "channel.hpp"
#include "fd.hpp"
#include "isolation.hpp"
#include "signals.hpp"

namespace qor::check::detail {

void start_keepers(int channel, pid_t parent, std::span<const Descriptor> registry,
                   const KeeperSettings& settings) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  // The report process's handlers are not the starter's: it has nothing to
  // end, and the run's end kills it.
  reset_signals();
  FrameReader requests(channel, sizeof(StartRequest));
  while (const auto frame = requests.next()) {
    if (!frame_record<StartRequest>(*frame, StarterFrame::Start)) break;
    std::array<int, 2> ends{-1, -1};
    StartedKeeper started;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0) {
      // Cloned as a child of the report's process, not of this one; with
      // no stack given, the child goes on on a copy of this one's, as after
      // a fork. This process has one thread, so nothing is held by another.
      started.pid = static_cast<pid_t>(
          ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
      if (started.pid == 0) {
        ::close(channel);
        ::close(ends[0]);
        keep(ends[1], parent, registry, settings);
      }
      ::close(ends[1]);
    }
    const bool told = send_with_descriptor(channel, record_frame(StarterFrame::Started, started),
                                           started.pid > 0 ? ends[0] : -1);
    close_if_open(ends[0]);
    if (!told) break;
  }
  ::_exit(0);
}

}  // namespace qor::check::detail
