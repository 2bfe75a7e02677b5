// qor-check-stress: the generated registry of stress_checks.hpp handed to
// the runner, driven as a process by the stress test.
#include <array>
#include <cstddef>
#include <ostream>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

#include "qor/check/check.hpp"
#include "qor/check/runner.hpp"
#include "stress_checks.hpp"

namespace stress {
namespace {

// Out of line, so that the ten thousand instances of check<I> stay calls
// and the work is done at run time.
[[gnu::noinline]] void body(std::size_t index) {
  std::ostream& out = qor::check::out();
  out << "check " << index << " begins\n";
  const std::uint64_t value = work(index);
  std::this_thread::yield();
  out << "check " << index << " value " << value << '\n';
  if (fails(index)) qor::check::fail(failure(index));
}

constexpr std::source_location HERE = std::source_location::current();

template <std::size_t I>
void check() {
  body(I);
}

constexpr std::size_t NAME_SIZE = PREFIX.size() + DIGITS;

// All names back to back; the descriptors' names are views into it.
constexpr std::array<char, COUNT* NAME_SIZE> NAMES = [] {
  std::array<char, COUNT * NAME_SIZE> names{};
  for (std::size_t i = 0; i < COUNT; ++i) {
    char* at = names.data() + i * NAME_SIZE;
    for (const char c : PREFIX)
      *at++ = c;
    std::size_t rest = i;
    for (std::size_t d = DIGITS; d-- > 0; rest /= 10)
      at[d] = static_cast<char>('0' + rest % 10);
  }
  return names;
}();

template <std::size_t... I>
constexpr std::array<qor::check::Descriptor, COUNT> make_registry(std::index_sequence<I...>) {
  const qor::check::Location where{HERE.file_name(), HERE.line(), 1, 1};
  const auto describe = [&where](std::size_t index, void (*function)()) {
    const auto check = qor::check::describe(
        std::string_view(NAMES.data() + index * NAME_SIZE, NAME_SIZE), function, where);
    return ignored(index) ? qor::check::ignored(check, "generated as ignored") : check;
  };
  return {{describe(I, &check<I>)...}};
}

constexpr std::array<qor::check::Descriptor, COUNT> REGISTRY =
    make_registry(std::make_index_sequence<COUNT>{});

static_assert(qor::check::is_sorted_unique(REGISTRY));

}  // namespace
}  // namespace stress

int main(int argc, char** argv) { return qor::check::run(stress::REGISTRY, argc, argv); }
