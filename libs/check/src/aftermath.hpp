// What a worker process's death says, decided from what the report's
// process saw of it alone: which check it is blamed on, and how the checks
// it had not ended run again. The supervisor acts on it; nothing here
// touches a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor/check/check.hpp"
#include "selection.hpp"
#include "signals.hpp"

namespace qor::check::detail {

// A dead worker's batch as the report's process saw it.
struct DeathScene {
  std::span<const Descriptor> registry;
  // The worker's checks, in the order it took them.
  std::vector<Planned> batch;
  // Per registry index: ended (its end was heard), and running (its start
  // was heard, its end not).
  std::span<const char> ended;
  std::span<const char> running;
  // The note it left, if one carried its token; its wait status.
  std::optional<Note> note;
  int status = 0;
  // Its checks ran one at a time, to find a culprit.
  bool careful = false;
  // Every start and end was heard as it happened.
  bool immediate = false;
  // The workers (threads) it ran its checks on.
  std::size_t workers = 1;
};

struct Aftermath {
  // The check the death is blamed on, if any can be; the one its note
  // names, if any.
  const Descriptor* blamed = nullptr;
  const Descriptor* noted = nullptr;
  // It ran nothing, one check at a time: every check it had not ended
  // fails, as the next worker would die the same way.
  bool none_ran = false;
  // To run again one at a time, and again at the run's width.
  std::vector<Planned> suspects;
  std::vector<Planned> again;
};

[[nodiscard]] Aftermath aftermath(const DeathScene& scene);

}  // namespace qor::check::detail
