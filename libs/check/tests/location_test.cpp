// The source positions recorded in the registries are those of the check
// definitions: each file, opened at the recorded line, has the check
// function's name at the recorded columns.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "checks.hpp"
#include "fixture_checks.hpp"

namespace {

void expect_positions_name_the_checks(std::span<const qor::check::Descriptor> registry) {
  ASSERT_FALSE(registry.empty());
  for (const qor::check::Descriptor& check : registry) {
    const std::string_view name = check.name.substr(check.name.rfind("::") + 2);
    EXPECT_FALSE(std::string_view(check.source_file).starts_with("/")) << check.name;
    std::ifstream source(std::string(QOR_SOURCE_DIR) + "/" + std::string(check.source_file));
    ASSERT_TRUE(source) << check.source_file;
    std::string line;
    for (std::uint32_t i = 0; i < check.start_line; ++i)
      std::getline(source, line);
    EXPECT_EQ(check.end_line, check.start_line) << check.name;
    EXPECT_EQ(check.end_col - check.start_col, name.size()) << check.name;
    ASSERT_GE(check.start_col, 1U) << check.name;
    EXPECT_EQ(line.substr(check.start_col - 1, check.end_col - check.start_col), name)
        << check.name << " at " << check.source_file << ':' << check.start_line << ": " << line;
  }
}

TEST(Location, FixtureRegistry) { expect_positions_name_the_checks(fixture::registry()); }

TEST(Location, SelfCheckRegistry) { expect_positions_name_the_checks(tests::registry()); }

}  // namespace
