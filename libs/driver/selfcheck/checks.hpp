// The self-check's registry of built-in checks.
#pragma once

#include <span>

#include "qor/check/check.hpp"

namespace tests {

// Every built-in check, sorted by name.
[[nodiscard]] std::span<const qor::check::Descriptor> registry();

}  // namespace tests
