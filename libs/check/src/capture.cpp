// Per-check output: the bounded capture buffer and the sink behind out().
#include "capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "channel.hpp"
#include "qor/check/check.hpp"

namespace qor::check {
namespace detail {

// The stream out() gives a check: it writes through to the check's target
// while the check runs, and drops what it is given once the check has
// ended. Writes are serialised, so a thread the check started may write
// while the check ends.
class CheckStream final : public std::streambuf {
 public:
  explicit CheckStream(std::streambuf* target) : stream_(this), target_(target) {}
  std::ostream& stream() { return stream_; }
  void retire() {
    const std::scoped_lock hold(lock_);
    target_ = nullptr;
  }

 protected:
  int_type overflow(int_type c) override {
    const std::scoped_lock hold(lock_);
    if (target_ != nullptr && !traits_type::eq_int_type(c, traits_type::eof())) {
      target_->sputc(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const std::scoped_lock hold(lock_);
    if (target_ != nullptr) target_->sputn(text, count);
    return count;
  }

 private:
  std::ostream stream_;
  std::mutex lock_;
  std::streambuf* target_;
};

}  // namespace detail

namespace {
thread_local detail::SinkScope* current_scope = nullptr;

// Every stream out() has given: a reference to one may outlive its check
// in a thread the check left, so none is ever freed. Only checks that
// write to out() make one.
detail::CheckStream* make_stream(std::streambuf* target) {
  static std::mutex lock;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): kept to the end of the process on purpose
  static auto* made = new std::vector<std::unique_ptr<detail::CheckStream>>;
  auto stream = std::make_unique<detail::CheckStream>(target);
  const std::scoped_lock hold(lock);
  made->push_back(std::move(stream));
  return made->back().get();
}

// "[... N bytes not kept ...]" in `buffer`, without allocating.
std::string_view cut_line(std::array<char, 64>& buffer, std::size_t dropped) {
  constexpr std::string_view OPEN = "[... ";
  constexpr std::string_view CLOSE = " bytes not kept ...]\n";
  char* at = std::copy(OPEN.begin(), OPEN.end(), buffer.data());
  at = std::to_chars(at, buffer.data() + buffer.size() - CLOSE.size(), dropped).ptr;
  at = std::copy(CLOSE.begin(), CLOSE.end(), at);
  return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
}
}  // namespace

std::ostream& out() { return current_scope != nullptr ? current_scope->stream() : std::cout; }

namespace detail {
std::ostream* check_stream() {
  if (current_scope == nullptr || !current_scope->captures()) return nullptr;
  return &current_scope->stream();
}
}  // namespace detail

namespace detail {

void bound_text(std::string& text, std::size_t limit) {
  if (limit == 0 || text.size() <= limit) return;
  const std::size_t dropped = text.size() - limit;
  text.resize(limit);
  if (text.back() != '\n') text += '\n';
  std::array<char, 64> buffer{};
  text += cut_line(buffer, dropped);
}

[[gnu::hot]] SinkScope::SinkScope(std::streambuf* target)
    : target_(target), previous_(current_scope) {
  current_scope = this;
}

[[gnu::hot]] SinkScope::~SinkScope() {
  current_scope = previous_;
  if (stream_ != nullptr) stream_->retire();
}

std::ostream& SinkScope::stream() {
  if (target_ == nullptr) return std::cout;
  if (stream_ == nullptr) stream_ = make_stream(target_);
  return stream_->stream();
}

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
  // The crossing filled the ring: what is added now overwrites its oldest.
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
  (void)write_all(fd, head_);
  const std::size_t dropped = appended_ - head_.size() - tail_.size();
  if (dropped > 0) {
    if (!head_.empty() && head_.back() != '\n') (void)write_all(fd, "\n");
    std::array<char, 64> buffer{};
    (void)write_all(fd, cut_line(buffer, dropped));
  }
  const std::string_view tail = tail_;
  (void)write_all(fd, tail.substr(ring_start_));
  (void)write_all(fd, tail.substr(0, ring_start_));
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
