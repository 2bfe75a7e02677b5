// The default mode's worker process: the checks run on threads in a process
// of their own, forked from the report's process, which never runs a
// check's code. The worker tells every event on a pipe, as a frame; a fatal
// signal or an exit during a check is noted on a second pipe, in one write,
// before it takes its course. When the worker dies, the supervisor fails the
// check that killed it, runs again the checks that were running beside it
// and starts a new worker for the rest.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "outcome.hpp"
#include "plan.hpp"
#include "qor/check/check.hpp"
#include "qor/check/options.hpp"
#include "report.hpp"
#include "selection.hpp"
#include "verdict.hpp"

namespace qor::check::detail {

// ---- What a worker process tells ----------------------------------------

enum class WorkerFrame : std::uint8_t { Started = 1, Slow = 2, Ended = 3, Done = 4 };
// What the report's process tells a worker (--nocapture): that it wrote the
// line of the check the worker told it starts.
enum class ReportFrame : std::uint8_t { Announced = 1 };

// `check` is an index into the registry, the same in both processes.
// `token` is the worker's own (WorkerChannels::token): a frame without it
// was written by a check, not by the worker, and is no one's word.
struct StartedEvent {
  std::uint64_t token = 0;
  std::uint32_t check = 0;
};
struct SlowEvent {
  std::uint64_t token = 0;
  std::uint32_t check = 0;
  std::uint64_t seconds = 0;
};
struct EndedEvent {
  std::uint64_t token = 0;
  std::uint32_t check = 0;
  Outcome outcome;
};
struct DoneEvent {
  std::uint64_t token = 0;
};

template <class Io, class E>
requires std::same_as<std::remove_const_t<E>, StartedEvent>
void walk(Io& io, E& e) { io(e.token, e.check); }
template <class Io, class E>
requires std::same_as<std::remove_const_t<E>, SlowEvent>
void walk(Io& io, E& e) { io(e.token, e.check, e.seconds); }
template <class Io, class E>
requires std::same_as<std::remove_const_t<E>, EndedEvent>
void walk(Io& io, E& e) { io(e.token, e.check, e.outcome); }
template <class Io, class E>
requires std::same_as<std::remove_const_t<E>, DoneEvent>
void walk(Io& io, E& e) { io(e.token); }

// The status a worker process ends with when a check closed the pipe it
// reports on and /proc cannot open it again.
inline constexpr int LOST_CHANNEL = 70;

// ---- The report's side ------------------------------------------------------

struct SupervisedRun {
  // Checks never started (--fail-fast).
  std::vector<const Descriptor*> never_started;
  // Checks left to run because no worker process could be started (why
  // not: `why_left`); the report's process runs them itself.
  std::vector<Planned> left;
  std::string why_left;
  // The exit status of a worker that ended badly after all its checks (a
  // sanitizer's leak report, say), if one did.
  std::optional<int> worker_failed;
};

// Runs `planned` in worker processes, telling `ledger` every event and
// flushing `sinks` as the pool would, as far as worker processes can be
// started.
[[nodiscard]] SupervisedRun supervise(std::span<const Descriptor> registry,
                                      std::span<const Planned> planned, const Options& options,
                                      const Plan& plan, Ledger& ledger,
                                      std::span<ReportSink* const> sinks);

// ---- The worker's side ------------------------------------------------------

// The descriptors a worker process is given.
struct WorkerChannels {
  int events = -1;  // its events as frames, written at once when `immediate`
  int notes = -1;   // a Note on a fatal end
  // When valid, the worker waits for a byte here after telling that a check
  // starts, so that the report's line comes before anything the check
  // prints itself (--nocapture).
  int ack = -1;
  bool immediate = false;
  // The report process's reading ends, as numbered there, to open the pipes
  // again through /proc when a check closed the worker's ends.
  int events_read = -1;
  int notes_read = -1;
  // The run's first worker process: later ones leave the notes it gave.
  bool first = true;
  // Its checks run one at a time, whatever the plan's workers (a culprit
  // is being looked for, or a check that crashed one runs again).
  bool alone = false;
  // The pipe its descriptors 1 and 2 become (reading end first), unless
  // -1 (--nocapture).
  std::array<int, 2> raw{-1, -1};
  // What every note of this worker's carries, chosen afresh for each.
  std::uint64_t token = 0;
  // The report keeps a status line, which the worker's notes clear first.
  bool status_line = false;
};

// The worker process's life, after the fork: runs `planned` on `plan`'s
// threads and tells what happens on `channels`. Never returns.
[[noreturn]] void serve_worker(const WorkerChannels& channels, pid_t parent,
                               std::span<const Descriptor> registry,
                               std::span<const Planned> planned, const Options& options,
                               const Plan& plan);

}  // namespace qor::check::detail
