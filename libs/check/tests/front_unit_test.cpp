// The runner's reporting and planning parts fed directly, at the edges a
// whole run reaches rarely: a passing check's output in every format, the
// JUnit document's stamp and host, terse progress lines, the --logfile
// reporter, the capture written to a descriptor, what the run derives from
// its options, what the pool keeps of a retried check's failed tries, and a
// monitor started after the pool's run began.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "aftermath.hpp"
#include "capture.hpp"
#include "environment.hpp"
#include "files.hpp"
#include "judge.hpp"
#include "option_table.hpp"
#include "option_values.hpp"
#include "plan.hpp"
#include "pool.hpp"
#include "qor/check/options.hpp"
#include "report.hpp"
#include "report_text.hpp"
#include "selection.hpp"
#include "streams.hpp"

namespace {

using qor::check::testing::Memory;
using namespace qor::check::detail;
using qor::check::Descriptor;
using qor::check::Options;

constexpr Descriptor describe(std::string_view name, std::uint32_t line) {
  return Descriptor{.name = name,
                    .source_file = "src/unit.cpp",
                    .start_line = line,
                    .start_col = 11,
                    .end_line = line,
                    .end_col = 17};
}

Outcome passed(std::string output = {}, double seconds = 0) {
  Outcome outcome;
  outcome.output = std::move(output);
  outcome.seconds = seconds;
  return outcome;
}

Outcome failed(std::string message, std::string output = {}, double seconds = 0) {
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.message = std::move(message);
  outcome.place = "src/unit.cpp:3:5";
  outcome.output = std::move(output);
  outcome.seconds = seconds;
  return outcome;
}

Outcome ignored() {
  Outcome outcome;
  outcome.status = Status::Ignored;
  return outcome;
}

// Everything a reporter made by `make` writes for `events`, once flushed.
std::string written(const std::function<std::unique_ptr<Reporter>(ReportSink&)>& make,
                    const std::function<void(Reporter&)>& events) {
  const Memory file;
  {
    ReportSink out(file.fd(), false);
    events(*make(out));
  }
  return file.text();
}

std::string report(std::string_view format, const ReportSettings& settings,
                   const std::function<void(Reporter&)>& events) {
  return written([&](ReportSink& out) { return make_reporter(format, settings, out); }, events);
}

// A whole run of `results`, reported as the runner reports one.
std::string run_report(std::string_view format, const ReportSettings& settings,
                       const std::vector<std::pair<const Descriptor*, Outcome>>& results) {
  Summary summary;
  for (const auto& [check, outcome] : results) {
    switch (outcome.status) {
      case Status::Ok: ++summary.passed; break;
      case Status::Failed: ++summary.failed; break;
      case Status::Ignored: ++summary.ignored; break;
    }
    summary.results.push_back({check, outcome});
  }
  return report(format, settings, [&](Reporter& reporter) {
    reporter.run_start(results.size(), std::nullopt);
    for (const auto& [check, outcome] : results) {
      reporter.check_start(*check);
      reporter.check_end(*check, outcome);
    }
    reporter.run_end(summary);
  });
}

// A passing check's output is part of the report only with --show-output,
// in every format, whatever the outcome carries.
TEST(PassingOutput, ShownOnlyWhenAskedFor) {
  const Descriptor check = describe("unit::passes", 3);
  const std::string output = "printed by the passing check\n";
  for (const ReporterEntry& format : reporters()) {
    for (const bool show : {false, true}) {
      const std::string text = run_report(format.name, {.show_output = show, .suite = "unit"},
                                          {{&check, passed(output)}});
      const bool shown = text.find("printed by the passing check") != std::string::npos;
      EXPECT_EQ(shown, show) << format.name << (show ? " with" : " without") << " --show-output\n"
                             << text;
    }
  }
}

// The JUnit document's stamp is when the run started, in UTC to the second,
// and its host the machine's name.
TEST(JunitDocument, StampIsTheRunsStartAndHostTheMachine) {
  const Descriptor check = describe("unit::passes", 3);
  const std::time_t before = std::time(nullptr);
  const std::string junit = run_report("junit", {.suite = "unit"}, {{&check, passed()}});
  const std::time_t after = std::time(nullptr);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      junit, found,
      std::regex(
          R"re( timestamp="(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})" hostname="([^"]*)")re")))
      << junit;
  std::tm stamp{};
  stamp.tm_year = std::stoi(found[1]) - 1900;
  stamp.tm_mon = std::stoi(found[2]) - 1;
  stamp.tm_mday = std::stoi(found[3]);
  stamp.tm_hour = std::stoi(found[4]);
  stamp.tm_min = std::stoi(found[5]);
  stamp.tm_sec = std::stoi(found[6]);
  const std::time_t at = ::timegm(&stamp);
  EXPECT_LE(before, at) << found[0];
  EXPECT_LE(at, after) << found[0];
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  ASSERT_NE(host[0], '\0');
  EXPECT_EQ(found[7], std::string(host.data()));
}

// Bytes that cannot start a UTF-8 sequence, the lowest and highest of
// them, are replaced in the document like any other stray byte.
TEST(JunitDocument, StrayBytesAreReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Descriptor check = describe("unit::fails", 3);
  const std::string junit = run_report(
      "junit", {.suite = "unit"},
      {{&check, failed("stray \x80 and \xBF and \xFE", "printed \x80\xBF then \xFF\n")}});
  EXPECT_NE(junit.find("<failure message=\"stray " + fffd + " and " + fffd + " and " + fffd +
                       " at src/unit.cpp:3:5\""),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find(">printed " + fffd + fffd + " then " + fffd + "\n</failure>"),
            std::string::npos)
      << junit;
}

// Of the three-byte characters whose last byte is BE or BF, only U+FFFE and
// U+FFFF, which XML cannot carry, are replaced; the others stay.
TEST(JunitDocument, OnlyTheNoncharactersOfTheirRowAreReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Descriptor check = describe("unit::fails", 3);
  const std::string kept =
      "lari \xE2\x82\xBE bitcoin \xE2\x82\xBF halfwidth \xEF\xBE\xBE \xEF\xBE\xBF";
  const std::string junit =
      run_report("junit", {.suite = "unit"},
                 {{&check, failed(kept + " nonchars \xEF\xBF\xBE\xEF\xBF\xBF", "")}});
  EXPECT_NE(junit.find("<failure message=\"" + kept + " nonchars " + fffd + fffd + " at "),
            std::string::npos)
      << junit;
}

// The console formats show a byte that is not UTF-8 as U+FFFD, whether or
// not they write to a terminal, and every character as it is.
TEST(ConsoleText, StrayBytesAreReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Descriptor check = describe("unit::fails", 3);
  for (const std::string_view format : {"pretty", "terse"}) {
    const std::string text = run_report(
        format, {.suite = "unit"},
        {{&check, failed("boom", "lowest \x80 highest \xBF, \xC3\xA9 \xE2\x82\xAC kept\n")}});
    std::string expected = "lowest ";
    expected += fffd;
    expected += " highest ";
    expected += fffd;
    expected += ", \xC3\xA9 \xE2\x82\xAC kept\n";
    EXPECT_NE(text.find(expected), std::string::npos) << format << "\n" << text;
  }
}

// Terse progress: a failure's line breaks the row of characters, which
// first ends with how many checks have ended; a full row ends the same way.
TEST(TerseProgress, RowsEndWithTheCountSoFar) {
  const Descriptor ok = describe("unit::passes", 3);
  const Descriptor bad = describe("unit::fails", 4);
  const Descriptor skipped = describe("unit::ignored", 5);
  const auto terse = [](const std::vector<std::pair<const Descriptor*, Outcome>>& ends) {
    return report("terse", {}, [&](Reporter& reporter) {
      reporter.run_start(ends.size(), std::nullopt);
      for (const auto& [check, outcome] : ends)
        reporter.check_end(*check, outcome);
    });
  };
  EXPECT_EQ(terse({{&bad, failed("boom")}, {&ok, passed()}}),
            "\nrunning 2 tests\nunit::fails --- FAILED\n.");
  EXPECT_EQ(terse({{&ok, passed()}, {&bad, failed("boom")}, {&skipped, ignored()}}),
            "\nrunning 3 tests\n. 1/3\nunit::fails --- FAILED\ni");
  EXPECT_EQ(terse({{&ok, passed()}, {&ok, passed()}, {&bad, failed("boom")}}),
            "\nrunning 3 tests\n.. 2/3\nunit::fails --- FAILED\n");
  std::vector<std::pair<const Descriptor*, Outcome>> many(88, {&ok, passed()});
  many.emplace_back(&bad, failed("boom"));
  EXPECT_EQ(terse(many), "\nrunning 89 tests\n" + std::string(87, '.') + " 87/89\n. 88/89\n" +
                             "unit::fails --- FAILED\n");
}

// The --logfile's line per check, in every form, each written as the check
// ends when the log's output is immediate; a listing line per check.
TEST(LogReporter, LinePerCheckWrittenAsItEnds) {
  Descriptor reason = describe("unit::needs_a_device", 3);
  reason.ignore_message = "needs a device";
  const Descriptor bare = describe("unit::later", 4);
  const Descriptor ok = describe("unit::passes", 5);
  const Descriptor bad = describe("unit::fails", 6);
  Outcome note = failed("check did not fail as expected at src/unit.cpp:6:11");
  note.note = true;
  Outcome timed = failed("time limit exceeded", "", 1.5);
  timed.time_limit_exceeded = true;
  struct Row {
    const Descriptor* check;
    Outcome outcome;
    std::string line;
    std::string timed_line;
  };
  const std::vector<Row> rows{
      {&ok, passed("", 0.25), "ok unit::passes\n", "ok unit::passes <0.250s>\n"},
      {&bad, failed("boom", "", 1), "failed unit::fails\n", "failed unit::fails <1.000s>\n"},
      {&bad, note, "failed: check did not fail as expected at src/unit.cpp:6:11 unit::fails\n",
       "failed: check did not fail as expected at src/unit.cpp:6:11 unit::fails <0.000s>\n"},
      {&bad, timed, "failed (time limit exceeded) unit::fails\n",
       "failed (time limit exceeded) unit::fails <1.500s>\n"},
      {&reason, ignored(), "ignored: needs a device unit::needs_a_device\n",
       "ignored: needs a device unit::needs_a_device\n"},
      {&bare, ignored(), "ignored unit::later\n", "ignored unit::later\n"},
  };
  for (const bool report_time : {false, true}) {
    const Memory file;
    ReportSink out(file.fd(), true);
    const auto log = make_log({.report_time = report_time, .suite = "unit"}, out);
    log->run_start(rows.size(), std::nullopt);
    std::string expected;
    for (const Row& row : rows) {
      log->check_start(*row.check);
      log->check_slow(*row.check, 60);
      log->check_end(*row.check, row.outcome);
      expected += report_time ? row.timed_line : row.line;
      EXPECT_EQ(file.text(), expected) << row.line;
    }
    log->run_end({});
    EXPECT_EQ(file.text(), expected);
  }
  const Memory file;
  ReportSink out(file.fd(), true);
  const std::array<Listed, 2> listed{Listed{&ok, false}, Listed{&bad, false}};
  const auto log = make_log({}, out);
  log->list(std::span(listed).first(1));
  EXPECT_EQ(file.text(), "test unit::passes\n");
  log->list(std::span(listed).last(1));
  EXPECT_EQ(file.text(), "test unit::passes\ntest unit::fails\n");
}

// What the capture writes to a descriptor is what take() would give: the
// kept text and the line saying how much was cut, however it was written.
TEST(CaptureWrittenOut, IsWhatTakeGives) {
  struct Row {
    std::size_t limit;
    std::vector<std::string> writes;
  };
  const std::vector<Row> rows{
      {0, {"abc", std::string(100, 'x')}},
      {8, {"abcd", "efgh"}},
      {8, {"abcdefghi"}},
      {8, {"abcdefghijkl"}},
      {8, {"ab", "cd", "ef", "gh", "ij", "kl", "mn"}},
      {8, {"abcdefgh", "0123456789"}},
      {5, {"abcdefgh"}},
      {1, {"abc", "def"}},
      {8, {"abc\n", "defghijk"}},
      {8, {}},
  };
  for (const Row& row : rows) {
    Capture capture(row.limit);
    for (const std::string& text : row.writes)
      capture.append(text);
    const Memory file;
    capture.write_to(file.fd());
    EXPECT_EQ(file.text(), capture.take()) << row.limit << " " << row.writes.size();
  }
}

// A capture started over holds nothing of what came before, and keeps its
// bound.
TEST(CaptureWrittenOut, StartingOverForgetsEverything) {
  Capture capture(8);
  capture.append("abcdefghijkl");
  capture.reset();
  const Memory file;
  capture.write_to(file.fd());
  EXPECT_EQ(file.text(), "");
  EXPECT_EQ(capture.take(), "");
  capture.append("abc");
  capture.reset();
  capture.append("0123456789");
  EXPECT_EQ(capture.take(), "0123\n[... 2 bytes not kept ...]\n6789");
}

// A JUnit time is whole microseconds, rounded to the nearest; what is not a
// time is 0.
TEST(JunitDocument, TimesInWholeMicroseconds) {
  const Descriptor check = describe("unit::passes", 3);
  const std::vector<std::pair<double, std::string>> rows{
      {0, "0.000000"},
      {4e-7, "0.000000"},
      {6e-7, "0.000001"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.000002"},
      {0.9999994, "0.999999"},
      {0.9999996, "1.000000"},
      {12.25, "12.250000"},
      {-1, "0.000000"},
      {std::numeric_limits<double>::quiet_NaN(), "0.000000"},
      {std::numeric_limits<double>::infinity(), "0.000000"},
  };
  for (const auto& [seconds, shown] : rows) {
    const std::string junit =
        run_report("junit", {.suite = "unit"}, {{&check, passed("", seconds)}});
    EXPECT_NE(junit.find("<testcase classname=\"unit\" name=\"passes\" time=\"" + shown + "\"/>"),
              std::string::npos)
        << seconds << "\n"
        << junit;
  }
}

// Each text of a failure is kept to the output limit, within a quarter of
// what a verdict record carries; no limit keeps that quarter.
TEST(FailureTextLimit, TheOutputLimitWithinAQuarterOfTheRecord) {
  const std::size_t most = std::size_t{1} << 18;
  const std::vector<std::pair<std::size_t, std::size_t>> rows{
      {0, most},
      {1, 1},
      {100, 100},
      {most - 1, most - 1},
      {most, most},
      {most + 1, most},
      {std::size_t{4} << 20, most},
      {std::numeric_limits<std::size_t>::max(), most},
  };
  for (const auto& [limit, kept] : rows)
    EXPECT_EQ(failure_text_limit(limit), kept) << limit;
}

// The order a shuffle seed gives is the same on every machine and in every
// version, so that a seed printed by one run orders another run alike:
// a SplitMix64 stream from the seed drives a Fisher-Yates shuffle from the
// last place down.
TEST(Shuffle, TheOrderOfASeedIsPinned) {
  std::vector<Descriptor> checks;
  for (std::uint32_t i = 0; i < 8; ++i)
    checks.push_back(describe("unit::check", i));
  const auto order = [&](std::size_t count, std::uint64_t seed) {
    std::vector<Planned> planned;
    for (std::size_t i = 0; i < count; ++i)
      planned.push_back({&checks[i], false});
    shuffle(planned, seed);
    std::vector<std::uint32_t> lines;
    lines.reserve(planned.size());
    for (const Planned& p : planned)
      lines.push_back(p.check->start_line);
    return lines;
  };
  using Order = std::vector<std::uint32_t>;
  EXPECT_EQ(order(8, 0), (Order{2, 5, 0, 3, 4, 6, 1, 7}));
  EXPECT_EQ(order(8, 1), (Order{4, 3, 2, 7, 5, 6, 0, 1}));
  EXPECT_EQ(order(8, 42), (Order{3, 1, 6, 2, 4, 0, 7, 5}));
  EXPECT_EQ(order(8, std::numeric_limits<std::uint64_t>::max()), (Order{7, 3, 5, 4, 2, 6, 1, 0}));
  EXPECT_EQ(order(2, 42), (Order{0, 1}));
  EXPECT_EQ(order(1, 42), (Order{0}));
  EXPECT_EQ(order(0, 42), Order{});
}

// What the run derives from its options: workers, at most one per check
// that runs and at least one; slow notices when several were asked for;
// the tries, saturating; and the checks left out.
TEST(Plan, WorkersNoticesTriesAndFilteredOut) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  struct Row {
    std::optional<std::size_t> threads;
    std::size_t retries;
    std::size_t registry;
    std::size_t selected;
    std::size_t workers;
    bool notices;
    std::size_t tries;
  };
  const std::vector<Row> rows{
      {1, 0, 10, 10, 1, false, 1},   {2, 0, 10, 10, 2, true, 1}, {4, 1, 10, 3, 3, true, 2},
      {4, 2, 10, 1, 1, true, 3},     {4, 0, 10, 0, 1, true, 1},  {16, MAX - 1, 5, 5, 5, true, MAX},
      {1, MAX, 5, 0, 1, false, MAX}, {MAX, 0, 3, 3, 3, true, 1},
  };
  for (const Row& row : rows) {
    Options options;
    options.test_threads = row.threads;
    options.retries = row.retries;
    const Plan plan = make_plan(options, row.registry, row.selected);
    const std::string where = std::to_string(*row.threads) + " threads, " +
                              std::to_string(row.selected) + " of " + std::to_string(row.registry);
    EXPECT_EQ(plan.workers, row.workers) << where;
    EXPECT_EQ(plan.notices, row.notices) << where;
    EXPECT_EQ(plan.tries, row.tries) << where;
    EXPECT_EQ(plan.filtered_out, row.registry - row.selected) << where;
    EXPECT_EQ(plan.seed, std::nullopt) << where;
  }
  // A shuffle takes its seed from the option, or else from the clock.
  Options seeded;
  seeded.shuffle = true;
  seeded.shuffle_seed = 0;
  EXPECT_EQ(make_plan(seeded, 1, 1).seed, 0U);
  Options clocked;
  clocked.shuffle = true;
  EXPECT_TRUE(make_plan(clocked, 1, 1).seed.has_value());
  Options unshuffled;
  unshuffled.shuffle_seed = std::nullopt;
  EXPECT_EQ(make_plan(unshuffled, 1, 1).seed, std::nullopt);
}

// Where the checks run is settled by the plan, once: a worker process by
// default (this process under a debugger), a keeper's processes under
// --isolation process, whatever else is asked, and this process by request.
TEST(Plan, WhereTheChecksRun) {
  using qor::check::Isolation;
  using qor::check::detail::Where;
  struct Row {
    Isolation isolation;
    bool in_process;
    Where where;
  };
  const Where by_default = qor::check::detail::traced() ? Where::ThisProcess : Where::WorkerProcess;
  const std::vector<Row> rows{
      {Isolation::Thread, false, by_default},
      {Isolation::Thread, true, Where::ThisProcess},
      {Isolation::Process, false, Where::KeeperProcesses},
      {Isolation::Process, true, Where::KeeperProcesses},
  };
  for (const Row& row : rows) {
    Options options;
    options.isolation = row.isolation;
    options.in_process = row.in_process;
    EXPECT_EQ(make_plan(options, 4, 4).where, row.where)
        << "isolation " << static_cast<int>(row.isolation) << ", in process " << row.in_process;
  }
}

// Tries of one check, each failing with the output given, in turn; and the
// outcomes the pool hands on.
class ScriptedTries final : public Executor, public RunEvents {
 public:
  explicit ScriptedTries(std::vector<std::string> sinks) : sinks_(std::move(sinks)) {}
  [[nodiscard]] Outcome run(const Descriptor& /*check*/, std::size_t /*worker*/) override {
    return failed("boom", sinks_.at(tried_++));
  }
  void started(const Descriptor& /*check*/) override {}
  void slow(const Descriptor& /*check*/, std::uint64_t /*seconds*/) override {}
  void ended(const Descriptor& /*check*/, Outcome outcome) override {
    outcomes.push_back(std::move(outcome));
  }
  std::vector<Outcome> outcomes;

 private:
  std::vector<std::string> sinks_;
  std::size_t tried_ = 0;
};

// The failed tries before the last keep their texts while all of them
// together stay within the output limit (0: no limit); past it the oldest
// give theirs up first, and the latest failed try keeps its own.
TEST(Retries, EarlierTriesKeepTheirTextsWithinTheOutputLimit) {
  const std::string lost = "[... the output of this try was not kept ...]\n";
  const std::string fifty(50, 'a');
  const std::string sixty(60, 'b');
  struct Row {
    std::size_t limit;
    std::vector<std::string> sinks;  // of each try, the last one's included
    std::vector<std::string> kept;   // of the tries before the last
  };
  // Each try's message, "boom", counts with its output.
  const std::string fits(46, 'c');
  const std::vector<Row> rows{
      // Exactly at the limit: everything is kept.
      {100, {fits, fits, "last"}, {fits, fits}},
      // Just past it: the oldest gives its text up.
      {100, {fits, fits + "d", "last"}, {lost, fits + "d"}},
      {100, {sixty, sixty, sixty, "last"}, {lost, lost, sixty}},
      // No limit: every text is kept, however long.
      {0,
       {std::string(5000, 'x'), std::string(5000, 'y'), "last"},
       {std::string(5000, 'x'), std::string(5000, 'y')}},
      // The latest failed try keeps its text even beyond the limit.
      {10, {fifty, "last"}, {fifty}},
  };
  const Descriptor check = describe("unit::retried", 3);
  const std::array<Planned, 1> planned{Planned{&check, false}};
  for (const Row& row : rows) {
    Options options;
    options.output_limit = row.limit;
    Plan plan;
    plan.tries = row.sinks.size();
    ScriptedTries tries(row.sinks);
    Pool pool(planned, options, plan, tries, tries, {});
    EXPECT_TRUE(pool.go().empty());
    ASSERT_EQ(tries.outcomes.size(), 1U);
    const Outcome& last = tries.outcomes.front();
    EXPECT_EQ(last.output, row.sinks.back()) << row.limit;
    std::vector<std::string> kept;
    kept.reserve(last.failed_tries.size());
    for (const Outcome& earlier : last.failed_tries)
      kept.push_back(earlier.output);
    EXPECT_EQ(kept, row.kept) << row.limit << " " << row.sinks.front().size();
  }
}

// The first of two checks runs on the calling thread and asks for the
// monitor, as the default mode's worker does once its run has gone on for a
// moment; then it waits for the second, which only another worker, started
// by that monitor, can run beside it. Before the pool runs and after, the
// monitor is not started.
class MeetingChecks final : public Executor, public RunEvents {
 public:
  Pool* pool = nullptr;
  std::array<std::size_t, 2> workers{9, 9};
  bool asked = false;
  bool met = false;

  [[nodiscard]] Outcome run(const Descriptor& check, std::size_t worker) override {
    std::unique_lock lock(mutex_);
    const std::size_t which = check.start_line - 1;
    workers.at(which) = worker;
    if (which == 1) {
      second_ran_ = true;
      ran_.notify_all();
      return passed();
    }
    lock.unlock();
    asked = pool->start_monitor();
    lock.lock();
    // Bounded so that a pool that never starts the second worker fails here
    // rather than hanging; nothing is timed.
    met = ran_.wait_for(lock, std::chrono::seconds(60), [this] { return second_ran_; });
    return passed();
  }
  void started(const Descriptor& /*check*/) override {}
  void slow(const Descriptor& /*check*/, std::uint64_t /*seconds*/) override {}
  void ended(const Descriptor& /*check*/, Outcome /*outcome*/) override {}

 private:
  std::mutex mutex_;
  std::condition_variable ran_;
  bool second_ran_ = false;
};

TEST(Pool, AMonitorStartedLaterStartsTheOtherWorkers) {
  const Descriptor first = describe("unit::first", 1);
  const Descriptor second = describe("unit::second", 2);
  const std::array<Planned, 2> planned{Planned{&first, false}, Planned{&second, false}};
  const Options options;
  Plan plan;
  plan.workers = 2;
  MeetingChecks checks;
  Pool pool(planned, options, plan, checks, checks, {});
  checks.pool = &pool;
  pool.monitor_later();
  EXPECT_FALSE(pool.start_monitor()) << "before the run: for later";
  EXPECT_TRUE(pool.go().empty());
  EXPECT_TRUE(checks.asked);
  EXPECT_TRUE(checks.met) << "the second check never ran beside the first";
  EXPECT_EQ(checks.workers, (std::array<std::size_t, 2>{0, 1}));
  EXPECT_TRUE(pool.start_monitor()) << "after the run: nothing left to start";
}

// The reader of descriptors 1 and 2 says the pipe is done at its end,
// whatever errno held before: a server that took the end for "nothing yet"
// would poll a closed pipe for good, and one that took it for an interrupted
// read would read it for good.
TEST(RawOutput, ServedUntilThePipeEndsWhateverErrnoHeld) {
  std::array<int, 2> ends{-1, -1};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(prepare_raw_output(ends, 0), ends[0]);
  errno = 0;
  EXPECT_TRUE(serve_raw_output()) << "nothing written yet, the writer open";
  ::close(ends[1]);
  for (const int stale : {EAGAIN, EINTR, 0}) {
    errno = stale;
    EXPECT_FALSE(serve_raw_output()) << "errno " << stale;
  }
}

// A refusal spells a list of choices as prose: "a", "a or b", "a, b or c",
// and with the serial comma only where three or more are listed.
TEST(Refusals, ChoicesAreSpelledAsAList) {
  constexpr std::array<Choice, 3> CHOICES{{{"auto", 0, {}}, {"always", 1, {}}, {"never", 2, {}}}};
  struct Row {
    std::size_t count;
    bool serial_comma;
    std::string_view suffix;
    std::string text;
  };
  const std::vector<Row> rows{
      {1, false, "", "auto"},
      {1, true, "", "auto"},
      {2, false, "", "auto or always"},
      {2, true, "", "auto or always"},
      {3, false, "", "auto, always or never"},
      {3, true, "", "auto, always, or never"},
      {2, false, ":M/N", "auto:M/N or always:M/N"},
  };
  for (const Row& row : rows) {
    const ChoiceList list{.choices = std::span(CHOICES).first(row.count),
                          .serial_comma = row.serial_comma,
                          .suffix = row.suffix};
    EXPECT_EQ(alternatives(list), row.text) << row.count << " serial " << row.serial_comma;
  }
}

// The threads of this process, from /proc.
std::size_t threads_now() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Counts the threads of this process while its check runs.
class CountingThreads final : public Executor, public RunEvents {
 public:
  std::size_t seen = 0;
  [[nodiscard]] Outcome run(const Descriptor& /*check*/, std::size_t /*worker*/) override {
    seen = threads_now();
    return passed();
  }
  void started(const Descriptor& /*check*/) override {}
  void slow(const Descriptor& /*check*/, std::uint64_t /*seconds*/) override {}
  void ended(const Descriptor& /*check*/, Outcome /*outcome*/) override {}
};

// The monitor starts workers, gives slow-check notices and flushes what
// waits in buffered sinks: a run on one worker that needs none of that runs
// its checks on the calling thread alone, and one that needs any of it has
// the monitor beside them.
TEST(Pool, OnlyARunThatNeedsTheMonitorStartsIt) {
  struct Row {
    std::size_t workers;
    bool notices;
    bool buffered_sink;
    bool monitor;
  };
  const std::array<Row, 4> rows{{
      {1, false, false, false},
      {2, false, false, true},  // the second worker waits for a slow check
      {1, true, false, true},
      {1, false, true, true},
  }};
  const Descriptor check = describe("unit::counted", 1);
  const std::array<Planned, 1> planned{Planned{&check, false}};
  for (const Row& row : rows) {
    const Options options;
    Plan plan;
    plan.workers = row.workers;
    plan.notices = row.notices;
    Memory memory;
    ReportSink sink(memory.fd(), !row.buffered_sink);
    CountingThreads checks;
    const std::size_t before = threads_now();
    Pool pool(planned, options, plan, checks, checks, {&sink});
    EXPECT_TRUE(pool.go().empty());
    // (A sanitizer's runtime may start a thread of its own with the first.)
    EXPECT_EQ(checks.seen > before, row.monitor)
        << row.workers << " workers, notices " << row.notices << ", buffered " << row.buffered_sink;
  }
}
}  // namespace

// After a worker dies: whom its death is blamed on and how its unended
// checks run again, from what the report's process saw. Four checks a-d
// make each batch; `ended` and `running` are per check, a note names one.
TEST(Aftermath, BlamesTheRightCheckAndRunsTheRestAgain) {
  constexpr std::array<Descriptor, 4> REGISTRY{describe("a", 1), describe("b", 2), describe("c", 3),
                                               describe("d", 4)};
  const int aborted = SIGABRT;  // a wait status: killed by SIGABRT
  const int exited_3 = 3 << 8;  // a wait status: exited with 3
  const auto note = [](std::uint32_t check, Note::Cause cause, std::int32_t signal) {
    Note n;
    n.check = check;
    n.cause = cause;
    n.signal = signal;
    return std::optional(n);
  };
  struct Row {
    const char* what;
    std::string ended;    // per check, '1' when its end was heard
    std::string running;  // per check, '1' when it was heard to start and not end
    std::optional<Note> note;
    int status;
    bool careful;
    bool immediate;
    std::size_t workers;
    // What follows: the blamed check's name ("" for none), whether every
    // unended check fails as none ran, and the names to run again.
    std::string blamed;
    bool none_ran;
    std::string suspects;
    std::string again;
  };
  const std::vector<Row> rows{
      {"one at a time, it died before its first check", "0000", "0000", std::nullopt, aborted, true,
       true, 1, "", true, "", ""},
      {"one at a time, it died between two checks", "1000", "0000", std::nullopt, aborted, true,
       true, 1, "", false, "bcd", ""},
      {"one at a time, it died in a check, unnoted", "1000", "0100", std::nullopt, aborted, true,
       true, 1, "b", false, "", "cd"},
      {"a note that agrees names its check", "1000", "0110", note(2, Note::Cause::Signal, SIGABRT),
       aborted, false, true, 4, "c", false, "", "bd"},
      {"an exit noted beside another's signal: the running ones are suspects", "1000", "0110",
       note(2, Note::Cause::Exit, 3), aborted, false, true, 4, "", false, "bc", "d"},
      {"the same one at a time: the note is believed", "1000", "0010",
       note(2, Note::Cause::Exit, 3), aborted, true, true, 1, "c", false, "", "bd"},
      {"an exit that agrees", "0000", "1100", note(0, Note::Cause::Exit, 3), exited_3, false, true,
       2, "a", false, "", "bcd"},
      {"a note for a check that ended is no one's", "1000", "0110",
       note(0, Note::Cause::Signal, SIGABRT), aborted, false, true, 4, "", false, "bc", "d"},
      {"a note for a check never heard to start, every start heard", "0000", "1000",
       note(3, Note::Cause::Signal, SIGABRT), aborted, false, true, 4, "a", false, "", "bcd"},
      {"a note for no check of the registry", "0000", "1100",
       note(Note::NONE, Note::Cause::Signal, SIGABRT), aborted, false, true, 4, "", false, "ab",
       "cd"},
      {"starts not heard: the first unended ones, as many as workers", "1000", "0000", std::nullopt,
       aborted, false, false, 2, "", false, "bc", "d"},
      {"starts not heard, a disagreeing note adds its check", "1000", "0000",
       note(3, Note::Cause::Exit, 3), aborted, false, false, 2, "", false, "bcd", ""},
      {"starts not heard, more workers than checks left", "1100", "0000", std::nullopt, aborted,
       false, false, 8, "", false, "cd", ""},
  };
  const std::vector<Planned> batch{
      {&REGISTRY[0], false}, {&REGISTRY[1], false}, {&REGISTRY[2], false}, {&REGISTRY[3], false}};
  const auto names = [](const std::vector<Planned>& list) {
    std::string text;
    for (const Planned& p : list)
      text += p.check->name;
    return text;
  };
  for (const Row& row : rows) {
    std::vector<char> ended(4);
    std::vector<char> running(4);
    for (std::size_t i = 0; i < 4; ++i) {
      ended[i] = static_cast<char>(row.ended[i] == '1');
      running[i] = static_cast<char>(row.running[i] == '1');
    }
    const Aftermath after = aftermath({.registry = REGISTRY,
                                       .batch = batch,
                                       .ended = ended,
                                       .running = running,
                                       .note = row.note,
                                       .status = row.status,
                                       .careful = row.careful,
                                       .immediate = row.immediate,
                                       .workers = row.workers});
    EXPECT_EQ(after.blamed == nullptr ? "" : std::string(after.blamed->name), row.blamed)
        << row.what;
    EXPECT_EQ(after.none_ran, row.none_ran) << row.what;
    EXPECT_EQ(names(after.suspects), row.suspects) << row.what;
    EXPECT_EQ(names(after.again), row.again) << row.what;
  }
}
