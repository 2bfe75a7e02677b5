// The command line read straight through parse_options: the spellings that
// mean the same, and what each option turns into.
#include "qor/check/options.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using qor::check::Format;
using qor::check::Options;
using qor::check::parse_options;

Options parsed(std::vector<std::string_view> args) {
  auto result = parse_options(args);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(Options{});
}

TEST(Options, ValueSpellingsAgree) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"--test-threads", "3"},
                                                                     {"--test-threads=3"},
                                                                     {"--test-threads", "+3"},
                                                                     {"--test-threads=003"}}) {
    EXPECT_EQ(parsed(args).test_threads, 3U) << args.front();
  }
  EXPECT_EQ(parsed({"-Zunstable-options"}).format, parsed({"-Z", "unstable-options"}).format);
}

TEST(Options, FormatFromQuietAndFormat) {
  EXPECT_EQ(parsed({}).format, Format::Pretty);
  EXPECT_EQ(parsed({"-q"}).format, Format::Terse);
  EXPECT_EQ(parsed({"--quiet"}).format, Format::Terse);
  // An explicit format wins over -q, as in the harness.
  EXPECT_EQ(parsed({"-q", "--format", "json"}).format, Format::Json);
  EXPECT_EQ(parsed({"--format=junit"}).format, Format::Junit);
}

TEST(Options, FreeArgumentsAreFilters) {
  const Options options = parsed({"a", "-", "--skip", "s", "--", "--list", "-q"});
  EXPECT_EQ(options.filters, (std::vector<std::string>{"a", "-", "--list", "-q"}));
  EXPECT_EQ(options.skip, (std::vector<std::string>{"s"}));
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.format, Format::Pretty);
  // A value-taking option takes the next argument whatever it looks like.
  EXPECT_EQ(parsed({"--skip", "--list"}).skip, (std::vector<std::string>{"--list"}));
}

TEST(Options, BenchTestShuffleAndIsolation) {
  const Options bench = parsed({"--bench"});
  EXPECT_FALSE(bench.run_tests);
  EXPECT_TRUE(bench.run_benches);
  EXPECT_TRUE(parsed({"--bench", "--test"}).run_tests);
  const Options seeded = parsed({"--shuffle-seed", "18446744073709551615"});
  EXPECT_TRUE(seeded.shuffle);
  EXPECT_EQ(seeded.shuffle_seed, 18446744073709551615ULL);
  EXPECT_FALSE(
      parse_options(std::vector<std::string_view>{"--shuffle-seed", "18446744073709551616"}));
  const Options isolated = parsed({"--timeout", "4", "--isolation", "process"});
  EXPECT_EQ(isolated.isolation, qor::check::Isolation::Process);
  EXPECT_EQ(isolated.timeout, 4U);
  EXPECT_TRUE(parsed({"--nocapture"}).nocapture);
  EXPECT_TRUE(parsed({"--no-capture"}).nocapture);
  EXPECT_TRUE(parsed({"--nocapture", "--no-capture"}).nocapture);
}

}  // namespace
