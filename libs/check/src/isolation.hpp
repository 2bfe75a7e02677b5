// Process isolation: each check in a process of its own, at the cost of a
// fork. One keeper per worker, forked from the report's process before any
// thread starts, forks each check's process from its own single thread,
// waits for it, ends what it leaves and tells the runner how it ended. The
// check's code never runs in a keeper, so nothing it does to its own
// process (its limits, signals, descriptors or subreaper flag) hides a
// leftover or loses a verdict.
//
// A check may still kill or stop its keeper. The report's process then ends
// that keeper (a stopped one once the check is past its time-out and a
// grace), fails the check with the cause and puts a new keeper in its
// place. The new keeper cannot be forked by the report's process, which
// runs the pool's threads by then: a child of a process with threads may
// find a lock held forever. It comes from the keeper starter, a process
// forked after the keepers, before any thread, with the report's state,
// that only waits for requests and clones each new keeper as a child of the
// report's process (CLONE_PARENT), so the report reaps it and sees how it
// ended as for any other keeper.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "capture.hpp"
#include "pool.hpp"
#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "verdict.hpp"

namespace qor::check::detail {

struct KeeperSettings {
  // --timeout, --nocapture (the check's output goes straight to the run's
  // standard output and error) and --output-limit.
  const Options& options;
  // This kernel has pidfds; without them the wait for a process polls.
  bool pidfd = true;
};

// The keepers of a run, as the report's process holds them.
class Keepers {
 public:
  // Forks `count` keepers for `registry`, then the keeper starter; call it
  // before any other thread starts. Those that cannot be forked are
  // missing: count() says how many there are, start_error() why some are
  // not.
  Keepers(std::size_t count, std::span<const Descriptor> registry, KeeperSettings settings);
  ~Keepers();
  Keepers(const Keepers&) = delete;
  Keepers& operator=(const Keepers&) = delete;

  [[nodiscard]] std::size_t count() const { return keepers_.size(); }
  [[nodiscard]] const std::optional<std::string>& start_error() const { return start_error_; }

  // Runs `check` in a new process of keeper `slot`, appending what the
  // process writes to `output` as it comes. One check at a time per slot;
  // slots may run at once. A keeper that ends, or that has not told how its
  // check ended by the check's time-out and a grace, is ended and replaced.
  [[nodiscard]] ProcessEnd run(std::size_t slot, const Descriptor& check, Capture& output);

 private:
  struct Keeper {
    pid_t pid = 0;
    int channel = -1;
  };
  // Forks a child with a socket to this process, its channel: the child
  // closes the keepers' channels, which are this process's alone, and
  // lives `life(its end)`, which never returns.
  template <class Life>
  [[nodiscard]] std::expected<Keeper, std::string> fork_with_channel(Life life);
  // Forks the keeper starter, after the keepers.
  void start_starter(std::span<const Descriptor> registry, const KeeperSettings& settings,
                     pid_t self);
  // Keeps the calling thread, and so keeper `slot`, to the processor of
  // that slot: a short check's start and end are then handed over without
  // waking another processor, which would cost it more than its fork. The
  // check's own process gets the run's processors back. The processor, or
  // -1 for none.
  int keep_to(std::size_t slot);
  // Reaps keeper `slot` once, sending it `signal` first unless 0: then
  // whatever it kept is this process's child. Its wait status.
  int reap(std::size_t slot, int signal);
  // Ends keeper `slot`, which stopped speaking (`overdue`: its check is past
  // its time-out and the grace), ends what it kept, puts a new keeper in its
  // place and says in `end` why the check has no verdict.
  void replace(std::size_t slot, bool overdue, ProcessEnd& end);
  std::span<const Descriptor> registry_;
  std::optional<std::uint64_t> timeout_;
  // The processors the run may use, as it started, and the one each slot
  // keeps to (-1 until its first check).
  cpu_set_t run_cpus_{};
  std::vector<int> cpus_;
  std::vector<int> slot_cpus_;
  std::vector<Keeper> keepers_;
  // Per keeper: reaped already (its pid is no longer this process's).
  std::vector<char> reaped_;
  // The keeper starter, recorded for the signal handlers in the place after
  // the keepers'; pid 0 when it could not be forked.
  Keeper starter_;
  std::size_t starter_place_ = 0;
  // Held while a keeper is replaced: what an ended keeper kept is ended
  // with every other unrecorded child of this process, never a new keeper
  // another worker is starting.
  std::mutex replacing_;
  std::optional<std::string> start_error_;
};

// Each try of a check in a process of its own, through the keeper of the
// worker that runs it.
class Isolated final : public Executor {
 public:
  Isolated(Keepers& keepers, const Options& options) : keepers_(keepers), options_(options) {}
  [[nodiscard]] Outcome run(const Descriptor& check, std::size_t worker) override;
  // One check at a time per keeper; where none could be started, one
  // worker, whose checks fail with the reason.
  [[nodiscard]] std::size_t width() const override {
    return std::max<std::size_t>(1, keepers_.count());
  }

 private:
  Keepers& keepers_;
  const Options& options_;
};

// The keeper's own loop, in the forked process: runs each check it is
// asked for until the channel closes. Never returns.
[[noreturn]] void keep(int channel, pid_t parent, std::span<const Descriptor> registry,
                       const KeeperSettings& settings);

// The keeper starter's loop, in the forked process: for each slot number
// read from `channel`, clones a keeper as a child of `parent` and answers
// with its pid and the report's end of its channel, until the channel
// closes. Never returns.
[[noreturn]] void start_keepers(int channel, pid_t parent, std::span<const Descriptor> registry,
                                const KeeperSettings& settings);

// ---- What a keeper and the keeper starter are told, and tell ----

// Frames to a keeper, and from it.
enum class KeeperAsk : std::uint8_t { Run = 1 };
enum class KeeperFrame : std::uint8_t { Output = 1, End = 2 };
// Frames to the keeper starter, and from it.
enum class StarterFrame : std::uint8_t { Start = 1, Started = 2 };

// What the report's process asks a keeper for: a check, by its index in the
// registry, and the processor the asking thread runs on (-1: unknown),
// which the keeper keeps to.
struct KeeperRequest {
  std::uint32_t check = 0;
  std::int32_t cpu = -1;
};
// A new keeper for slot `slot`.
struct StartRequest {
  std::uint32_t slot = 0;
};
// The new keeper (pid -1: none could be made); the report's end of its
// channel travels beside the frame.
struct StartedKeeper {
  std::int32_t pid = -1;
};

template <class Io, class R>
requires std::same_as<std::remove_const_t<R>, KeeperRequest>
void walk(Io& io, R& r) { io(r.check, r.cpu); }
template <class Io, class R>
requires std::same_as<std::remove_const_t<R>, StartRequest>
void walk(Io& io, R& r) { io(r.slot); }
template <class Io, class R>
requires std::same_as<std::remove_const_t<R>, StartedKeeper>
void walk(Io& io, R& r) { io(r.pid); }

// The size of a StartedKeeper frame, which is read as one message.
inline constexpr std::size_t STARTED_KEEPER_FRAME =
    1 + sizeof(std::uint32_t) + sizeof(std::int32_t);

}  // namespace qor::check::detail
