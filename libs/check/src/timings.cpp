// A reader of JSON lines that keeps only what a time partition needs: one
// pass over each line, strict about the grammar so that a line cut short
// (a run that was ended while it wrote) cannot pass for a shorter time.
#include "timings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "channel.hpp"
#include "printable.hpp"

namespace qor::check::detail {
namespace {

// Arrays and objects nested deeper than this make a line garbage rather
// than a deep recursion.
constexpr std::size_t MAX_DEPTH = 64;

// One line of JSON, read from the front.
class Line {
 public:
  explicit Line(std::string_view text) : text_(text) {}

  // The line is one object, whose fields of interest land in `event`.
  struct Event {
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<double> exec_time;
  };
  [[nodiscard]] std::optional<Event> event() {
    Event found;
    space();
    if (!take('{')) return std::nullopt;
    space();
    if (!take('}')) {
      do {
        space();
        std::string key;
        if (!string(&key)) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        if (!field(key, found)) return std::nullopt;
        space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    space();
    if (at_ != text_.size()) return std::nullopt;
    return found;
  }

 private:
  bool field(const std::string& key, Event& found) {
    if (key == "type" || key == "name") {
      std::string text;
      if (peek() != '"') {
        // Not a string: the field is there but of no use.
        (key == "type" ? found.type : found.name).reset();
        return value(0);
      }
      if (!string(&text)) return false;
      (key == "type" ? found.type : found.name) = std::move(text);
      return true;
    }
    if (key == "exec_time") {
      const std::size_t start = at_;
      if (!number()) {
        at_ = start;
        found.exec_time.reset();
        return value(0);
      }
      found.exec_time = decimal(text_.substr(start, at_ - start));
      return true;
    }
    return value(0);
  }

  [[nodiscard]] char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
  }

  bool value(std::size_t depth) {
    if (depth > MAX_DEPTH) return false;
    switch (peek()) {
      case '"': return string(nullptr);
      case '{': return container('}', depth);
      case '[': return container(']', depth);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // An object (closing '}') or an array (closing ']'), its opening bracket
  // next.
  bool container(char close, std::size_t depth) {
    ++at_;
    space();
    if (take(close)) return true;
    do {
      space();
      if (close == '}') {
        if (!string(nullptr)) return false;
        space();
        if (!take(':')) return false;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
    } while (take(','));
    return take(close);
  }

  bool word(std::string_view literal) {
    if (!text_.substr(at_).starts_with(literal)) return false;
    at_ += literal.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    take('-');
    if (take('0')) {
      // a leading zero stands alone
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      ++at_;
    return at_ > start;
  }

  // A string, its quote next; decoded into `out` unless that is null.
  bool string(std::string* out) {
    if (!take('"')) return false;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out != nullptr) *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      char plain = '\0';
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          const auto code = escaped_code();
          if (!code) return false;
          if (out != nullptr) append_utf8(*out, *code);
          continue;
        }
        default: return false;
      }
      if (out != nullptr) *out += plain;
    }
  }

  // The code point of a \u escape whose "\u" was just read, a surrogate
  // pair taken together; none for a lone surrogate.
  std::optional<char32_t> escaped_code() {
    const auto high = hex4();
    if (!high) return std::nullopt;
    if (*high < 0xD800 || *high > 0xDFFF) return *high;
    if (*high > 0xDBFF || !word("\\u")) return std::nullopt;
    const auto low = hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return code;
  }

  static void append_utf8(std::string& out, char32_t code) {
    const auto byte = [&](char32_t bits) { out += static_cast<char>(bits); };
    if (code < 0x80) {
      byte(code);
    } else if (code < 0x800) {
      byte(0xC0 | (code >> 6));
      byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      byte(0xE0 | (code >> 12));
      byte(0x80 | ((code >> 6) & 0x3F));
      byte(0x80 | (code & 0x3F));
    } else {
      byte(0xF0 | (code >> 18));
      byte(0x80 | ((code >> 12) & 0x3F));
      byte(0x80 | ((code >> 6) & 0x3F));
      byte(0x80 | (code & 0x3F));
    }
  }

  // The value of a number the grammar accepted. Not correctly rounded in
  // the last place, which a duration does not need; the same on every
  // shard, which it does.
  static double decimal(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (text[i] == '-') {
      negative = true;
      ++i;
    }
    std::uint64_t mantissa = 0;
    std::int64_t exponent = 0;
    std::size_t significant = 0;
    const auto digit = [&](char c, bool fraction) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        if (mantissa != 0) ++significant;
        if (fraction) --exponent;
      } else if (!fraction) {
        ++exponent;
      }
    };
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      digit(text[i], false);
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        digit(text[i], true);
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool down = false;
      if (text[i] == '+' || text[i] == '-') down = text[i++] == '-';
      std::int64_t written = 0;
      for (; i < text.size(); ++i) {
        if (written < 100000) written = written * 10 + (text[i] - '0');
      }
      exponent += down ? -written : written;
    }
    const double value = scaled(mantissa, exponent);
    return negative ? -value : value;
  }

  // mantissa × 10^exponent: correctly rounded where both factors are exact
  // doubles (up to 2^53 and 10^22), as the times a run writes are.
  static double scaled(std::uint64_t mantissa, std::int64_t exponent) {
    static constexpr std::array<double, 23> POWERS{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa == 0 || exponent < -400) return 0;
    if (exponent > 400) return std::numeric_limits<double>::infinity();
    const auto m = static_cast<double>(mantissa);
    if (mantissa <= (std::uint64_t{1} << 53)) {
      if (exponent >= 0 && exponent < 23) return m * POWERS[static_cast<std::size_t>(exponent)];
      if (exponent < 0 && exponent > -23) return m / POWERS[static_cast<std::size_t>(-exponent)];
    }
    return m * std::pow(10.0, static_cast<double>(exponent));
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

void Timings::record(std::string name, double seconds) {
  seconds_.insert_or_assign(std::move(name), seconds);
}

std::optional<double> Timings::find(std::string_view name) const {
  if (const auto found = seconds_.find(name); found != seconds_.end()) return found->second;
  return std::nullopt;
}

Timings parse_timings(std::string_view text) {
  Timings timings;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only a line that names the time can record one (a key spelled with
    // escapes is not looked for): the started events and the rest of the
    // report are passed over at once.
    if (line.find("\"exec_time\"") == std::string_view::npos) continue;
    auto event = Line(line).event();
    if (!event || event->type != "test" || !event->name || !event->exec_time) continue;
    const double seconds = *event->exec_time;
    if (!std::isfinite(seconds) || seconds < 0) continue;
    timings.record(std::move(*event->name), seconds);
  }
  return timings;
}

std::expected<Timings, std::string> read_timings(const std::string& path) {
  const auto refusal = [&](int error) {
    return std::unexpected("cannot read the timings file " + printable(path) + ": " +
                           errno_text(error));
  };
  const auto refused = [&](std::string_view why) {
    return std::unexpected("cannot read the timings file " + printable(path) + ": " +
                           std::string(why));
  };
  // Without waiting for a writer, should it be a FIFO; what it is decides
  // whether it is read at all.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refusal(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return refusal(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(S_ISDIR(st.st_mode) ? "it is a directory, not a file"
                                       : "it is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > MAX_TIMINGS_SIZE) {
    ::close(fd);
    return refused("it is larger than the " + std::to_string(MAX_TIMINGS_SIZE >> 20) +
                   " MiB a timings file may hold");
  }
  std::string text;
  std::array<char, 65536> block{};
  for (;;) {
    // A file that grows while it is read stops at the bound too.
    if (text.size() > MAX_TIMINGS_SIZE) {
      ::close(fd);
      return refused("it is larger than the " + std::to_string(MAX_TIMINGS_SIZE >> 20) +
                     " MiB a timings file may hold");
    }
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return refusal(error);
    }
    if (got == 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  Timings timings = parse_timings(text);
  if (timings.size() == 0) {
    return std::unexpected("the timings file " + printable(path) +
                           " holds no check's time: record it with --format json --report-time");
  }
  return timings;
}

}  // namespace qor::check::detail
