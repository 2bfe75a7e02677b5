// Storage reuse: the edge cases one by one, the reported pair, and the fast
// check against the plain quadratic scan on many random calls.
#include "qor/driver/host_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_count.hpp"
#include "host_storage_reference.hpp"

namespace {

using qor::driver::find_reused_host_storage;
using qor::driver::host_call_reuses_storage;
using qor::driver::ReusedHostStorage;
using qor::driver::SliceRef;
using qor::driver::SliceSide;
using qor::driver::test::AllocationCount;
using qor::package::HostCall;
using qor::package::HostSlice;

constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size,
                std::uint64_t file_offset = 0) {
  return {.page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
}

HostCall call_of(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  HostCall call;
  call.name = "graph";
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  call.invocations = 1;
  return call;
}

// Enough slices on pages of their own, around the call's own, to take a call
// well past the size up to which it is scanned pair by pair.
constexpr std::size_t PADDING = 40;

HostCall padded(HostCall call) {
  std::vector<HostSlice> before;
  for (std::size_t i = 0; i < PADDING; ++i) {
    before.push_back(slice(static_cast<std::uint32_t>(100'000 + i), 4 * i, 4096));
  }
  call.inputs.insert(call.inputs.begin(), before.begin(), before.end());
  for (std::size_t i = 0; i < PADDING; ++i) {
    call.outputs.push_back(slice(static_cast<std::uint32_t>(200'000 + i), 0, LAST));
  }
  return call;
}

std::string describe(const HostCall& call) {
  std::ostringstream out;
  const auto list = [&out](const char* side, const std::vector<HostSlice>& slices) {
    out << side << ":";
    for (const HostSlice& s : slices)
      out << " (" << s.page << ", " << s.page_offset << ", " << s.size << ")";
    out << "\n";
  };
  list("inputs", call.inputs);
  list("outputs", call.outputs);
  return out.str();
}

// ---------------------------------------------------------------------------
// Edge cases, each on its own and inside a call big enough for the sweep.

struct EdgeCase {
  const char* name;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  bool reuses;
};

const std::vector<EdgeCase>& edge_cases() {
  static const std::vector<EdgeCase> CASES{
      {"no_slices", {}, {}, false},
      {"one_slice", {slice(1, 0, 4096)}, {}, false},
      {"touching", {slice(1, 0, 4096), slice(1, 4096, 4)}, {}, false},
      {"touching_later_first", {slice(1, 4096, 4), slice(1, 0, 4096)}, {}, false},
      {"touching_output", {slice(1, 0, 4096)}, {slice(1, 4096, 4)}, false},
      {"same_range_other_page", {slice(1, 0, 4096), slice(2, 0, 4096)}, {}, false},
      {"identical_inputs", {slice(1, 0, 4096), slice(1, 0, 4096)}, {}, true},
      {"identical_outputs", {}, {slice(1, 0, 4096), slice(1, 0, 4096)}, true},
      {"input_against_output", {slice(1, 0, 4096)}, {slice(1, 4095, 2)}, true},
      {"last_byte_shared", {slice(1, 0, 4096), slice(1, 4095, 1)}, {}, true},
      {"contained", {slice(1, 0, 4096)}, {slice(1, 100, 10)}, true},
      {"differ_only_in_file_offset", {slice(1, 0, 4096, 0)}, {slice(1, 0, 4096, 8192)}, true},
      {"zero_size_inside", {slice(1, 0, 4096)}, {slice(1, 100, 0)}, true},
      {"zero_size_inside_visited_first", {slice(1, 100, 0)}, {slice(1, 0, 4096)}, true},
      {"zero_size_at_start", {slice(1, 0, 4096), slice(1, 0, 0)}, {}, false},
      {"zero_size_at_end", {slice(1, 0, 4096), slice(1, 4096, 0)}, {}, false},
      {"zero_size_inside_other_page", {slice(1, 0, 4096), slice(2, 100, 0)}, {}, false},
      {"two_zero_size_same_offset", {slice(1, 100, 0)}, {slice(1, 100, 0)}, false},
      {"zero_size_between_neighbours",
       {slice(1, 100, 0), slice(1, 100, 0), slice(1, 0, 100)},
       {slice(1, 101, 50)},
       false},
      {"saturating_end_overlaps_later", {slice(1, LAST - 10, 100)}, {slice(1, LAST - 1, 1)}, true},
      {"saturating_end_both", {slice(1, LAST - 10, LAST), slice(1, LAST - 5, 7)}, {}, true},
      {"slice_at_last_offset_is_empty", {slice(1, LAST - 10, 100), slice(1, LAST, 5)}, {}, false},
      // Saturation leaves nothing of a slice that starts at the last offset,
      // so even two identical ones share no bytes.
      {"identical_slices_at_last_offset", {slice(1, LAST, 10)}, {slice(1, LAST, 10)}, false},
      {"largest_page", {slice(0xFFFF'FFFF, 0, 1)}, {slice(0xFFFF'FFFF, 0, 1)}, true},
      {"largest_and_smallest_page", {slice(0xFFFF'FFFF, 0, 1)}, {slice(0, 0, 1)}, false},
  };
  return CASES;
}

class HostStorageEdge : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(HostStorageEdge, MatchesExpectedAndReference) {
  const auto& [index, pad] = GetParam();
  const EdgeCase& edge = edge_cases()[index];
  HostCall call = call_of(edge.inputs, edge.outputs);
  if (pad) call = padded(std::move(call));
  SCOPED_TRACE(describe(call));

  ASSERT_EQ(qor::driver::reference::host_call_reuses_storage(call), edge.reuses)
      << "the table itself is wrong";
  EXPECT_EQ(host_call_reuses_storage(call), edge.reuses);
  EXPECT_EQ(find_reused_host_storage(call).has_value(), edge.reuses);
}

INSTANTIATE_TEST_SUITE_P(Table, HostStorageEdge,
                         testing::Combine(testing::Range<std::size_t>(0, edge_cases().size()),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<HostStorageEdge::ParamType>& info) {
                           return std::string(edge_cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_padded" : "");
                         });

TEST(HostStorage, DoesNotModifyTheCall) {
  const HostCall call =
      padded(call_of({slice(1, 0, 4096), slice(1, 0, 4096)}, {slice(1, 4096, 4)}));
  const std::string before = describe(call);
  ASSERT_TRUE(host_call_reuses_storage(call));
  ASSERT_TRUE(find_reused_host_storage(call).has_value());
  EXPECT_EQ(describe(call), before);
}

// ---------------------------------------------------------------------------
// The reported pair.

struct PairCase {
  const char* name;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  ReusedHostStorage expected;
};

constexpr SliceRef input(std::size_t index) { return {SliceSide::Input, index}; }
constexpr SliceRef output(std::size_t index) { return {SliceSide::Output, index}; }

TEST(HostStorage, ReportsTheFirstCollidingPairInVisitingOrder) {
  const std::vector<PairCase> cases{
      {"inputs_moved_onto_one_page",
       {slice(1, 0, 4096), slice(1, 0, 4096)},
       {slice(1, 4096, 4)},
       {input(0), input(1), 1, 0, 4096}},
      {"input_and_output_share_four_bytes",
       {slice(2, 0, 16), slice(1, 4000, 100)},
       {slice(1, 4096, 64)},
       {input(1), output(0), 1, 4096, 4100}},
      // Inputs 0 and 2 collide, and so do input 1 and output 0: input 2 is
      // the earlier of the two later slices.
      {"earliest_second_wins",
       {slice(1, 0, 10), slice(2, 0, 10), slice(1, 5, 10)},
       {slice(2, 5, 1)},
       {input(0), input(2), 1, 5, 10}},
      // Output 0 overlaps both inputs: the earlier input is its partner,
      // though the other one lies lower on the page.
      {"earliest_first_wins",
       {slice(1, 50, 10), slice(1, 0, 10)},
       {slice(1, 0, 100)},
       {input(0), output(0), 1, 50, 60}},
      // Visiting order, not storage order: the pair lower on the page is
      // found later.
      {"visiting_order_not_storage_order",
       {slice(1, 100, 10), slice(1, 0, 10)},
       {slice(1, 105, 1), slice(1, 5, 1)},
       {input(0), output(0), 1, 105, 106}},
      {"zero_size_shares_no_bytes",
       {slice(3, 0, 4096)},
       {slice(3, 100, 0)},
       {input(0), output(0), 3, 100, 100}},
      {"saturated_end",
       {slice(1, LAST - 10, 100)},
       {slice(1, LAST - 1, 1)},
       {input(0), output(0), 1, LAST - 1, LAST}},
  };
  for (const PairCase& pair : cases) {
    SCOPED_TRACE(pair.name);
    const HostCall call = call_of(pair.inputs, pair.outputs);
    EXPECT_EQ(find_reused_host_storage(call), std::optional(pair.expected));

    // The same pair from the sweep; padding adds inputs in front, which
    // shifts the inputs' indices and no others.
    ReusedHostStorage shifted = pair.expected;
    for (SliceRef* ref : {&shifted.first, &shifted.second}) {
      if (ref->side == SliceSide::Input) ref->index += PADDING;
    }
    EXPECT_EQ(find_reused_host_storage(padded(call)), std::optional(shifted));
  }
}

TEST(HostStorage, ReportsNothingWithoutCollision) {
  const HostCall call = call_of({slice(1, 0, 4096), slice(2, 0, 4096)}, {slice(1, 4096, 4)});
  EXPECT_EQ(find_reused_host_storage(call), std::nullopt);
  EXPECT_EQ(find_reused_host_storage(padded(call)), std::nullopt);
}

// Calls of up to 32 slices are scanned pair by pair from a copy on the stack,
// without allocating; larger ones allocate their sorted ranges once, whether
// or not two slices collide and whichever of them is asked.
TEST(HostStorage, AllocatesOnceAndOnlyForLargeCalls) {
  for (const std::size_t n : {0, 1, 2, 31, 32, 33, 34, 48, 200}) {
    for (const bool colliding : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (colliding ? " slices, two colliding" : " slices"));
      std::vector<HostSlice> slices;
      for (std::size_t i = 0; i < n; ++i) {
        slices.push_back(slice(static_cast<std::uint32_t>(i), 64 * i, 64));
      }
      if (colliding && n >= 2) {
        slices[n - 1] = slices[0];
      }
      const auto split = slices.begin() + static_cast<std::ptrdiff_t>(n / 2);
      const HostCall call = call_of({slices.begin(), split}, {split, slices.end()});
      const std::size_t expected = n > 32 ? 1 : 0;
      {
        const AllocationCount count;
        const bool reuses = host_call_reuses_storage(call);
        EXPECT_EQ(count.allocations(), expected);
        EXPECT_EQ(reuses, colliding && n >= 2);
      }
      {
        const AllocationCount count;
        const auto found = find_reused_host_storage(call);
        EXPECT_EQ(count.allocations(), expected);
        EXPECT_EQ(found.has_value(), colliding && n >= 2);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Differential test against the reference scan.

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > LAST - a ? LAST : a + b;
}

std::uint64_t end_of(const HostSlice& s) { return saturating_add(s.page_offset, s.size); }

// Random calls of all sizes, drawn so that collisions and their absence,
// touching ranges, zero sizes, shared offsets and saturated ends are common.
class CallGenerator {
 public:
  HostCall next() {
    const std::size_t n = count();
    std::vector<HostSlice> slices = below(2) == 0 ? crowded(n) : laid_out(n);
    std::shuffle(slices.begin(), slices.end(), random_);
    const std::size_t split = below(n + 1);
    return call_of({slices.begin(), slices.begin() + static_cast<std::ptrdiff_t>(split)},
                   {slices.begin() + static_cast<std::ptrdiff_t>(split), slices.end()});
  }

 private:
  std::uint64_t below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_);
  }

  // Mostly calls the pair-by-pair scan handles, many just past it, a few large.
  std::size_t count() {
    const std::uint64_t draw = below(100);
    if (draw < 70) return below(25);
    if (draw < 99) return 25 + below(176);
    return 200 + below(1801);
  }

  std::uint32_t page() {
    constexpr std::uint32_t PAGES[] = {0, 1, 2, 0xFFFF'FFFF};
    return PAGES[below(4)];
  }

  // Few pages, few offsets and sizes: collisions are the rule.
  std::vector<HostSlice> crowded(std::size_t n) {
    std::vector<HostSlice> slices;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t offsets[] = {0, 16 * below(8), below(200), LAST - below(3),
                                       LAST - 16 * below(4)};
      const std::uint64_t sizes[] = {0, 16, below(40), LAST - below(2), LAST / 2};
      slices.push_back(slice(page(), offsets[below(5)], sizes[below(5)], below(1000)));
    }
    return slices;
  }

  // Slices laid out one after another on a few pages, touching or with gaps,
  // some empty, some running to the end of the offset range; then, half the
  // time, one or two of them moved or grown onto a neighbour.
  std::vector<HostSlice> laid_out(std::size_t n) {
    std::uint64_t cursors[4] = {};
    for (std::uint64_t& cursor : cursors)
      cursor = below(4) == 0 ? LAST - below(64 * n + 1) : below(64);
    std::vector<HostSlice> slices;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = below(4);
      const std::uint64_t offset = saturating_add(cursors[p], below(2) == 0 ? 0 : below(32));
      const std::uint64_t size = below(5) == 0 ? 0 : below(16) == 0 ? LAST : 1 + below(64);
      slices.push_back(slice(p == 3 ? 0xFFFF'FFFF : static_cast<std::uint32_t>(p), offset, size));
      cursors[p] = saturating_add(offset, size);
    }
    if (n > 0 && below(2) == 0) {
      for (std::uint64_t moves = 1 + below(2); moves > 0; --moves)
        move_one(slices);
    }
    return slices;
  }

  void move_one(std::vector<HostSlice>& slices) {
    HostSlice& moved = slices[below(slices.size())];
    const HostSlice& target = slices[below(slices.size())];
    switch (below(4)) {
      case 0:  // a copy: collides unless both are empty
        moved = target;
        break;
      case 1:  // empty or tiny, inside or at either end of the target
        moved = slice(
            target.page,
            saturating_add(target.page_offset, below(std::min<std::uint64_t>(target.size, 64) + 1)),
            below(3));
        break;
      case 2:  // one byte longer: reaches into a touching neighbour
        moved.size = saturating_add(moved.size, 1);
        break;
      default:  // starts on the target's last byte
        moved = slice(target.page, std::max<std::uint64_t>(end_of(target), 1) - 1, 1 + below(4));
        break;
    }
  }

  std::mt19937_64 random_{0x5107'A6E0};
};

const HostSlice& at(const HostCall& call, SliceRef ref) {
  return ref.side == SliceSide::Input ? call.inputs.at(ref.index) : call.outputs.at(ref.index);
}

std::size_t visit_of(const HostCall& call, SliceRef ref) {
  return ref.side == SliceSide::Input ? ref.index : call.inputs.size() + ref.index;
}

testing::AssertionResult agrees_with_reference(const HostCall& call) {
  const auto expected = qor::driver::reference::scan(call);
  if (host_call_reuses_storage(call) != expected.has_value()) {
    return testing::AssertionFailure()
           << "host_call_reuses_storage is " << !expected.has_value() << " for\n"
           << describe(call);
  }
  const auto found = find_reused_host_storage(call);
  if (found.has_value() != expected.has_value()) {
    return testing::AssertionFailure() << "find_reused_host_storage disagrees on\n"
                                       << describe(call);
  }
  if (!found) return testing::AssertionSuccess();

  const HostSlice& first = at(call, found->first);
  const HostSlice& second = at(call, found->second);
  const std::uint64_t shared_start = std::max(first.page_offset, second.page_offset);
  const std::uint64_t shared_end = std::min(end_of(first), end_of(second));
  const bool really_overlap = first.page == second.page && first.page_offset < end_of(second) &&
                              second.page_offset < end_of(first);
  if (!really_overlap || visit_of(call, found->first) != expected->previous ||
      visit_of(call, found->second) != expected->slice || found->page != first.page ||
      found->shared_start != shared_start || found->shared_end != shared_end) {
    return testing::AssertionFailure()
           << "wrong pair: visits " << visit_of(call, found->first) << " and "
           << visit_of(call, found->second) << " (expected " << expected->previous << " and "
           << expected->slice << "), page " << found->page << ", bytes " << found->shared_start
           << " to " << found->shared_end << " for\n"
           << describe(call);
  }
  return testing::AssertionSuccess();
}

TEST(HostStorageDifferential, AgreesWithReferenceOnRandomCalls) {
  constexpr std::size_t CALLS = 120'000;
  CallGenerator generator;
  std::size_t colliding = 0;
  std::size_t large = 0;
  std::size_t large_colliding = 0;
  for (std::size_t i = 0; i < CALLS; ++i) {
    const HostCall call = generator.next();
    ASSERT_TRUE(agrees_with_reference(call)) << "call " << i;
    const bool collides = qor::driver::reference::host_call_reuses_storage(call);
    const bool is_large = call.inputs.size() + call.outputs.size() > 2 * PADDING;
    colliding += collides;
    large += is_large;
    large_colliding += collides && is_large;
  }
  // The draws must keep both outcomes common at every size, or the
  // comparison above proves little.
  EXPECT_GT(colliding, CALLS / 5);
  EXPECT_LT(colliding, CALLS * 4 / 5);
  EXPECT_GT(large_colliding, large / 5);
  EXPECT_LT(large_colliding, large * 4 / 5);
}

}  // namespace
