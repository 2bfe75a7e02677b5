// Host-call storage reuse: whether two transfer slices of one host call,
// inputs and outputs taken together, share bytes of the same host page, and
// if so which two slices and which bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "qor/driver/export.hpp"
#include "qor/package/host_call.hpp"

namespace qor::driver {

// True when two slices of `call` (inputs and outputs together) lie on the same
// page and overlap. Slices are half-open ranges [page_offset, end) with end =
// page_offset + size saturating at the largest 64-bit value; a zero-size
// slice overlaps only a range that strictly contains its offset, so two
// zero-size slices never overlap. Always equal to
// find_reused_host_storage(call).has_value(). Takes O(n log n) time in the
// number of slices and, above a few dozen slices, one O(n) allocation. Reads
// `call` only; it must not change while this runs.
[[nodiscard]] QOR_DRIVER_EXPORT bool host_call_reuses_storage(const package::HostCall& call);

// The list a slice of a host call belongs to.
enum class SliceSide : std::uint8_t {
  Input = 0,
  Output = 1,
};

// One slice of a host call: `call.inputs[index]` or `call.outputs[index]`.
struct SliceRef {
  SliceSide side = SliceSide::Input;
  std::size_t index = 0;

  friend bool operator==(const SliceRef&, const SliceRef&) = default;
};

// Two slices of one host call that share storage. `first` comes before
// `second` in visiting order (all inputs in list order, then all outputs in
// list order). Both lie on `page`; the bytes they share are the half-open
// range [shared_start, shared_end), which is empty (shared_start ==
// shared_end, the zero-size slice's offset) when one of them has zero size.
struct ReusedHostStorage {
  SliceRef first;
  SliceRef second;
  std::uint32_t page = 0;
  std::uint64_t shared_start = 0;
  std::uint64_t shared_end = 0;

  friend bool operator==(const ReusedHostStorage&, const ReusedHostStorage&) = default;
};

// The first colliding pair of `call` in visiting order, or nullopt when no two
// slices share storage (same overlap rule as host_call_reuses_storage). The
// pair is the one a slice-by-slice scan stops at: `second` is the earliest
// slice that overlaps an earlier one, `first` the earliest slice it overlaps.
// So the same call always yields the same pair, whatever its size. Takes
// O(n log n) time and, above a few dozen slices, one O(n) allocation. Reads
// `call` only; it must not change while this runs.
[[nodiscard]] QOR_DRIVER_EXPORT std::optional<ReusedHostStorage> find_reused_host_storage(
    const package::HostCall& call);

}  // namespace qor::driver
