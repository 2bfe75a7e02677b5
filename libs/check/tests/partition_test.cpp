// The time partition's parts: the times read from an earlier run's JSON
// report (what is taken, what is passed over, a file cut short or garbled),
// and the split itself: every check in one part, ties dealt by name, the same
// split in any order, the median for a check without a time, and parts of
// nearly equal time on a skewed suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "plan.hpp"
#include "selection.hpp"
#include "skewed_suite.hpp"
#include "timings.hpp"

namespace {

using qor::check::describe;
using qor::check::Descriptor;
using qor::check::Options;
using qor::check::Partition;
using qor::check::detail::cgroup_cpu_quota;
using qor::check::detail::parse_timings;
using qor::check::detail::Planned;
using qor::check::detail::read_timings;
using qor::check::detail::select;
using qor::check::detail::time_parts;
using qor::check::detail::Timings;
using qor::check::testing::do_nothing;
using qor::check::testing::Draw;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    result.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

// One line of a report and the time it records for check "a", if any.
struct LineRow {
  std::string line;
  std::optional<double> seconds;
};

TEST(Timings, TestEventsWithATimeAreRecorded) {
  const std::vector<LineRow> rows{
      {R"({ "type": "test", "name": "a", "event": "ok", "exec_time": 0.25 })", 0.25},
      {R"({ "type": "test", "name": "a", "event": "failed", "exec_time": 1.5, )"
       R"("stdout": "x{\"y\": [1, 2]}\n\u0007" })",
       1.5},
      {R"({"exec_time":2,"event":"ok","name":"a","type":"test"})", 2.0},
      {R"({ "type": "test", "name": "a", "exec_time": 0 })", 0.0},
      {R"({ "type": "test", "name": "a", "exec_time": 1e-3 })", 0.001},
      {R"({ "type": "test", "name": "a", "exec_time": 2.5E+1 })", 25.0},
      {R"({ "type": "test", "name": "a", "exec_time": 0.000000060 })", 0.00000006},
      {R"({ "type": "test", "name": "a", "exec_time": 120.000001 })", 120.000001},
      {R"({ "type": "test", "name": "a", "exec_time": 0.0000000000000000000025 })", 2.5e-21},
      {R"({ "type": "test", "name": "a", "exec_time": 12345678901234567890123 })",
       1.2345678901234567e22},
      {"\t { \"type\" : \"test\" , \"name\" : \"a\" , \"exec_time\" : 3 } \r", 3.0},
      {R"({ "type": "test", "name": "a", "retries": 2, "exec_time": 4, )"
       R"("extra": {"k": [true, false, null, {"deep": -1.5e3}], "e": []}, "o": {} })",
       4.0},
      // Nested as deep as a line may be.
      {R"({ "type": "test", "name": "a", "exec_time": 6, "x": )" + std::string(65, '[') +
           std::string(65, ']') + " }",
       6.0},
      // The last of a repeated key counts, as most readers take it.
      {R"({ "type": "test", "name": "b", "name": "a", "exec_time": 1, "exec_time": 5 })", 5.0},
  };
  for (const LineRow& row : rows) {
    const Timings timings = parse_timings(row.line);
    EXPECT_EQ(timings.find("a"), row.seconds) << row.line;
    EXPECT_EQ(timings.size(), 1U) << row.line;
  }
}

TEST(Timings, EverythingElseIsPassedOver) {
  const std::string deep(100000, '[');
  const std::vector<std::string> lines{
      "",
      "test a ... ok",
      R"({ "type": "test", "event": "started", "name": "a" })",
      R"({ "type": "test", "name": "a", "event": "ignored", "message": "x" })",
      R"({ "type": "suite", "name": "a", "event": "ok", "exec_time": 0.5 })",
      R"({ "name": "a", "event": "ok", "exec_time": 0.5 })",
      R"({ "type": "Test", "name": "a", "exec_time": 0.5 })",
      R"({ "type": ["test"], "name": "a", "exec_time": 0.5 })",
      R"({ "type": "test", "exec_time": 0.5 })",
      R"({ "type": "test", "name": 7, "exec_time": 0.5 })",
      R"({ "type": "test", "name": "a", "exec_time": "0.5" })",
      R"({ "type": "test", "name": "a", "exec_time": null })",
      R"({ "type": "test", "name": "a", "exec_time": -0.5 })",
      R"({ "type": "test", "name": "a", "exec_time": 1e999 })",
      // Numbers JSON does not have.
      R"({ "type": "test", "name": "a", "exec_time": 01 })",
      R"({ "type": "test", "name": "a", "exec_time": .5 })",
      R"({ "type": "test", "name": "a", "exec_time": 1. })",
      R"({ "type": "test", "name": "a", "exec_time": 1e })",
      R"({ "type": "test", "name": "a", "exec_time": +1 })",
      R"({ "type": "test", "name": "a", "exec_time": NaN })",
      R"({ "type": "test", "name": "a", "exec_time": 0x10 })",
      // Cut short, or more than one object.
      R"({ "type": "test", "name": "a", "event": "ok", "exec_time": 0.25)",
      R"({ "type": "test", "name": "a", "event": "ok", "exec_time": 0.2)",
      R"({ "type": "test", "name": "a", "event": "ok", "exec_time": )",
      R"({ "type": "test", "name": "a)",
      R"({ "type": "test", "name": "a", "exec_time": 1 } x)",
      R"({ "type": "test", "name": "a", "exec_time": 1 }{ })",
      R"({ "type": "test", "name": "a", "exec_time": 1, })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "stdout": "x })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "x": [1, 2 })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "x": [1, 2,] })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "x": tru })",
      R"([{ "type": "test", "name": "a", "exec_time": 1 }])",
      // Not JSON's strings and keys.
      R"({ type: "test", "name": "a", "exec_time": 1 })",
      R"({ 'type': 'test', 'name': 'a', 'exec_time': 1 })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "s": "\x41" })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "s": "\ud800" })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "s": "\ud800x" })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "s": "\ud800\u0041" })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "s": "\udc00\udc00" })",
      R"({ "type": "test", "name": "a", "exec_time": 1, "s": "\u12" })",
      "{ \"type\": \"test\", \"name\": \"a\", \"exec_time\": 1, \"s\": \"raw\ttab\" }",
      // One level deeper than a line may be.
      R"({ "type": "test", "name": "a", "exec_time": 1, "x": )" + std::string(66, '[') +
          std::string(66, ']') + " }",
      R"({ "type": "test", "name": "a", "exec_time": 1, "x": )" + deep,
      R"({ "type": "test", "name": "a", "exec_time": 1, "x": )" + deep + std::string(100000, ']') +
          " }",
  };
  for (const std::string& line : lines) {
    const Timings timings = parse_timings(line);
    EXPECT_EQ(timings.size(), 0U) << line.substr(0, 200);
  }
}

TEST(Timings, NamesAreDecoded) {
  const Timings timings =
      parse_timings(R"({ "type": "test", "name": "caf\u00e9::\"q\"\\t\/", "exec_time": 1 })"
                    "\n"
                    R"({ "type": "test", "name": "smile\ud83d\ude00\u0001\n", "exec_time": 2 })"
                    "\n"
                    R"({ "type": "test", "name": "raw \u00e9 é", "exec_time": 3 })"
                    "\n"
                    R"({ "type": "test", "name": "\u20ac\u0800\uffff\u07ff", "exec_time": 4 })");
  EXPECT_EQ(timings.find("caf\xc3\xa9::\"q\"\\t/"), 1.0);
  EXPECT_EQ(timings.find("smile\xf0\x9f\x98\x80\x01\n"), 2.0);
  EXPECT_EQ(timings.find("raw \xc3\xa9 \xc3\xa9"), 3.0);
  // Three bytes from U+0800 to U+FFFF, two below.
  EXPECT_EQ(timings.find("\xe2\x82\xac\xe0\xa0\x80\xef\xbf\xbf\xdf\xbf"), 4.0);
  EXPECT_EQ(timings.size(), 4U);
}

// Every line is read, each at most once, whatever the file's size; a check
// recorded again takes its later time.
// The file is read whatever the process left: errno at EINTR from an
// earlier call, or standard input closed, so that the file is opened as
// descriptor 0.
TEST(Timings, ReadFromAFileWhateverTheProcessLeft) {
  const std::string path = qor::check::testing::temporary_path("qor-timings") + ".json";
  {
    std::ofstream file(path);
    file << R"({ "type": "test", "name": "a", "event": "ok", "exec_time": 0.25 })" << '\n';
  }
  struct Row {
    std::string what;
    std::function<void()> before;
  };
  const std::vector<Row> rows{
      {"errno left at EINTR", [] { errno = EINTR; }},
      {"standard input closed", [] { ::close(STDIN_FILENO); }},
  };
  for (const Row& row : rows) {
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0) << row.what;
    row.before();
    const auto read = read_timings(path);
    // The file's descriptor is closed once it is read: standard input is
    // still free where it was closed.
    const bool free = ::fcntl(STDIN_FILENO, F_GETFD) < 0;
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(read.has_value()) << row.what << ": " << read.error();
    EXPECT_EQ(read->find("a"), 0.25) << row.what;
    EXPECT_EQ(read->size(), 1U) << row.what;
    if (row.what == "standard input closed") {
      EXPECT_TRUE(free) << "the file was left open";
    }
  }
  std::filesystem::remove(path);
}

// A regular file that cannot be read to its end is refused, its descriptor
// closed: one that turns out larger than a timings file may hold while it
// is read (the kernel writes it as it is read, of no size by stat), and one
// whose read fails (this process's memory, read at address 0).
TEST(Timings, AFileUnreadableToItsEndIsRefusedAndClosed) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  struct Row {
    std::string path;
    std::string why;
  };
  const std::vector<Row> rows{
      {"/proc/self/pagemap", "it is larger than the 256 MiB a timings file may hold"},
      {"/proc/self/mem", "Input/output error"},
  };
  for (const Row& row : rows) {
    const auto before = open_descriptors();
    const auto read = read_timings(row.path);
    ASSERT_FALSE(read.has_value()) << row.path;
    EXPECT_EQ(read.error(), "cannot read the timings file " + row.path + ": " + row.why);
    EXPECT_EQ(open_descriptors(), before) << row.path;
  }
}

TEST(Timings, ManyEventsAndALaterRecordWins) {
  std::string text;
  constexpr std::size_t COUNT = 100000;
  for (std::size_t i = 0; i < COUNT; ++i) {
    text += R"({ "type": "test", "event": "started", "name": "c)" + std::to_string(i) + "\" }\n";
    text += R"({ "type": "test", "name": "c)" + std::to_string(i) +
            R"(", "event": "ok", "exec_time": )" + std::to_string(i % 1000) + " }\n";
  }
  text += R"({ "type": "test", "name": "c7", "event": "ok", "exec_time": 9.5 })";  // no newline
  const Timings timings = parse_timings(text);
  EXPECT_EQ(timings.size(), COUNT);
  EXPECT_EQ(timings.find("c0"), 0.0);
  EXPECT_EQ(timings.find("c99999"), 999.0);
  EXPECT_EQ(timings.find("c7"), 9.5);
  EXPECT_EQ(timings.find("c100000"), std::nullopt);
}

// A report cut anywhere (a run ended while it wrote) gives the times of the
// events written whole, and random bytes mixed in take nothing away.
TEST(Timings, ACutOrGarbledFileIsUsedAsFarAsItGoes) {
  const auto suite = qor::check::testing::skewed_suite(3, 12, 2);
  const std::string& report = suite.report;
  for (std::size_t cut = 0; cut <= report.size(); ++cut) {
    const Timings timings = parse_timings(report.substr(0, cut));
    std::size_t whole = 0;
    for (const std::string& name : suite.names) {
      std::string end = "\"";
      end += name;
      end += R"(", "event": "ok")";
      const std::size_t at = report.find(end);
      const bool written = report.find('}', at) < cut;
      whole += written ? 1 : 0;
      if (written) {
        ASSERT_EQ(timings.find(name), parse_timings(report).find(name)) << "cut at " << cut;
      } else {
        ASSERT_EQ(timings.find(name), std::nullopt) << "cut at " << cut;
      }
    }
    ASSERT_EQ(timings.size(), whole) << "cut at " << cut;
  }

  Draw draw(11);
  std::string garbled;
  for (const std::string& line : lines(report)) {
    std::string noise;
    for (std::size_t k = draw.next() % 40; k > 0; --k)
      noise += static_cast<char>(draw.next() % 256);
    garbled += noise;
    garbled += '\n';
    garbled += line;
    garbled += '\n';
    if (draw.next() % 3 == 0) {
      garbled += line.substr(0, draw.next() % (line.size() + 1));
      garbled += '\n';
    }
  }
  const Timings from_garbled = parse_timings(garbled);
  const Timings whole = parse_timings(report);
  EXPECT_EQ(from_garbled.size(), whole.size());
  for (const std::string& name : suite.names)
    EXPECT_EQ(from_garbled.find(name), whole.find(name)) << name;
  // Bytes alone: nothing, and no harm.
  std::string bytes;
  for (std::size_t i = 0; i < 200000; ++i)
    bytes += static_cast<char>(draw.next() % 256);
  EXPECT_EQ(parse_timings(bytes).size(), 0U);
}

// A registry of checks named and timed as given; a time of nullopt leaves
// the check out of the timings, a negative one makes it ignored.
class Suite {
 public:
  explicit Suite(const std::vector<std::pair<std::string, std::optional<double>>>& checks) {
    for (const auto& [name, seconds] : checks) {
      names_.push_back(name);
      if (seconds) timings_.record(name, *seconds < 0 ? 100.0 : *seconds);
      ignored_.push_back(seconds && *seconds < 0);
    }
    std::vector<std::size_t> order(names_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
    for (const std::size_t i : order) {
      Descriptor check = describe(names_[i], do_nothing, {});
      if (ignored_[i]) check = qor::check::ignored(check);
      registry_.push_back(check);
    }
  }
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  Timings& timings() { return timings_; }
  [[nodiscard]] std::span<const Descriptor> registry() const { return registry_; }

  // The selection's checks in registry order.
  [[nodiscard]] std::vector<Planned> planned() const {
    return select(registry_, Options{}, timings_);
  }

  // The part of each check by name.
  [[nodiscard]] std::map<std::string, std::size_t> parts(std::size_t count) const {
    const std::vector<Planned> all = planned();
    return by_name(all, time_parts(all, timings_, count));
  }

  // The checks of part `index` (1-based) of `count`, as the run selects them.
  [[nodiscard]] std::vector<std::string> part(std::size_t index, std::size_t count) const {
    Options options;
    options.partition = Partition{.kind = Partition::Kind::Time, .index = index, .count = count};
    std::vector<std::string> names;
    for (const Planned& p : select(registry_, options, timings_))
      names.emplace_back(p.check->name);
    return names;
  }

  static std::map<std::string, std::size_t> by_name(std::span<const Planned> planned,
                                                    const std::vector<std::size_t>& parts) {
    std::map<std::string, std::size_t> named;
    for (std::size_t i = 0; i < planned.size(); ++i)
      named[std::string(planned[i].check->name)] = parts.at(i);
    return named;
  }

 private:
  std::vector<std::string> names_;
  std::vector<bool> ignored_;
  Timings timings_;
  std::vector<Descriptor> registry_;
};

TEST(TimePartition, EveryCheckIsInExactlyOnePartForAnyCount) {
  const Suite suite({{"k", 0.5},
                     {"a", 3.0},
                     {"q", std::nullopt},
                     {"b", 0.5},
                     {"z", 9.0},
                     {"c", -1},
                     {"m", 0.0},
                     {"d", std::nullopt},
                     {"y", 1.25},
                     {"e", 0.5},
                     {"x", 2.0}});
  std::vector<std::string> all;
  for (const Planned& p : suite.planned())
    all.emplace_back(p.check->name);
  for (std::size_t n = 1; n <= all.size() + 3; ++n) {
    std::map<std::string, int> seen;
    std::size_t empty = 0;
    for (std::size_t m = 1; m <= n; ++m) {
      const std::vector<std::string> part = suite.part(m, n);
      EXPECT_TRUE(std::ranges::is_sorted(part)) << m << "/" << n << ": registry order";
      empty += part.empty() ? 1 : 0;
      for (const std::string& name : part)
        ++seen[name];
    }
    // Parts are left empty only when there are more parts than checks.
    EXPECT_EQ(empty, n > all.size() ? n - all.size() : 0) << n;
    std::vector<std::string> covered;
    for (const auto& [name, times] : seen) {
      EXPECT_EQ(times, 1) << name << " in " << n << " parts";
      covered.push_back(name);
    }
    EXPECT_EQ(covered, all) << n;
  }
  // Parts beyond any count a machine can hold: each check alone, the
  // longest first.
  constexpr std::size_t HUGE = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(suite.part(1, HUGE), std::vector<std::string>{"z"});
  EXPECT_EQ(suite.part(2, HUGE), std::vector<std::string>{"a"});
  EXPECT_EQ(suite.part(HUGE, HUGE), std::vector<std::string>{});
}

// The heaviest check first, of equal ones the first by name, into the least
// loaded part; of equal loads the one with fewest checks, then the first.
TEST(TimePartition, LongestFirstIntoTheLeastLoadedPartTiesByName) {
  struct Row {
    std::vector<std::pair<std::string, std::optional<double>>> checks;
    std::size_t count;
    std::map<std::string, std::size_t> parts;
  };
  const std::vector<Row> rows{
      {{{"d", 1.0}, {"b", 1.0}, {"a", 1.0}, {"c", 1.0}},
       2,
       {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1}}},
      // No time for any: each the same, dealt by name.
      {{{"c", std::nullopt}, {"a", std::nullopt}, {"b", std::nullopt}},
       2,
       {{"a", 0}, {"b", 1}, {"c", 0}}},
      // Checks recorded as taking no time are dealt by count.
      {{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}, {"d", 0.0}, {"e", 0.0}, {"f", 0.0}},
       3,
       {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 0}, {"e", 1}, {"f", 2}}},
      // 8 alone; 5 and 3 together make 8 too; of the equal loads, the part
      // of one check takes the first 2, the other part the second.
      {{{"a", 2.0}, {"b", 3.0}, {"c", 5.0}, {"d", 8.0}, {"e", 2.0}},
       2,
       {{"d", 0}, {"c", 1}, {"b", 1}, {"a", 0}, {"e", 1}}},
      // Of equal loads, the part with fewer checks, even when it is not
      // the first: f goes to the second part, which has two checks to the
      // first's three.
      {{{"a", 2.0}, {"b", 1.0}, {"c", 1.0}, {"d", 0.0}, {"e", 0.0}, {"f", 0.0}},
       2,
       {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 0}, {"e", 0}, {"f", 1}}},
  };
  for (const Row& row : rows) {
    const Suite suite(row.checks);
    EXPECT_EQ(suite.parts(row.count), row.parts) << row.checks.size() << " checks";
  }
}

TEST(TimePartition, TheSameSplitWhateverTheOrder) {
  const auto skewed = qor::check::testing::skewed_suite(5, 40, 3);
  Timings timings = parse_timings(skewed.report);
  // Some checks without a time, so the median takes part too.
  Timings partial;
  for (std::size_t i = 0; i < skewed.names.size(); i += 3)
    partial.record(skewed.names[i], *timings.find(skewed.names[i]));
  for (const Timings* recorded : {&timings, &partial}) {
    std::vector<Planned> planned = select(skewed.registry, Options{}, *recorded);
    for (const std::size_t count : {2U, 3U, 7U}) {
      const auto expected = Suite::by_name(planned, time_parts(planned, *recorded, count));
      Draw draw(count);
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = planned.size(); i > 1; --i)
          std::swap(planned[i - 1], planned[draw.next() % i]);
        EXPECT_EQ(Suite::by_name(planned, time_parts(planned, *recorded, count)), expected)
            << count << " parts, round " << round;
      }
    }
  }
}

// With as many parts as checks, a check's part is its place in the order of
// weights, which shows what a check without a time weighs: the median of the
// selected checks' times (the mean of the middle two for an even number),
// not of the file's other checks, and not counting an ignored check, which
// weighs nothing.
TEST(TimePartition, ACheckWithoutATimeWeighsTheMedianOfTheSelection) {
  // Known: p 1, b 2, r 4, s 10, so the median is 3 (a lower median, 2,
  // would put m after b; an upper one or the mean, 4 or 4.25, before r; the
  // median of the file's times, 30, before s).
  Suite even({{"b", 2.0}, {"c", -1}, {"m", std::nullopt}, {"p", 1.0}, {"r", 4.0}, {"s", 10.0}});
  const std::vector<std::pair<std::string, double>> elsewhere{
      {"u1", 50.0}, {"u2", 60.0}, {"u3", 70.0}};
  for (const auto& [name, seconds] : elsewhere)
    even.timings().record(name, seconds);
  EXPECT_EQ(even.parts(6), (std::map<std::string, std::size_t>{
                               {"s", 0}, {"r", 1}, {"m", 2}, {"b", 3}, {"p", 4}, {"c", 5}}));

  // Known: b 2, r 4, s 100: the median is 4, equal to r's, and m comes
  // first by name (the mean, 35.3, would put it before s).
  const Suite odd({{"b", 2.0}, {"m", std::nullopt}, {"r", 4.0}, {"s", 100.0}});
  EXPECT_EQ(odd.parts(4),
            (std::map<std::string, std::size_t>{{"s", 0}, {"m", 1}, {"r", 2}, {"b", 3}}));
}

// The longest part within 5 % of the ideal on skewed suites, where the
// count partition is further off.
TEST(TimePartition, SkewedSuitesSplitIntoNearlyEqualParts) {
  using qor::check::testing::longest_over_ideal;
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U, 5U}) {
    const auto suite = qor::check::testing::skewed_suite(seed);
    const Timings timings = parse_timings(suite.report);
    ASSERT_EQ(timings.size(), suite.names.size());
    for (const std::size_t parts : {2U, 4U, 8U}) {
      const double by_time = longest_over_ideal(suite, Partition::Kind::Time, parts, timings);
      const double by_count = longest_over_ideal(suite, Partition::Kind::Count, parts, timings);
      EXPECT_LE(by_time, 1.05) << "seed " << seed << ", " << parts << " parts";
      EXPECT_LE(by_time, by_count) << "seed " << seed << ", " << parts << " parts";
      EXPECT_GE(by_time, 1.0) << "seed " << seed << ", " << parts << " parts";
    }
  }
}

// The CPU quota of the process's cgroup, as libtest reads it: v2's cpu.max
// and v1's cfs quota over period at the mount mountinfo names (v2's at its
// usual place when the group's folder is there, unread), in whole CPUs
// rounded down (at least 1), the smallest along the way up to the mount;
// no quota, or files that say none, give none.
TEST(Parallelism, CgroupCpuQuota) {
  const std::string root = qor::check::testing::temporary_path("qor-cgroup");
  struct Row {
    std::string what;
    std::map<std::string, std::string> files;  // path under the root: text
    std::optional<std::size_t> quota;
  };
  const std::string v2_mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v1_mounts =
      "37 36 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "38 36 0:34 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
  const std::vector<Row> rows{
      {"v2, two and a half CPUs",
       {{"proc/self/cgroup", "0::/ci/job\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/ci/job/cpu.max", "250000 100000\n"}},
       2},
      {"v2, half a CPU",
       {{"proc/self/cgroup", "0::/ci/job\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/ci/job/cpu.max", "50000 100000\n"}},
       1},
      {"v2, no limit here but three above",
       {{"proc/self/cgroup", "0::/ci/job\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/ci/cpu.max", "300000 100000\n"}},
       3},
      {"v2, the smallest of the way up",
       {{"proc/self/cgroup", "0::/ci/job\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/ci/job/cpu.max", "800000 100000\n"},
        {"sys/fs/cgroup/ci/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/cpu.max", "600000 100000\n"}},
       4},
      {"v2, the group at the mount's root",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2, no limit",
       {{"proc/self/cgroup", "0::/ci/job\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1, one and a half CPUs",
       {{"proc/self/cgroup", "4:memory:/job\n2:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", v1_mounts},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, five CPUs, the mount's root the group's parent",
       {{"proc/self/cgroup", "2:cpu,cpuacct:/docker/abc\n"},
        {"proc/self/mountinfo",
         "38 36 0:34 /docker /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"},
        {"sys/fs/cgroup/cpu/abc/cpu.cfs_quota_us", "500000\n"},
        {"sys/fs/cgroup/cpu/abc/cpu.cfs_period_us", "100000\n"}},
       5},
      {"v1, no limit",
       {{"proc/self/cgroup", "2:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", v1_mounts},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, a cpuacct controller alone is not cpu",
       {{"proc/self/cgroup", "2:cpuacct:/job\n"},
        {"proc/self/mountinfo",
         "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v2 at its usual place, no mountinfo read",
       {{"proc/self/cgroup", "0::/ci/job\n"},
        {"sys/fs/cgroup/ci/job/cgroup.controllers", "cpu memory\n"},
        {"sys/fs/cgroup/ci/job/cpu.max", "300000 100000\n"}},
       3},
      {"v2 where the hybrid layout has it, no mountinfo read",
       {{"proc/self/cgroup", "1:cpu:/\n0::/ci/job\n"},
        {"sys/fs/cgroup/unified/ci/job/cgroup.controllers", "\n"},
        {"sys/fs/cgroup/unified/ci/job/cpu.max", "200000 100000\n"}},
       2},
      {"v2, the usual place without the group: the mount's root is its parent",
       {{"proc/self/cgroup", "0::/docker/abc\n"},
        {"proc/self/mountinfo", "30 25 0:26 /docker /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/abc/cgroup.controllers", "cpu\n"},
        {"sys/fs/cgroup/abc/cpu.max", "500000 100000\n"}},
       5},
      {"no cgroup file", {}, std::nullopt},
      {"garbled cpu.max",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", v2_mount},
        {"sys/fs/cgroup/cpu.max", "lots\n"}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& [path, text] : row.files) {
      const std::filesystem::path file = std::filesystem::path(root) / path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    EXPECT_EQ(cgroup_cpu_quota(root), row.quota) << row.what;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
