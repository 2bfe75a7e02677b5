// Host-call storage reuse: whether two transfer slices of one host call,
// inputs and outputs taken together, share bytes of the same host page.
#pragma once

#include "qor/package/host_call.hpp"

namespace qor::driver {

// True when two slices of `call` (inputs and outputs together) lie on the same
// page and overlap. Slices are half-open ranges [page_offset, end) with end =
// page_offset + size saturating at the largest 64-bit value; a zero-size
// slice overlaps only a range that strictly contains its offset. Reads `call`
// only; it must not change while this runs.
[[nodiscard]] bool host_call_reuses_storage(const package::HostCall& call);

}  // namespace qor::driver
