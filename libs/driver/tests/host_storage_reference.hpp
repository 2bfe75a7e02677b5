// The storage reuse check written as the plain quadratic scan it is defined
// by, kept beside the tests and the benchmark as the reference the library's
// faster check must agree with on every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "qor/package/host_call.hpp"

namespace qor::driver::reference {

// Where the scan stopped: the slice that overlaps an earlier one and the
// earliest earlier slice it overlaps, both as positions in visiting order
// (inputs, then outputs).
struct Stop {
  std::size_t previous;
  std::size_t slice;
};

// Visits inputs then outputs, keeping the (page, start, end) of each slice
// seen, and stops at the first slice that overlaps one of them.
inline std::optional<Stop> scan(const package::HostCall& call) {
  struct Triple {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Triple> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  const auto visit = [&ranges](const package::HostSlice& slice) -> std::optional<std::size_t> {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - slice.page_offset;
    const std::uint64_t end = slice.size > room ? std::numeric_limits<std::uint64_t>::max()
                                                : slice.page_offset + slice.size;
    std::optional<std::size_t> overlapped;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const Triple& previous = ranges[i];
      if (previous.page == slice.page && slice.page_offset < previous.end && previous.start < end) {
        overlapped = i;
        break;
      }
    }
    ranges.push_back({slice.page, slice.page_offset, end});
    return overlapped;
  };
  for (const auto& slice : call.inputs) {
    if (const auto previous = visit(slice)) return Stop{*previous, ranges.size() - 1};
  }
  for (const auto& slice : call.outputs) {
    if (const auto previous = visit(slice)) return Stop{*previous, ranges.size() - 1};
  }
  return std::nullopt;
}

// True when two slices of `call` share storage.
inline bool host_call_reuses_storage(const package::HostCall& call) {
  return scan(call).has_value();
}

}  // namespace qor::driver::reference
