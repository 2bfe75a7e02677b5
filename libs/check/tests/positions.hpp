// Checking a registry's recorded source positions against the sources: each
// file, opened at the recorded line, has the check function's name at the
// recorded columns.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "qor/check/check.hpp"

namespace qor::check::testing {

// `root` is the directory the recorded paths are relative to.
inline void expect_positions_name_the_checks(std::span<const Descriptor> registry,
                                             const std::string& root) {
  ASSERT_FALSE(registry.empty());
  for (const Descriptor& check : registry) {
    const std::string_view name = check.name.substr(check.name.rfind("::") + 2);
    EXPECT_FALSE(std::string_view(check.source_file).starts_with("/")) << check.name;
    std::ifstream source(root + "/" + std::string(check.source_file));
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

}  // namespace qor::check::testing
