#include "aftermath.hpp"

#include <sys/wait.h>

#include <algorithm>

namespace qor::check::detail {
namespace {

std::size_t index(const DeathScene& scene, const Descriptor& check) {
  return static_cast<std::size_t>(&check - scene.registry.data());
}

bool contains(const std::vector<Planned>& list, const Descriptor* check) {
  return std::ranges::find(list, check, &Planned::check) != list.end();
}

// The check a note names, when it names one of the batch that had not
// ended (and that had started, where every start was heard).
const Descriptor* noted_check(const DeathScene& scene) {
  if (!scene.note) return nullptr;
  const auto named = std::ranges::find_if(
      scene.batch, [&](const Planned& p) { return index(scene, *p.check) == scene.note->check; });
  if (named == scene.batch.end() || scene.ended[scene.note->check] != 0) return nullptr;
  if (scene.immediate && scene.running[scene.note->check] == 0) return nullptr;
  return named->check;
}

// Whether the way the worker ended is the one its note tells. An exit
// noted while another check's signal ended the process (or one signal
// noted and another taking it) tells nothing for sure.
bool agrees(const Note& note, int status) {
  if (note.cause == Note::Cause::Exit) {
    return WIFEXITED(status) &&
           (note.signal == Note::UNKNOWN || WEXITSTATUS(status) == note.signal);
  }
  return !WIFSIGNALED(status) || WTERMSIG(status) == note.signal;
}

// What may have run when nothing names a culprit, to try again one at a
// time. Where every start was heard, that is what was heard to run.
// Otherwise: checks are handed out in their order, each worker holding one
// at a time, so whatever ran is among the first unended ones, as many as
// there were workers. A noted check is among them, whether it was heard to
// start or not.
std::vector<Planned> suspects_of(const DeathScene& scene, const std::vector<Planned>& lost,
                                 const std::vector<Planned>& running, const Descriptor* noted) {
  std::vector<Planned> suspects;
  if (scene.immediate) {
    suspects = running;
  } else {
    const std::size_t width = std::min(scene.workers, lost.size());
    suspects.assign(lost.begin(), lost.begin() + static_cast<std::ptrdiff_t>(width));
  }
  if (noted != nullptr && !contains(suspects, noted))
    suspects.push_back(*std::ranges::find(scene.batch, noted, &Planned::check));
  return suspects;
}

}  // namespace

Aftermath aftermath(const DeathScene& scene) {
  std::vector<Planned> lost;
  std::vector<Planned> running;
  for (const Planned& p : scene.batch) {
    if (scene.ended[index(scene, *p.check)] != 0) continue;
    lost.push_back(p);
    if (scene.running[index(scene, *p.check)] != 0) running.push_back(p);
  }
  Aftermath after;
  after.noted = noted_check(scene);
  if (after.noted != nullptr) {
    if (scene.careful || agrees(*scene.note, scene.status)) after.blamed = after.noted;
  } else if (scene.immediate && running.size() == 1) {
    after.blamed = running.front().check;
  }
  const bool progress = lost.size() < scene.batch.size();
  if (after.blamed != nullptr) {
    for (const Planned& p : lost) {
      if (p.check != after.blamed) after.again.push_back(p);
    }
  } else if (scene.careful && !progress && running.empty()) {
    after.none_ran = true;
  } else if (scene.careful) {
    after.suspects = std::move(lost);
  } else {
    // What may have run is tried again one at a time; the rest keeps the
    // run's width.
    after.suspects = suspects_of(scene, lost, running, after.noted);
    for (const Planned& p : lost) {
      if (!contains(after.suspects, p.check)) after.again.push_back(p);
    }
  }
  return after;
}

}  // namespace qor::check::detail
