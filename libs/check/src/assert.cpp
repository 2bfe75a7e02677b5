// The per-check output sink and the failures the assertion macros throw.
#include <iostream>
#include <string>

#include "qor/check/check.hpp"
#include "sink.hpp"

namespace qor::check {
namespace {
thread_local std::ostream* current_sink = nullptr;
}  // namespace

namespace detail {
SinkScope::SinkScope(std::ostream* sink) : previous_(current_sink) { current_sink = sink; }
SinkScope::~SinkScope() { current_sink = previous_; }
}  // namespace detail

std::ostream& out() { return current_sink != nullptr ? *current_sink : std::cout; }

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
  fail(message, where);
}

}  // namespace qor::check
