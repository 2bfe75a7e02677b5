// The storage reuse check on host calls decoded from the input, against the
// plain quadratic scan it is defined by. Each slice is one control byte and
// the fields it asks for:
//   bits 0-1  page: the previous slice's, one of four, any 32-bit, or 0
//   bits 2-3  page_offset: 8-bit, 16-bit, any 64-bit, or within 255 of the top
//   bits 4-5  size: zero, 8-bit, 16-bit, or any 64-bit
//   bit  6    output rather than input
//   bit  7    page_offset counts from the previous slice's offset
// so shared pages, touching and nested ranges, zero sizes and ends that
// saturate at 2^64 - 1 all take a byte or two. Calls run past the size up to
// which the library scans directly, so both of its paths are compared.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "host_storage_reference.hpp"
#include "input.hpp"
#include "qor/driver/host_storage.hpp"

namespace {

using qor::driver::SliceRef;
using qor::driver::SliceSide;
using qor::package::HostCall;
using qor::package::HostSlice;

constexpr std::size_t MAX_SLICES = 160;
constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();

HostCall decode(fuzz::Input& input) {
  HostCall call;
  HostSlice previous;
  for (std::size_t i = 0; i < MAX_SLICES && !input.empty(); ++i) {
    const auto control = input.take<std::uint8_t>();
    HostSlice slice;
    switch (control & 3) {
      case 0: slice.page = previous.page; break;
      case 1: slice.page = input.take<std::uint8_t>() % 4; break;
      case 2: slice.page = input.take<std::uint32_t>(); break;
      default: slice.page = 0; break;
    }
    switch ((control >> 2) & 3) {
      case 0: slice.page_offset = input.take<std::uint8_t>(); break;
      case 1: slice.page_offset = input.take<std::uint16_t>(); break;
      case 2: slice.page_offset = input.take<std::uint64_t>(); break;
      default: slice.page_offset = TOP - input.take<std::uint8_t>(); break;
    }
    if (control & 0x80) {
      const std::uint64_t room = TOP - previous.page_offset;
      slice.page_offset = std::min(slice.page_offset, room) + previous.page_offset;
    }
    switch ((control >> 4) & 3) {
      case 0: slice.size = 0; break;
      case 1: slice.size = input.take<std::uint8_t>(); break;
      case 2: slice.size = input.take<std::uint16_t>(); break;
      default: slice.size = input.take<std::uint64_t>(); break;
    }
    // Never read by the check: differing values must not matter.
    slice.file_offset = i;
    (control & 0x40 ? call.outputs : call.inputs).push_back(slice);
    previous = slice;
  }
  return call;
}

std::size_t position(const HostCall& call, SliceRef ref) {
  return ref.side == SliceSide::Input ? ref.index : call.inputs.size() + ref.index;
}

const HostSlice& slice_at(const HostCall& call, SliceRef ref) {
  return ref.side == SliceSide::Input ? call.inputs.at(ref.index) : call.outputs.at(ref.index);
}

std::uint64_t end_of(const HostSlice& slice) {
  return slice.size > TOP - slice.page_offset ? TOP : slice.page_offset + slice.size;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the fuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const HostCall call = decode(input);

  const auto stop = qor::driver::reference::scan(call);
  const bool reuses = qor::driver::host_call_reuses_storage(call);
  fuzz::require(reuses == stop.has_value(), "host_call_reuses_storage agrees with the scan");

  const auto found = qor::driver::find_reused_host_storage(call);
  fuzz::require(found.has_value() == reuses, "find_reused_host_storage agrees with the check");
  if (found) {
    fuzz::require(position(call, found->first) == stop->previous &&
                      position(call, found->second) == stop->slice,
                  "the pair is the one the scan stops at");
    const HostSlice& first = slice_at(call, found->first);
    const HostSlice& second = slice_at(call, found->second);
    fuzz::require(found->page == first.page && found->page == second.page,
                  "both slices lie on the reported page");
    // With a zero-size slice strictly inside the other this is its offset,
    // an empty range, as the reported pair promises.
    fuzz::require(found->shared_start == std::max(first.page_offset, second.page_offset) &&
                      found->shared_end == std::min(end_of(first), end_of(second)),
                  "the shared bytes are the intersection of the two ranges");
  }

  // Overlap is symmetric, so the answer cannot depend on which list a slice
  // is in or on the order of visiting.
  HostCall swapped;
  swapped.inputs = call.outputs;
  swapped.outputs = call.inputs;
  std::ranges::reverse(swapped.inputs);
  fuzz::require(qor::driver::host_call_reuses_storage(swapped) == reuses,
                "the answer does not depend on the order of the slices");
  return 0;
}
