// Writing and registering checks: the check descriptor, the assertion macros
// and the per-check output sink. A check is a plain function `void()` that
// fails by throwing (the assertion macros throw qor::check::Failure); the
// registry is a constant, name-sorted array of descriptors handed to
// qor::check::run (see runner.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "qor/check/export.hpp"
#include "qor/diagnostic/diagnostic.hpp"

namespace qor::check {

// Where a check is defined: the file relative to the project root and the
// 1-based line and columns of the check function's name (end is one past it).
struct Location {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_col = 0;
};

// One registered check. Constant data, built at compile time.
struct Descriptor {
  std::string_view name;
  std::string_view source_file;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  bool ignore = false;
  std::string_view ignore_message = {};
  // The check passes only by failing (reported with libtest's words,
  // " - should panic").
  bool expected_failure = false;
  void (*function)() = nullptr;
};

// A unit check named `name` running `function`, defined at `where`.
[[nodiscard]] constexpr Descriptor describe(std::string_view name, void (*function)(),
                                            Location where) {
  return Descriptor{.name = name,
                    .source_file = where.file,
                    .start_line = where.line,
                    .start_col = where.start_col,
                    .end_line = where.line,
                    .end_col = where.end_col,
                    .function = function};
}

// `check`, skipped unless ignored checks are asked for.
[[nodiscard]] constexpr Descriptor ignored(Descriptor check, std::string_view message = {}) {
  check.ignore = true;
  check.ignore_message = message;
  return check;
}

// `check`, passing only when its body fails.
[[nodiscard]] constexpr Descriptor expected_failure(Descriptor check) {
  check.expected_failure = true;
  return check;
}

// True when the names in `registry` are strictly ascending in byte order, so
// sorted and unique. Meant for a static_assert next to the registry.
[[nodiscard]] constexpr bool is_sorted_unique(std::span<const Descriptor> registry) {
  return std::ranges::adjacent_find(registry, [](const Descriptor& a, const Descriptor& b) {
           return !(a.name < b.name);
         }) == registry.end();
}

// The two values an equality assertion compared, in diagnostic form.
struct Compared {
  std::string left;
  std::string right;
  friend bool operator==(const Compared&, const Compared&) = default;
};

// What an assertion throws. The runner records `what()` as the failure
// message, `where()` as its place and `compared()`, when the assertion
// compared two values, as data of their own, so that no report has to read
// them back out of the message.
class QOR_CHECK_EXPORT Failure : public std::runtime_error {
 public:
  Failure(const std::string& message, std::source_location where,
          std::optional<Compared> compared = std::nullopt)
      : std::runtime_error(message), where_(where), compared_(std::move(compared)) {}
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }
  [[nodiscard]] const std::optional<Compared>& compared() const noexcept { return compared_; }

 private:
  std::source_location where_;
  std::optional<Compared> compared_;
};

// The output sink of the check running on this thread: its text is captured
// and shown with the check's result (with --nocapture, and outside a check,
// standard output). Each check gets a fresh stream, so flags one check sets
// (std::hex) do not reach the next; the worker thread itself is reused from
// check to check, so its thread_local state persists, as on a single-threaded
// runner. A thread the check starts may write to the stream it was handed
// while the check runs; once the check has ended, the stream drops what it
// is given, so such a thread never writes into another check's output.
// Text written around the sink, straight to std::cout or to file
// descriptor 1, lands in the report itself unless checks run with
// --isolation process.
[[nodiscard]] QOR_CHECK_EXPORT std::ostream& out();

[[noreturn]] QOR_CHECK_EXPORT void fail(
    const std::string& message, std::source_location where = std::source_location::current());

[[noreturn]] QOR_CHECK_EXPORT void fail_condition(std::string_view condition,
                                                  std::source_location where);

[[noreturn]] QOR_CHECK_EXPORT void fail_equal(std::string_view left, std::string_view right,
                                              std::source_location where);

// The value of `result`, or a failure stating `what` and the error's
// diagnostic form ("frame_tile returned an error: Invalid(\"...\")").
template <class T, class E>
[[nodiscard]] T expect_ok(std::expected<T, E>&& result, std::string_view what,
                          std::source_location where = std::source_location::current()) {
  if (!result.has_value()) {
    std::string message(what);
    message += ": ";
    message += diagnostic::to_string(result.error());
    fail(message, where);
  }
  return std::move(*result);
}

}  // namespace qor::check

namespace qor::check::detail {
// Where QOR_CHECK(name) written at the start of a line puts the name. Columns
// are fixed by that convention rather than taken from std::source_location,
// whose column inside a macro expansion differs between compilers.
inline constexpr std::uint32_t CHECK_NAME_COLUMN = 1 + sizeof("QOR_CHECK(") - 1;
}  // namespace qor::check::detail

// Defines the check function `name` in the current namespace, recording where
// it is. Write it at the start of a line: `QOR_CHECK(name) { ... }`.
#define QOR_CHECK(name)                                                            \
  inline constexpr ::qor::check::Location name##_location{                         \
      __FILE__, __LINE__, ::qor::check::detail::CHECK_NAME_COLUMN,                 \
      ::qor::check::detail::CHECK_NAME_COLUMN + std::uint32_t{sizeof(#name) - 1}}; \
  void name()

// The descriptor of the check `ns::name` defined with QOR_CHECK.
#define QOR_DESCRIBE(ns, name) \
  ::qor::check::describe(#ns "::" #name, &ns::name, ns::name##_location)

// Fails the check with "assertion failed: <condition as written>".
#define QOR_ASSERT(...)                                                            \
  do {                                                                             \
    if (!static_cast<bool>(__VA_ARGS__)) {                                         \
      ::qor::check::fail_condition(#__VA_ARGS__, std::source_location::current()); \
    }                                                                              \
  } while (false)

// Fails the check with "assertion `left == right` failed" and both values in
// diagnostic form.
#define QOR_ASSERT_EQ(left, right)                                             \
  do {                                                                         \
    const auto& qor_assert_left = (left);                                      \
    const auto& qor_assert_right = (right);                                    \
    if (!(qor_assert_left == qor_assert_right)) {                              \
      ::qor::check::fail_equal(::qor::diagnostic::to_string(qor_assert_left),  \
                               ::qor::diagnostic::to_string(qor_assert_right), \
                               std::source_location::current());               \
    }                                                                          \
  } while (false)
