// The global operator new and operator delete of the test programs that
// count allocations: the C library's allocator, counted on the thread of a
// live AllocationCount.
#include "allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace {

struct Counter {
  bool active = false;
  std::size_t allocations = 0;
  std::size_t bytes = 0;
};

thread_local Counter counter;

}  // namespace

namespace qor::driver::test {

AllocationCount::AllocationCount() { counter = Counter{.active = true}; }

AllocationCount::~AllocationCount() { counter.active = false; }

std::size_t AllocationCount::allocations() const { return counter.allocations; }

std::size_t AllocationCount::bytes() const { return counter.bytes; }

}  // namespace qor::driver::test

void* operator new(std::size_t size) {
  if (counter.active) {
    ++counter.allocations;
    counter.bytes += size;
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }
