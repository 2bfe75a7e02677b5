// The timings a time partition reads, from any bytes: the reader must take
// what it can and never crash, and the split of the checks it finds named
// must put each in one part below the count. The first input byte gives
// the number of parts (1 to 256); the rest is the file.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input.hpp"
#include "qor/check/check.hpp"
#include "selection.hpp"
#include "timings.hpp"

namespace {

void nothing() {}

// The names the lines of `text` put after `"name": "`, unescaped or not:
// some of them are the names the reader recorded, some are not.
std::vector<std::string> named(std::string_view text) {
  constexpr std::string_view KEY = R"("name": ")";
  std::vector<std::string> names;
  for (std::size_t at = text.find(KEY); at != std::string_view::npos && names.size() < 64;
       at = text.find(KEY, at + 1)) {
    const std::size_t start = at + KEY.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;
    names.emplace_back(text.substr(start, end - start));
  }
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return names;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the fuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t count = std::size_t{input.take<std::uint8_t>()} + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + (size > 0 ? 1 : 0)),
                              size > 0 ? size - 1 : 0);
  const qor::check::detail::Timings timings = qor::check::detail::parse_timings(text);
  fuzz::require(timings.size() <= static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1,
                "at most one check's time a line");

  const std::vector<std::string> names = named(text);
  std::vector<qor::check::Descriptor> registry;
  for (const std::string& name : names)
    registry.push_back(qor::check::describe(name, nothing, {}));
  std::vector<qor::check::detail::Planned> planned;
  for (const qor::check::Descriptor& check : registry) {
    if (const auto seconds = timings.find(check.name)) {
      fuzz::require(std::isfinite(*seconds) && *seconds >= 0,
                    "a recorded time is finite, 0 or more");
    }
    planned.push_back({&check, false});
  }
  const std::vector<std::size_t> parts = qor::check::detail::time_parts(planned, timings, count);
  fuzz::require(parts.size() == planned.size(), "a part for every check");
  fuzz::require(std::ranges::all_of(parts, [&](std::size_t part) { return part < count; }),
                "every part below the count");
  return 0;
}
