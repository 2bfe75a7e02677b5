// The status line: while a pretty or terse report runs on a terminal, a line
// under it tells how far the run is (checks done of all, failed so far, the
// check running or how many run, the time since the start). It follows the
// run's events like any reporter and is drawn as its ReportSink's footer, which
// erases it before report text and draws it again at most every 100 ms, so
// that the report above it reads as it would without it.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "qor/diagnostic/diagnostic.hpp"
#include "report_text.hpp"

namespace qor::check::detail {
namespace {

using namespace std::chrono_literals;

// "12s", "1m05s", "2h03m07s".
std::string elapsed(std::uint64_t seconds) {
  const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  const std::uint64_t rest = seconds % 60;
  if (hours > 0) return std::to_string(hours) + 'h' + two(minutes) + 'm' + two(rest) + 's';
  if (minutes > 0) return std::to_string(minutes) + 'm' + two(rest) + 's';
  return std::to_string(rest) + 's';
}

// One character of a name as the status line shows it.
struct Glyph {
  std::string text;
  std::size_t columns = 0;
};

std::vector<Glyph> glyphs(std::string_view name) {
  std::vector<Glyph> glyphs_of_name;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = diagnostic::utf8_sequence_length(name, i);
    Glyph c;
    if (length == 0) {
      c.text = REPLACEMENT;
      c.columns = 2;
      ++i;
    } else if (const auto code = terminal_escape(name, i, length)) {
      append_escape(c.text, *code);
      c.columns = c.text.size();
      i += length;
    } else {
      c.text = name.substr(i, length);
      c.columns = length == 1 ? 1 : 2;
      i += length;
    }
    glyphs_of_name.push_back(std::move(c));
  }
  return glyphs_of_name;
}

class RunProgress final : public Reporter, public Footer {
 public:
  explicit RunProgress(ReportSink& out) : out_(out) {}
  ~RunProgress() override { out_.keep_footer(nullptr); }
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  void list(std::span<const Listed> /*checks*/) override {}

  void run_start(std::size_t count, std::optional<std::uint64_t> /*seed*/) override {
    total_ = count;
    start_ = clock::now();
    out_.keep_footer(this);
  }

  void check_start(const Descriptor& check) override {
    running_.push_back(&check);
    out_.footer_changed();
  }

  void check_slow(const Descriptor& /*check*/, std::uint64_t /*seconds*/) override {}

  void check_end(const Descriptor& check, const Outcome& outcome) override {
    if (const auto it = std::ranges::find(running_, &check); it != running_.end())
      running_.erase(it);
    ++done_;
    if (outcome.status == Status::Failed) ++failed_;
    out_.footer_changed();
  }

  void run_end(const Summary& /*summary*/) override { out_.keep_footer(nullptr); }

  [[nodiscard]] std::string line(clock::time_point now, std::size_t columns) const override {
    const Progress progress{
        .done = done_,
        .total = total_,
        .failed = failed_,
        .running = running_.size(),
        .running_name = running_.size() == 1 ? running_.front()->name : std::string_view(),
        .seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::floor<std::chrono::seconds>(now - start_).count())),
    };
    return status_text(progress, columns);
  }

  [[nodiscard]] clock::time_point next_change(clock::time_point now) const override {
    return start_ + std::chrono::floor<std::chrono::seconds>(now - start_) + 1s;
  }

 private:
  ReportSink& out_;
  clock::time_point start_{};
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  // Started and not ended, in the order they started; as many as run at
  // once, so a search is cheap.
  std::vector<const Descriptor*> running_;
};

}  // namespace

namespace {

constexpr std::string_view CUT = "...";

// A name cut to fit `room` columns (more than cut's): its first part, the
// module up to its first "::" (at most half of what is left), then "..." and
// as much of its end as fits. Both ends tell checks apart: the start names
// the module, the end the check within it.
std::string cut_name(const std::vector<Glyph>& name, std::size_t room) {
  std::size_t left = room - CUT.size();
  std::size_t module = 0;  // columns up to and with the first "::"
  std::size_t columns = 0;
  for (std::size_t k = 0; k + 1 < name.size(); ++k) {
    columns += name[k].columns;
    if (name[k].text == ":" && name[k + 1].text == ":") {
      module = columns + 1;
      break;
    }
  }
  const std::size_t start_room = module != 0 ? std::min(module, left / 2) : left / 2;
  std::size_t first = 0;  // characters kept from the start
  for (std::size_t used = 0; first < name.size() && used + name[first].columns <= start_room;)
    used += name[first++].columns;
  for (std::size_t k = 0; k < first; ++k)
    left -= name[k].columns;
  std::size_t last = name.size();  // the end kept starts here
  while (last > first && name[last - 1].columns <= left)
    left -= name[--last].columns;
  std::string text;
  for (std::size_t k = 0; k < first; ++k)
    text += name[k].text;
  text += CUT;
  for (std::size_t k = last; k < name.size(); ++k)
    text += name[k].text;
  return text;
}

}  // namespace

std::string status_text(const Progress& progress, std::size_t columns) {
  const std::string time = '[' + elapsed(progress.seconds) + "] ";
  const std::string count = std::to_string(progress.done) + '/' + std::to_string(progress.total);
  const std::string failed = std::to_string(progress.failed) + " failed";
  std::string head = time + count + " done, " + failed;
  if (head.size() >= columns) {
    head.resize(columns);  // ASCII only
    return head;
  }
  if (progress.running > 1) {
    const std::string more = ", " + std::to_string(progress.running) + " running";
    if (head.size() + more.size() <= columns) head += more;
    return head;
  }
  if (progress.running == 0) return head;
  constexpr std::string_view LEAD = ", running ";
  const std::vector<Glyph> name = glyphs(progress.running_name);
  std::size_t width = 0;
  for (const Glyph& c : name)
    width += c.columns;
  if (head.size() + LEAD.size() + width <= columns) {
    head += LEAD;
    for (const Glyph& c : name)
      head += c.text;
    return head;
  }
  // The name does not fit whole. Where the counts leave it too little room
  // to tell checks apart, they give up their words ("done", and the
  // failures while there are none).
  constexpr std::size_t ENOUGH = 20;
  std::string line = head;
  if (head.size() + LEAD.size() + ENOUGH > columns) {
    std::string brief = time + count + (progress.failed > 0 ? ", " + failed : std::string());
    if (brief.size() + LEAD.size() + width <= columns) {
      brief += LEAD;
      for (const Glyph& c : name)
        brief += c.text;
      return brief;
    }
    line = std::move(brief);
  }
  if (line.size() + LEAD.size() + CUT.size() >= columns) return head;
  return line + std::string(LEAD) + cut_name(name, columns - line.size() - LEAD.size());
}

std::unique_ptr<Reporter> make_status_line(const ReportSettings& /*settings*/, ReportSink& out) {
  return std::make_unique<RunProgress>(out);
}

}  // namespace qor::check::detail
