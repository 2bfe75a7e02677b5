// The self-check as its users run it: every built-in check is listed where
// it is defined, runs and passes, and its machine-readable reports read
// back in the tools CI servers use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "checks.hpp"
#include "drive.hpp"
#include "positions.hpp"

namespace {

using qor::check::testing::drive;
using qor::check::testing::lines;
using qor::check::testing::Ran;
using qor::check::testing::shell_quote;

const std::string SELFCHECK = QOR_SELFCHECK;

TEST(SelfCheck, PositionsNameTheChecks) {
  qor::check::testing::expect_positions_name_the_checks(tests::registry(), QOR_SOURCE_DIR);
}

TEST(SelfCheck, JsonReportHasAnEventPerCheckAndParses) {
  ASSERT_STRNE(QOR_JQ, "") << "jq is needed for this test";
  const Ran ran = drive(SELFCHECK, {"--format", "json"}, shell_quote(QOR_JQ) + " -c .");
  EXPECT_EQ(ran.status, 0);
  // The suite's start and end, and a start and an end for each check.
  EXPECT_EQ(lines(ran.out).size(), 2 + 2 * tests::registry().size()) << ran.out;
  for (const qor::check::Descriptor& check : tests::registry()) {
    EXPECT_NE(
        ran.out.find(R"({"type":"test","name":")" + std::string(check.name) + R"(","event":"ok")"),
        std::string::npos)
        << check.name;
  }
}

TEST(SelfCheck, JunitReportValidates) {
  ASSERT_STRNE(QOR_XMLLINT, "") << "xmllint is needed for this test";
  const Ran ran = drive(SELFCHECK, {"--format", "junit"});
  EXPECT_EQ(ran.status, 0);
  char path[] = "/tmp/qor-selfcheck-junit-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, ran.out.data(), ran.out.size()), static_cast<ssize_t>(ran.out.size()));
  ::close(fd);
  const Ran lint = drive(QOR_XMLLINT, {"--noout", "--schema", QOR_JUNIT_SCHEMA, path});
  ::unlink(path);
  EXPECT_EQ(lint.status, 0) << lint.err << "\n" << ran.out;
  EXPECT_NE(ran.out.find(R"(<testcase classname="tests" name="framing_marks_final_packet" time=")"),
            std::string::npos);
}

}  // namespace
