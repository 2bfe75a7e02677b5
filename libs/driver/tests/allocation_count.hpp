// Counts the allocations this thread makes through the global operator new
// while an AllocationCount is alive. Only in the test programs that link
// allocation_count.cpp, which replaces operator new and operator delete.
#pragma once

#include <cstddef>

namespace qor::driver::test {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // The allocations since construction, and the bytes they asked for.
  [[nodiscard]] std::size_t allocations() const;
  [[nodiscard]] std::size_t bytes() const;
};

}  // namespace qor::driver::test
