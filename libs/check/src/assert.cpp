// The failures the assertion macros throw.
#include <string>

#include "qor/check/check.hpp"

namespace qor::check {

// Builds the message and throws Failure with the caller's location; only fail_equal bypasses fail,
// to attach both values.
void fail(const std::string& message, std::source_location where) { throw Failure(message, where); }

void fail_condition(std::string_view condition, std::source_location where) {
  std::string message = "assertion failed: ";
  message += condition;
  fail(message, where);
}

void fail_equal(std::string_view left, std::string_view right, std::source_location where) {
  std::string message = "assertion `left == right` failed\n  left: ";
  message += left;
  message += "\n right: ";
  message += right;
  // Copies the views into owned strings, since the exception outlives the caller's temporaries.
  throw Failure(message, where, Compared{std::string(left), std::string(right)});
}

}  // namespace qor::check
