// The thread-local sink behind out(): the runner points it at a check's
// capture buffer for the time the check runs on that thread.
#pragma once

#include <ostream>

namespace qor::check::detail {

// Makes out() on this thread write to `sink` (nullptr: standard output)
// until the returned guard ends.
class SinkScope {
 public:
  explicit SinkScope(std::ostream* sink);
  ~SinkScope();
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  std::ostream* previous_;
};

}  // namespace qor::check::detail
