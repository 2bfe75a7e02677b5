/*
 * Checks the exact text that the diagnostic form gives for strings, integers, tagged results and
 * operating-system errors. Values go through to_string, while error codes go through
 * write_os_error, which takes a stream, so os_error collects its output in a string. Expected
 * texts are mostly raw literals, where a backslash stands for itself.
 */
#include "qor/diagnostic/diagnostic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace {

using qor::diagnostic::to_string;

TEST(DiagnosticText, QuotesAndEscapes) {
  struct Case {
    std::string text;
    std::string rendered;
  };
  // The explicit length 7 keeps the bytes after the NUL, where a plain literal would end. A
  // malformed sequence is escaped byte by byte: in the cut case e2 needs three bytes but two
  // remain, so it is escaped alone, and then 82, which cannot start a sequence, is too.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tcr\rnl\n", R"("tab\tcr\rnl\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \x{ff} byte")"},
      {"cut \xe2\x82", R"("cut \x{e2}\x{82}")"},
      {"overlong \xc0\xaf", R"("overlong \x{c0}\x{af}")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \x{ed}\x{a0}\x{80}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.text), c.rendered) << c.rendered;
  }
}

TEST(DiagnosticValues, IntegersAreDecimalAndResultsAreTagged) {
  EXPECT_EQ(to_string(std::uint8_t{16}), "16");
  EXPECT_EQ(to_string(std::uint8_t{65}), "65");
  EXPECT_EQ(to_string(std::int8_t{-3}), "-3");
  EXPECT_EQ(to_string(std::uint32_t{0x0800'0000}), "134217728");
  // The largest 64-bit value would print as -1 if it were widened to a signed type.
  EXPECT_EQ(to_string(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(to_string(true), "true");
  EXPECT_EQ(to_string(std::expected<int, std::uint8_t>(7)), "Ok(7)");
  EXPECT_EQ(to_string(std::expected<int, std::uint8_t>(std::unexpect, 255)), "Err(255)");
  EXPECT_EQ(to_string(std::expected<std::string, int>("x")), R"(Ok("x"))");
  EXPECT_EQ(to_string(std::optional<int>{}), "None");
  EXPECT_EQ(to_string(std::optional<int>{4}), "Some(4)");
}

// A category whose name and messages need escaping, so the test shows that
// both are quoted rather than copied.
class AwkwardCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "dev \"qor\""; }
  [[nodiscard]] std::string message(int code) const override {
    return "line one\nline " + std::to_string(code);
  }
};

std::string os_error(const std::error_code& error) {
  std::ostringstream os;
  qor::diagnostic::write_os_error(os, error);
  return std::move(os).str();
}

TEST(DiagnosticOsError, WritesCodeCategoryAndMessageQuoted) {
  // An error_code refers to its category by address, so the category must outlive it.
  static const AwkwardCategory AWKWARD;
  EXPECT_EQ(os_error(std::error_code(-7, AWKWARD)),
            R"(Os { code: -7, category: "dev \"qor\"", message: "line one\nline -7" })");
  // The number and message come from the error itself, since both can differ between platforms.
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(os_error(missing), "Os { code: " + std::to_string(missing.value()) +
                                   R"(, category: "generic", message: )" +
                                   to_string(missing.message()) + " }");
}

}  // namespace
