// Per-check output: the bounded capture buffer and the sink behind out().
#include "capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iostream>

#include "qor/check/check.hpp"

namespace qor::check {
namespace {
thread_local std::ostream* current_sink = nullptr;

// "[... N bytes not kept ...]" in `buffer`, without allocating.
std::string_view cut_line(std::array<char, 64>& buffer, std::size_t dropped) {
  constexpr std::string_view open = "[... ";
  constexpr std::string_view close = " bytes not kept ...]\n";
  char* at = std::copy(open.begin(), open.end(), buffer.data());
  at = std::to_chars(at, buffer.data() + buffer.size() - close.size(), dropped).ptr;
  at = std::copy(close.begin(), close.end(), at);
  return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
}
}  // namespace

std::ostream& out() { return current_sink != nullptr ? *current_sink : std::cout; }

namespace detail {

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void bound_text(std::string& text, std::size_t limit) {
  if (limit == 0 || text.size() <= limit) return;
  const std::size_t dropped = text.size() - limit;
  text.resize(limit);
  if (text.back() != '\n') text += '\n';
  std::array<char, 64> buffer{};
  text += cut_line(buffer, dropped);
}

SinkScope::SinkScope(std::ostream* sink) : previous_(current_sink) { current_sink = sink; }
SinkScope::~SinkScope() { current_sink = previous_; }

Capture::Capture(std::size_t limit) : limit_(limit) {}

void Capture::reset() {
  head_.clear();
  tail_.clear();
  ring_start_ = 0;
  appended_ = 0;
}

void Capture::append(std::string_view text) {
  appended_ += text.size();
  if (limit_ == 0 || (tail_.empty() && head_.size() + text.size() <= limit_)) {
    head_ += text;
    return;
  }
  const std::size_t half = limit_ - limit_ / 2;
  const std::size_t capacity = limit_ / 2;
  if (tail_.empty()) {
    // Crossing the bound (or at it, with a limit too small for a ring): the
    // head keeps the first half of everything so far, this text's start
    // included, and the ring the last half of what follows it.
    std::string rest;
    if (head_.size() > half) {
      rest = head_.substr(half);
      head_.resize(half);
    } else {
      const std::size_t take = std::min(half - head_.size(), text.size());
      head_.append(text.substr(0, take));
      text.remove_prefix(take);
    }
    if (capacity == 0) return;
    if (text.size() >= capacity) {
      tail_.assign(text.substr(text.size() - capacity));
    } else {
      rest += text;
      tail_.assign(std::string_view(rest).substr(rest.size() - std::min(rest.size(), capacity)));
    }
    ring_start_ = 0;
    return;
  }
  if (text.size() >= capacity) {
    tail_.assign(text.substr(text.size() - capacity));
    ring_start_ = 0;
    return;
  }
  if (tail_.size() < capacity) {
    const std::size_t room = std::min(capacity - tail_.size(), text.size());
    tail_.append(text.substr(0, room));
    text.remove_prefix(room);
  }
  while (!text.empty()) {
    const std::size_t run = std::min(text.size(), capacity - ring_start_);
    tail_.replace(ring_start_, run, text.substr(0, run));
    ring_start_ = (ring_start_ + run) % capacity;
    text.remove_prefix(run);
  }
}

std::string Capture::take() {
  std::string text = std::move(head_);
  if (!tail_.empty() || appended_ > text.size()) {
    const std::size_t dropped = appended_ - text.size() - tail_.size();
    if (dropped > 0) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      std::array<char, 64> buffer{};
      text += cut_line(buffer, dropped);
    }
    text.append(tail_, ring_start_);
    text.append(tail_, 0, ring_start_);
  }
  reset();
  head_.shrink_to_fit();
  tail_.shrink_to_fit();
  return text;
}

void Capture::write_to(int fd) const noexcept {
  write_all(fd, head_);
  const std::size_t dropped = appended_ - head_.size() - tail_.size();
  if (dropped > 0) {
    if (!head_.empty() && head_.back() != '\n') write_all(fd, "\n");
    std::array<char, 64> buffer{};
    write_all(fd, cut_line(buffer, dropped));
  }
  const std::string_view tail = tail_;
  write_all(fd, tail.substr(ring_start_));
  write_all(fd, tail.substr(0, ring_start_));
}

Capture::int_type Capture::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    const char byte = traits_type::to_char_type(c);
    append(std::string_view(&byte, 1));
  }
  return traits_type::not_eof(c);
}

std::streamsize Capture::xsputn(const char* text, std::streamsize count) {
  append(std::string_view(text, static_cast<std::size_t>(count)));
  return count;
}

}  // namespace detail
}  // namespace qor::check
