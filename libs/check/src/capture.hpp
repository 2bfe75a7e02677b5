// A check's captured output: what out() writes while the check runs, held
// within a bound (the first and the last half are kept, and a line says how
// much was cut between them), and the streams out() gives.
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace qor::check::detail {

class Capture final : public std::streambuf {
 public:
  // Keeps at most about `limit` bytes of text; 0 keeps everything.
  explicit Capture(std::size_t limit = 0);

  // Starts over with nothing held, keeping the bound.
  void reset();
  void append(std::string_view text);
  // The kept text, with "[... N bytes not kept ...]" on a line of its own
  // where text was cut; leaves the capture empty.
  [[nodiscard]] std::string take();
  // Writes the kept text to `fd` without allocating, for a crash handler.
  void write_to(int fd) const noexcept;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;

 private:
  // Everything while under the bound; then the first half of it.
  std::string head_;
  // The last limit/2 bytes, as a ring starting at ring_start_.
  std::string tail_;
  std::size_t ring_start_ = 0;
  std::size_t limit_;
  // Bytes appended since the last reset, kept or not.
  std::size_t appended_ = 0;
};

// `text` kept to about its first `limit` bytes, with "[... N bytes not
// kept ...]" on a line after them where it was cut; 0 keeps it whole.
void bound_text(std::string& text, std::size_t limit);

class CheckStream;

// The stream of the check the calling thread runs, as out() gives it;
// nullptr when the thread runs none or its output is not captured.
[[nodiscard]] std::ostream* check_stream();

// Makes out() on this thread write to `target` (nullptr: standard output)
// until the guard ends. The stream out() gives is made on first use; when
// the guard ends it drops what it is given, but lives on for the rest of
// the process, since a thread the check left may still hold it.
class SinkScope {
 public:
  explicit SinkScope(std::streambuf* target);
  ~SinkScope();
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

  // The stream out() gives under this guard.
  std::ostream& stream();
  // Whether that stream is a check's capture (not standard output).
  [[nodiscard]] bool captures() const { return target_ != nullptr; }

 private:
  std::streambuf* target_;
  CheckStream* stream_ = nullptr;
  SinkScope* previous_;
};

}  // namespace qor::check::detail
