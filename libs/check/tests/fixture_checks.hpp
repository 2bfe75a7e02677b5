// The runner fixture's registry: checks that pass, fail in each way a check
// can fail, crash, hang and write past the runner, for the runner's tests.
#pragma once

#include <span>

#include "qor/check/check.hpp"

namespace fixture {

// Every fixture check, sorted by name.
[[nodiscard]] std::span<const qor::check::Descriptor> registry();

}  // namespace fixture
