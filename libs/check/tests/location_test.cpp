// The source positions recorded in the fixture's registry are those of the
// check definitions.
#include <gtest/gtest.h>

#include "fixture_checks.hpp"
#include "positions.hpp"

namespace {

TEST(Location, FixtureRegistry) {
  qor::check::testing::expect_positions_name_the_checks(fixture::registry(), QOR_SOURCE_DIR);
}

}  // namespace
