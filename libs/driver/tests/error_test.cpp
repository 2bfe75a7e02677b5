/*
 * Pins down how driver errors print and how they hold their data. The rendering tests pass errors
 * made by the DriverError factories to the unqualified to_string and compare the text with
 * expected strings, nested package and ELF errors included. The ownership tests move an error and
 * then read it through variant() and std::get_if, which shows that the payload travels with the
 * move. No state is shared between tests, so their order does not matter.
 */
#include "qor/driver/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "qor/diagnostic/diagnostic.hpp"

namespace {

using qor::diagnostic::to_string;
using qor::driver::DriverError;
using qor::package::PackageError;

TEST(DriverErrorRendering, TextVariantsQuoteAndEscapeTheirText) {
  struct Case {
    std::string rendered;
    std::string expected;
  };
  // Rows hold finished strings, so the temporary errors are needed only while the table is being
  // built.
  const Case cases[] = {
      {to_string(DriverError::invalid("cannot frame empty tile image")),
       R"(Invalid("cannot frame empty tile image"))"},
      {to_string(DriverError::invalid("tile \"7\"\nline two\\")),
       R"(Invalid("tile \"7\"\nline two\\"))"},
      {to_string(DriverError::timeout("mark 3 after 250 ms")), R"(Timeout("mark 3 after 250 ms"))"},
      {to_string(DriverError::timeout("")), R"(Timeout(""))"},
      {to_string(DriverError::package(PackageError::invalid("no host call \"x\""))),
       R"(Package(Invalid("no host call \"x\"")))"},
      {to_string(DriverError::elf({"section header", 64})),
       R"(Elf(ElfError { what: "section header", offset: 64 }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rendered, c.expected);
  }
}

TEST(DriverErrorRendering, IoNamesTheOperationAndTheOsError) {
  const auto error = std::make_error_code(std::errc::permission_denied);
  const std::string rendered = to_string(DriverError::io("open", error));
  // The numeric code and the message depend on the platform, so the expected text takes both from
  // the same error_code instead of spelling them out.
  EXPECT_EQ(rendered,
            "Io { operation: \"open\", source: Os { code: " + std::to_string(error.value()) +
                ", category: \"generic\", message: " + to_string(error.message()) + " } }");
}

TEST(DriverErrorOwnership, IsMoveOnlyAndKeepsItsPayloadWhenMoved) {
  static_assert(!std::is_copy_constructible_v<DriverError>);
  static_assert(!std::is_copy_assignable_v<DriverError>);
  static_assert(std::is_nothrow_move_constructible_v<DriverError>);
  DriverError error = DriverError::package(PackageError::invalid("nested"));
  DriverError moved = std::move(error);
  const auto* package = std::get_if<DriverError::Package>(&moved.variant());
  // ASSERT rather than EXPECT, because the next step dereferences this pointer.
  ASSERT_NE(package, nullptr);
  const auto* invalid = std::get_if<PackageError::Invalid>(&package->error.variant());
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->text, "nested");
}

TEST(DriverErrorOwnership, IoKeepsAnOperationNameBuiltAtRunTime) {
  // The name is built in a string that is gone before the error is read.
  DriverError error = [] {
    // This string dies when the lambda returns; an error holding only a view of it would dangle by
    // the time it is read below.
    std::string operation = "open /dev/qor" + std::to_string(3);
    return DriverError::io(operation, std::make_error_code(std::errc::no_such_device));
  }();
  DriverError moved = std::move(error);
  const auto* io = std::get_if<DriverError::Io>(&moved.variant());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->operation, "open /dev/qor3");
  EXPECT_TRUE(to_string(moved).starts_with(R"(Io { operation: "open /dev/qor3", source: Os {)"));
}

}  // namespace
