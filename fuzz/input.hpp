// What the fuzz targets share: reading typed values off the fuzz input, and
// the one way a target reports a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

// Reads little-endian integers and byte runs from the front of the input.
// Past the end every read yields zeros (and an empty run), so any input,
// however short, decodes to some case and mutations near the end stay
// meaningful.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  [[nodiscard]] bool empty() const { return rest_.empty(); }
  [[nodiscard]] std::size_t size() const { return rest_.size(); }

  template <class T>
  [[nodiscard]] T take() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && !rest_.empty(); ++i) {
      value |= static_cast<T>(static_cast<T>(rest_.front()) << (8 * i));
      rest_ = rest_.subspan(1);
    }
    return value;
  }

  // The next `count` bytes, or fewer when the input runs out.
  [[nodiscard]] std::span<const std::uint8_t> take_bytes(std::size_t count) {
    const auto bytes = rest_.first(count < rest_.size() ? count : rest_.size());
    rest_ = rest_.subspan(bytes.size());
    return bytes;
  }

  [[nodiscard]] std::span<const std::uint8_t> take_rest() { return take_bytes(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

// A property does not hold: say which, and abort so that libFuzzer keeps the
// input as a crash.
inline void require(bool holds, std::string_view property) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    std::abort();
  }
}

}  // namespace fuzz
