// The stress fixture's checks, generated at compile time: COUNT checks named
// "stress::check_NNNNN" in index order. Each one writes two lines naming
// itself to its sink, with a little work and a yield in between so that
// checks running at the same time interleave their writes. Some fail and
// some are ignored, by rules the test that reads the report applies too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stress {

inline constexpr std::size_t COUNT = 10'000;
inline constexpr std::string_view PREFIX = "stress::check_";
inline constexpr std::size_t DIGITS = 5;

// Ignored checks are never run, so an index that matches both rules is
// only ignored.
constexpr bool ignored(std::size_t index) { return index % 1000 == 500; }
constexpr bool fails(std::size_t index) { return index % 97 == 13 && !ignored(index); }

// The little work a check does: a few hundred steps of a 64-bit LCG seeded
// with the index, folded.
constexpr std::uint64_t work(std::size_t index) {
  std::uint64_t state = index;
  std::uint64_t folded = 0;
  for (int step = 0; step < 256; ++step) {
    state = state * 6364136223846793005U + 1442695040888963407U;
    folded ^= state >> 29;
  }
  return folded;
}

inline std::string name(std::size_t index) {
  std::string digits = std::to_string(index);
  return std::string(PREFIX) + std::string(DIGITS - digits.size(), '0') + digits;
}

// The lines check `index` writes before it passes or fails.
inline std::vector<std::string> output(std::size_t index) {
  return {"check " + std::to_string(index) + " begins",
          "check " + std::to_string(index) + " value " + std::to_string(work(index))};
}

// The failure message of a failing check.
inline std::string failure(std::size_t index) {
  return "check " + std::to_string(index) + " fails on purpose";
}

}  // namespace stress
