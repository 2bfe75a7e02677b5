// The report's way out: a buffer written with write(2) in blocks, so that a
// report to a pipe or a file costs a system call per block, not per line,
// and a failed write is remembered instead of lost. On a terminal it may
// keep a footer under the report, erased and drawn again in the same write
// as the text, so that the footer costs no system call of its own.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "channel.hpp"
#include "report.hpp"

namespace qor::check::detail {
namespace {

// Text gathered beyond this is written at the end of the event.
constexpr std::size_t BLOCK_SIZE = std::size_t{64} << 10;

// To the start of the line, and the line cleared from there.
constexpr std::string_view ERASE_LINE = "\r\x1b[K";

// The terminal's width, or 80 where it tells none.
std::size_t columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

ReportSink::ReportSink(int fd, bool immediate)
    : fd_(fd), immediate_(immediate), terminal_(::isatty(fd) == 1) {}

ReportSink::~ReportSink() {
  try {
    footer_ = nullptr;
    flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to tell
  }
}

ReportSink& ReportSink::operator<<(std::string_view text) {
  if (error_ || text.empty()) return *this;
  if (footer_ == nullptr) {
    if (buffer_.empty()) since_ = clock::now();
  } else if (!since_ && text.find('\n') != std::string_view::npos) {
    // Under a footer only whole lines go out: they go with its next drawing.
    since_ = clock::now();
    schedule(frame_ + FOOTER_INTERVAL);
  }
  buffer_.append(text);
  return *this;
}

ReportSink& ReportSink::operator<<(char c) { return *this << std::string_view(&c, 1); }

ReportSink& ReportSink::operator<<(std::uint64_t number) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void ReportSink::event_done() {
  if (immediate_ || buffer_.size() >= BLOCK_SIZE) {
    flush();
    return;
  }
  // Under a footer, the text and the footer go out as soon as a write is
  // allowed: at once after a quiet spell, so the report keeps its pace even
  // where no timer flushes.
  if (footer_ == nullptr) return;
  const auto since = pending_since();
  if (since && *since + FOOTER_INTERVAL <= clock::now()) flush();
}

std::optional<ReportSink::clock::time_point> ReportSink::pending_since() const {
  // After a failed write nothing is drawn or erased any more.
  if (footer_ != nullptr && !error_) {
    // The whole lines that wait and the footer go out together, when it is
    // due; it can be drawn only where a line starts.
    if (redraw_at_ && (at_line_start_ || since_)) return *redraw_at_ - FOOTER_INTERVAL;
    return std::nullopt;
  }
  if (!drawn_.empty() && !error_) return frame_;  // to be erased
  return buffer_.empty() ? std::nullopt : since_;
}

std::optional<ReportSink::clock::time_point> ReportSink::flush_due(clock::time_point now) {
  if (const auto since = pending_since(); since && *since + FLUSH_DELAY <= now) flush();
  const auto since = pending_since();
  return since ? std::optional(*since + FLUSH_DELAY) : std::nullopt;
}

void ReportSink::flush() { flush(clock::now()); }

void ReportSink::flush(clock::time_point now) {
  if (error_) {
    buffer_.clear();
    since_.reset();
    return;
  }
  if (footer_ == nullptr && drawn_.empty()) {
    write_all(buffer_);
    buffer_.clear();
    since_.reset();
    return;
  }
  // The text that goes out: under a footer, up to the end of the last whole
  // line, unless the unfinished one has outgrown a block.
  std::size_t cut = buffer_.size();
  if (footer_ != nullptr) {
    const std::size_t eol = buffer_.rfind('\n');
    cut = eol == std::string::npos ? 0 : eol + 1;
    if (buffer_.size() - cut >= BLOCK_SIZE) cut = buffer_.size();
  }
  const bool text = cut > 0;
  const bool line_start = text ? buffer_[cut - 1] == '\n' : at_line_start_;
  std::optional<std::string> line;
  if (footer_ != nullptr && line_start && redraw_at_ && *redraw_at_ <= now) {
    line = footer_->line(now, columns(fd_) - 1);
    redraw_at_ = std::max(footer_->next_change(now), now + FOOTER_INTERVAL);
    if (!text && *line == drawn_) line.reset();  // drawn already
  }
  const bool erase = !drawn_.empty() && (text || line || footer_ == nullptr);
  if (!erase && !text && !line) return;
  std::string frame;
  frame.reserve(ERASE_LINE.size() + cut + (line ? line->size() : 0));
  if (erase) frame += ERASE_LINE;
  frame.append(buffer_, 0, cut);
  if (line) frame += *line;
  write_all(frame);
  buffer_.erase(0, cut);
  since_.reset();
  frame_ = now;
  if (text) at_line_start_ = line_start;
  if (erase) drawn_.clear();
  if (line) {
    drawn_ = std::move(*line);
  } else if (footer_ != nullptr) {
    schedule(now + FOOTER_INTERVAL);  // the text came before its time
  }
}

void ReportSink::keep_footer(Footer* footer) {
  footer_ = footer;
  if (footer != nullptr) {
    schedule(frame_ + FOOTER_INTERVAL);
    return;
  }
  redraw_at_.reset();
  // An unfinished line that waited for its end goes out with the rest.
  if (!buffer_.empty() && !since_) since_ = clock::now();
}

void ReportSink::footer_changed() {
  if (footer_ != nullptr) schedule(frame_ + FOOTER_INTERVAL);
}

void ReportSink::erase_footer() {
  if (drawn_.empty() || error_) return;
  write_all(ERASE_LINE);
  drawn_.clear();
  if (footer_ != nullptr) schedule(frame_ + FOOTER_INTERVAL);
}

void ReportSink::schedule(clock::time_point when) {
  if (!redraw_at_ || when < *redraw_at_) redraw_at_ = when;
}

void ReportSink::write_all(std::string_view text) {
  if (error_ || text.empty()) return;
  if (guard_ != nullptr) {
    fd_ = guard_(guard_context_);
    if (fd_ < 0) {
      error_ = errno_text(EBADF);
      return;
    }
  }
  if (const int error = detail::write_all(fd_, text); error != 0) error_ = errno_text(error);
}

const std::optional<std::string>& ReportSink::error() const { return error_; }

}  // namespace qor::check::detail
