// Nothing lost under load: the runner runs the ten thousand generated checks
// of the stress fixture on 1, 2 and 64 threads, through a pipe and on a
// terminal with its status line, and its report must name every selected
// check exactly once, with the status its rule gives it and its own output,
// no other check's, and a summary whose counts add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive.hpp"
#include "stress_checks.hpp"
#include "terminal.hpp"

namespace {

using qor::check::testing::apart;
using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::on_terminal;
using qor::check::testing::Shown;

enum class Result { Ok, Failed, Ignored };

// What a pretty report with --show-output says, check by check.
struct Report {
  explicit Report(const std::string& text);

  std::optional<std::size_t> running;
  // Every "test <name> ... <result>" line; a name seen twice is kept twice.
  std::vector<std::pair<std::size_t, Result>> results;
  // The captured output blocks of the successes and of the failures.
  std::map<std::size_t, std::vector<std::string>> passed_output;
  std::map<std::size_t, std::vector<std::string>> failed_output;
  // The name lists closing each section.
  std::vector<std::size_t> passed_list;
  std::vector<std::size_t> failed_list;
  // The summary line and its groups: verdict, passed, failed, ignored,
  // filtered out.
  std::string summary_line;
  std::vector<std::string> summary;
  // Lines that fit nowhere: a name that is not a generated one, a block
  // opened twice, text outside any block.
  std::vector<std::string> stray;
};

std::optional<std::size_t> index_of(std::string_view name) {
  if (!name.starts_with(stress::PREFIX)) return std::nullopt;
  const std::string_view digits = name.substr(stress::PREFIX.size());
  if (digits.size() != stress::DIGITS ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t index = std::stoul(std::string(digits));
  return index < stress::COUNT ? std::optional(index) : std::nullopt;
}

Report::Report(const std::string& text) {
  static const std::regex RUNNING(R"(running (\d+) tests?)");
  static const std::regex RESULT(R"(test (\S+) \.\.\. (ok|FAILED|ignored)(, .*)?)");
  static const std::regex HEADER(R"(---- (\S+) stdout ----)");
  static const std::regex SUMMARY(
      R"(test result: (ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored; 0 measured; (\d+) filtered out; finished in \S+s)");
  static const std::regex LISTED(R"(    (\S+))");

  Report& report = *this;
  enum class Where { Results, SuccessBlocks, SuccessList, FailureBlocks, FailureList, End };
  Where where = Where::Results;
  std::vector<std::string>* block = nullptr;
  std::smatch m;
  const auto named = [&report](const std::string& name, const std::string& line) {
    const auto index = index_of(name);
    if (!index) report.stray.push_back(line);
    return index;
  };
  for (const std::string& line : lines(text)) {
    if (line == "successes:" || line == "failures:") {
      const bool success = line == "successes:";
      if (success) {
        where = where == Where::SuccessBlocks ? Where::SuccessList : Where::SuccessBlocks;
      } else {
        where = where == Where::FailureBlocks ? Where::FailureList : Where::FailureBlocks;
      }
      block = nullptr;
    } else if (std::regex_match(line, m, SUMMARY)) {
      report.summary_line = line;
      report.summary.assign(m.begin(), m.end());
      where = Where::End;
    } else if (where == Where::Results && std::regex_match(line, m, RUNNING)) {
      report.running = std::stoul(m[1]);
    } else if (where == Where::Results && std::regex_match(line, m, RESULT)) {
      if (const auto index = named(m[1], line)) {
        const Result r = m[2] == "ok"       ? Result::Ok
                         : m[2] == "FAILED" ? Result::Failed
                                            : Result::Ignored;
        report.results.emplace_back(*index, r);
      }
    } else if ((where == Where::SuccessBlocks || where == Where::FailureBlocks) &&
               std::regex_match(line, m, HEADER)) {
      block = nullptr;
      if (const auto index = named(m[1], line)) {
        auto& blocks = where == Where::SuccessBlocks ? report.passed_output : report.failed_output;
        const auto [at, fresh] = blocks.try_emplace(*index);
        if (fresh) {
          block = &at->second;
        } else {
          report.stray.push_back(line);
        }
      }
    } else if ((where == Where::SuccessList || where == Where::FailureList) &&
               std::regex_match(line, m, LISTED)) {
      if (const auto index = named(m[1], line)) {
        (where == Where::SuccessList ? report.passed_list : report.failed_list).push_back(*index);
      }
    } else if (block != nullptr) {
      block->push_back(line);
    } else if (!line.empty()) {
      report.stray.push_back(line);
    }
  }
  // A block ends with the blank line that separates it from the next.
  for (auto* blocks : {&report.passed_output, &report.failed_output}) {
    for (auto& [index, text_lines] : *blocks) {
      while (!text_lines.empty() && text_lines.back().empty())
        text_lines.pop_back();
    }
  }
}

struct Load {
  std::size_t threads;
  // Checks whose names contain it are skipped; empty: all are selected.
  std::string_view skip;
  // On a terminal, with its status line; else through a pipe.
  bool terminal = false;
};

std::ostream& operator<<(std::ostream& os, const Load& load) {
  return os << load.threads << " threads, skipping '" << load.skip << "'"
            << (load.terminal ? ", tty" : "");
}

class StressTest : public ::testing::TestWithParam<Load> {};

TEST_P(StressTest, EveryCheckReportedOnceWithItsOwnOutput) {
  const Load& load = GetParam();
  std::vector<std::string> args{"--test-threads=" + std::to_string(load.threads), "--show-output"};
  if (!load.skip.empty()) args.insert(args.end(), {"--skip", std::string(load.skip)});
  if (load.terminal) args.insert(args.end(), {"--color", "never"});
  const auto start = std::chrono::steady_clock::now();
  auto ran =
      load.terminal ? on_terminal(QOR_STRESS_FIXTURE, args) : drive(QOR_STRESS_FIXTURE, args);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_EQ(ran.status, 101) << ran.err;
  EXPECT_EQ(ran.err, "");
  if (load.terminal) {
    // The status line costs no write per check: it is drawn at most every
    // 100 ms, whatever the number of checks, and leaves the report whole.
    const Shown shown = apart(ran.out);
    EXPECT_GE(shown.statuses.size(), 1U);
    EXPECT_LE(shown.statuses.size(), 1 + static_cast<std::size_t>(took.count() / 100))
        << took.count() << " ms";
    ran.out = shown.report;
  }
  const Report report(ran.out);
  EXPECT_EQ(report.stray, std::vector<std::string>{});

  std::vector<std::size_t> selected, passing, failing, skipped;
  for (std::size_t i = 0; i < stress::COUNT; ++i) {
    if (!load.skip.empty() && stress::name(i).find(load.skip) != std::string::npos) continue;
    selected.push_back(i);
    (stress::ignored(i) ? skipped : stress::fails(i) ? failing : passing).push_back(i);
  }
  ASSERT_FALSE(failing.empty());
  ASSERT_FALSE(skipped.empty());

  EXPECT_EQ(report.running, selected.size());
  // One result line per selected check, and the result its rule gives it.
  std::vector<std::size_t> reported;
  std::size_t wrong_results = 0;
  for (const auto& [index, result] : report.results) {
    reported.push_back(index);
    const Result expected = stress::ignored(index) ? Result::Ignored
                            : stress::fails(index) ? Result::Failed
                                                   : Result::Ok;
    if (result != expected) ++wrong_results;
  }
  std::ranges::sort(reported);
  EXPECT_EQ(reported, selected) << "a check was reported twice, never, or though not selected";
  EXPECT_EQ(wrong_results, 0U);

  // Each captured block is the check's own two lines, and a failure's adds
  // its own message, after the line that names it.
  std::size_t foreign_blocks = 0;
  for (const auto& [index, text] : report.passed_output) {
    if (text != stress::output(index) && ++foreign_blocks <= 3) {
      ADD_FAILURE() << stress::name(index) << " passed with output:\n"
                    << ::testing::PrintToString(text);
    }
  }
  for (const auto& [index, text] : report.failed_output) {
    std::vector<std::string> expected = stress::output(index);
    const bool own =
        text.size() == expected.size() + 2 &&
        std::equal(expected.begin(), expected.end(), text.begin()) &&
        text[expected.size()].starts_with("check '" + stress::name(index) + "' failed at ") &&
        text.back() == stress::failure(index);
    if (!own && ++foreign_blocks <= 3) {
      ADD_FAILURE() << stress::name(index) << " failed with output:\n"
                    << ::testing::PrintToString(text);
    }
  }
  EXPECT_EQ(foreign_blocks, 0U);
  const auto keys = [](const std::map<std::size_t, std::vector<std::string>>& blocks) {
    std::vector<std::size_t> result;
    result.reserve(blocks.size());
    for (const auto& entry : blocks)
      result.push_back(entry.first);
    return result;
  };
  EXPECT_EQ(keys(report.passed_output), passing);
  EXPECT_EQ(keys(report.failed_output), failing);
  EXPECT_EQ(report.passed_list, passing);
  EXPECT_EQ(report.failed_list, failing);

  ASSERT_FALSE(report.summary.empty()) << "no summary line in:\n" << ran.out.substr(0, 2000);
  EXPECT_EQ(report.summary[1], "FAILED");
  const auto count = [&report](std::size_t group) { return std::stoul(report.summary[group]); };
  EXPECT_EQ(count(2), passing.size()) << report.summary_line;
  EXPECT_EQ(count(3), failing.size()) << report.summary_line;
  EXPECT_EQ(count(4), skipped.size()) << report.summary_line;
  EXPECT_EQ(count(5), stress::COUNT - selected.size()) << report.summary_line;
  EXPECT_EQ(count(2) + count(3) + count(4) + count(5), stress::COUNT);
}

INSTANTIATE_TEST_SUITE_P(Threads, StressTest,
                         ::testing::Values(Load{1, ""}, Load{2, "7"}, Load{64, "99"},
                                           Load{1, "", true}, Load{64, "99", true}),
                         [](const ::testing::TestParamInfo<Load>& info) {
                           return std::to_string(info.param.threads) + "_threads" +
                                  (info.param.terminal ? "_tty" : "");
                         });

}  // namespace
