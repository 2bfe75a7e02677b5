/*
 * Pins the exact text of each PackageError variant, and checks that moving an error carries its
 * payload along while copying stays impossible.
 */
#include "qor/package/error.hpp"

#include <gtest/gtest.h>

#include "qor/diagnostic/diagnostic.hpp"

namespace {

using qor::diagnostic::to_string;
using qor::package::CapnpError;
using qor::package::PackageError;

TEST(PackageErrorRendering, EachVariantRendersItsNameAndPayload) {
  // The expected text is a raw string, so its backslashes are literal: the quotes and the newline
  // must come out escaped, on one line.
  EXPECT_EQ(to_string(PackageError::invalid("no \"graph\"\n")), R"(Invalid("no \"graph\"\n"))");
  EXPECT_EQ(to_string(PackageError::capnp({CapnpError::Kind::Disconnected, "peer gone"})),
            R"(Capnp(CapnpError { kind: Disconnected, detail: "peer gone" }))");
  EXPECT_EQ(to_string(PackageError::schema_enum({7})), "SchemaEnum(NotInSchema(7))");
  EXPECT_EQ(to_string(PackageError::utf8({3, 1})),
            "Utf8(Utf8Error { valid_up_to: 3, error_len: 1 })");
  // The message wording comes from the system's C library, so only the fixed text around it is
  // compared.
  const auto io =
      to_string(PackageError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_TRUE(io.starts_with("Io(Os { code: 2, category: \"generic\", message: \"")) << io;
  EXPECT_TRUE(io.ends_with("\" })")) << io;
}

TEST(PackageErrorOwnership, MovesKeepThePayload) {
  PackageError error = PackageError::invalid("kept");
  PackageError moved = std::move(error);
  // The fatal check comes first because std::get throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<PackageError::Invalid>(moved.variant()));
  EXPECT_EQ(std::get<PackageError::Invalid>(moved.variant()).text, "kept");
  static_assert(!std::is_copy_constructible_v<PackageError>);
  static_assert(std::is_nothrow_move_constructible_v<PackageError>);
}

}  // namespace
