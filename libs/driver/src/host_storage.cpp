#include "qor/driver/host_storage.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace qor::driver {
namespace {

// Calls with at most this many slices are scanned pair by pair, from a copy
// on the stack: without a sort and an allocation the scan stays the faster
// one up to about here (host_storage_bench, around 35 slices).
constexpr std::size_t DIRECT_SCAN_LIMIT = 32;

// Where one slice lies in storage, and which slice it is.
struct Range {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t page;
  SliceSide side;
  std::size_t visit;  // position in visiting order: inputs, then outputs
};

Range range_of(const package::HostSlice& slice, SliceSide side, std::size_t visit) {
  constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end =
      slice.size > LAST - slice.page_offset ? LAST : slice.page_offset + slice.size;
  return {slice.page_offset, end, slice.page, side, visit};
}

// The rule for two slices sharing storage lives in these three functions
// alone; the scan and the sweep both ask collide() and nothing else.
bool same_page(const Range& a, const Range& b) { return a.page == b.page; }

// Half-open ranges. A zero-size range [x, x) thus overlaps only a range that
// strictly contains x, and never another zero-size one.
bool overlaps(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

bool collide(const Range& a, const Range& b) { return same_page(a, b) && overlaps(a, b); }

// The call's slices in visiting order, read in place.
class Slices {
 public:
  explicit Slices(const package::HostCall& call) : inputs_(call.inputs), outputs_(call.outputs) {}

  std::size_t size() const { return inputs_.size() + outputs_.size(); }

  Range operator[](std::size_t visit) const {
    return visit < inputs_.size()
               ? range_of(inputs_[visit], SliceSide::Input, visit)
               : range_of(outputs_[visit - inputs_.size()], SliceSide::Output, visit);
  }

  SliceRef ref(const Range& range) const {
    return {range.side,
            range.side == SliceSide::Input ? range.visit : range.visit - inputs_.size()};
  }

 private:
  std::span<const package::HostSlice> inputs_;
  std::span<const package::HostSlice> outputs_;
};

// Two colliding slices by visit, first < second.
struct Pair {
  std::size_t first;
  std::size_t second;
};

// The earliest slice before `second` that collides with it; `slices` is
// either the call itself or its ranges in visiting order.
template <class Visits>
std::optional<std::size_t> first_collider(const Visits& slices, std::size_t second) {
  const Range later = slices[second];
  for (std::size_t first = 0; first < second; ++first) {
    if (collide(slices[first], later)) return first;
  }
  return std::nullopt;
}

// Pair by pair, over a copy of the ranges on the stack.
// Requires slices.size() <= DIRECT_SCAN_LIMIT.
std::optional<Pair> scan(const Slices& slices) {
  std::array<Range, DIRECT_SCAN_LIMIT> ranges;
  for (std::size_t visit = 0; visit < slices.size(); ++visit)
    ranges[visit] = slices[visit];
  const std::span<const Range> visits(ranges.data(), slices.size());
  for (std::size_t second = 1; second < visits.size(); ++second) {
    if (const auto first = first_collider(visits, second)) return Pair{*first, second};
  }
  return std::nullopt;
}

// All ranges sorted by (page, start, end), in the one allocation of a call.
std::vector<Range> sorted_ranges(const Slices& slices) {
  std::vector<Range> ranges;
  ranges.reserve(slices.size());
  for (std::size_t visit = 0; visit < slices.size(); ++visit)
    ranges.push_back(slices[visit]);
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.page, a.start, a.end) < std::tie(b.page, b.start, b.end);
  });
  return ranges;
}

// Looks for a colliding pair among the ranges with visit < `limit`, and
// returns the larger visit of the pair it finds. In (page, start, end) order
// neighbours suffice: when `a` collides with a later `b`, the range right
// after `a` lies on their page, starts inside `a` (no later than `b`, which
// does) and, on a start equal to `a`'s, ends no sooner than `a`; so it is not
// empty and collides with `a` too.
std::optional<std::size_t> sweep(std::span<const Range> sorted, std::size_t limit) {
  const Range* previous = nullptr;
  for (const Range& range : sorted) {
    if (range.visit >= limit) continue;
    if (previous != nullptr && collide(*previous, range))
      return std::max(previous->visit, range.visit);
    previous = &range;
  }
  return std::nullopt;
}

// The pair scan() would return, in O(n log n): whether the first `k` visits
// hold a colliding pair grows with k, so bisect for the shortest such prefix;
// its last slice is the pair's second.
std::optional<Pair> find_sorted(const Slices& slices, std::span<const Range> sorted) {
  const auto bound = sweep(sorted, slices.size());
  if (!bound) return std::nullopt;
  std::size_t clear = 1;  // a single slice collides with nothing
  std::size_t colliding = *bound + 1;
  while (colliding - clear > 1) {
    const std::size_t middle = clear + (colliding - clear) / 2;
    if (const auto later = sweep(sorted, middle)) {
      colliding = *later + 1;
    } else {
      clear = middle;
    }
  }
  const std::size_t second = colliding - 1;
  return Pair{*first_collider(slices, second), second};
}

}  // namespace

bool host_call_reuses_storage(const package::HostCall& call) {
  const Slices slices(call);
  if (slices.size() <= DIRECT_SCAN_LIMIT) return scan(slices).has_value();
  return sweep(sorted_ranges(slices), slices.size()).has_value();
}

std::optional<ReusedHostStorage> find_reused_host_storage(const package::HostCall& call) {
  const Slices slices(call);
  const std::optional<Pair> pair = slices.size() <= DIRECT_SCAN_LIMIT
                                       ? scan(slices)
                                       : find_sorted(slices, sorted_ranges(slices));
  if (!pair) return std::nullopt;
  const Range first = slices[pair->first];
  const Range second = slices[pair->second];
  return ReusedHostStorage{
      .first = slices.ref(first),
      .second = slices.ref(second),
      .page = first.page,
      .shared_start = std::max(first.start, second.start),
      .shared_end = std::min(first.end, second.end),
  };
}

}  // namespace qor::driver
