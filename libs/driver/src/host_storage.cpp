#include "qor/driver/host_storage.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace qor::driver {
namespace {

struct Range {
  std::uint32_t page;
  std::uint64_t start;
  std::uint64_t end;
};

std::uint64_t saturating_end(const package::HostSlice& slice) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - slice.page_offset;
  return slice.size > room ? std::numeric_limits<std::uint64_t>::max()
                           : slice.page_offset + slice.size;
}

}  // namespace

bool host_call_reuses_storage(const package::HostCall& call) {
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  const auto visit = [&ranges](const package::HostSlice& slice) {
    const std::uint64_t end = saturating_end(slice);
    bool overlaps = false;
    for (const Range& previous : ranges) {
      if (previous.page == slice.page && slice.page_offset < previous.end && previous.start < end) {
        overlaps = true;
        break;
      }
    }
    ranges.push_back({slice.page, slice.page_offset, end});
    return overlaps;
  };
  for (const auto& slice : call.inputs) {
    if (visit(slice)) return true;
  }
  for (const auto& slice : call.outputs) {
    if (visit(slice)) return true;
  }
  return false;
}

}  // namespace qor::driver
