// The runner's records on the wire between its own processes. Each record
// declares its fields once, in a walk() function that the writer and the
// reader both call, so the layout is written in one place and a new field
// cannot reach one side only. Numbers travel in host byte order (every
// process of a run is the same executable), texts and lists as a 32-bit
// count and their elements. Reading is total: a truncated, garbled or
// oversized record reads as nothing, never as a wrong value.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor::check::detail::wire {

// Enumerations on the wire say how many enumerators they have, through an
// `enumerators(E)` function found by argument-dependent lookup, so that a
// reader refuses a value no enumerator has.
template <class E>
concept Counted = std::is_enum_v<E> && requires(E e) {
  { enumerators(e) } -> std::convertible_to<std::size_t>;
};

// Bytes written into memory of a fixed size, where a record is wanted
// without an allocation: once one does not fit, none more are taken.
class FixedBytes {
 public:
  FixedBytes(char* start, std::size_t capacity) : start_(start), capacity_(capacity) {}
  void append(const char* data, std::size_t size) {
    if (!fits_ || size > capacity_ - size_) {
      fits_ = false;
      return;
    }
    // An empty text calls no library copy (a page of code in each check's
    // process that writes a verdict).
    if (size == 0) return;
    std::memcpy(start_ + size_, data, size);
    size_ += size;
  }
  [[nodiscard]] bool fits() const { return fits_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char* start_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool fits_ = true;
};

// Appends the fields it is given to `Bytes` (a string, or FixedBytes).
template <class Bytes>
class BasicWriter {
 public:
  explicit BasicWriter(Bytes bytes = {}) : bytes_(std::move(bytes)) {}
  template <class... Fields>
  void operator()(const Fields&... fields) {
    (put(fields), ...);
  }
  [[nodiscard]] Bytes take() { return std::move(bytes_); }

 private:
  template <class T>
  requires std::is_arithmetic_v<T>
  void put(const T& value) {
    const auto* raw = reinterpret_cast<const char*>(&value);
    bytes_.append(raw, sizeof value);
  }
  template <Counted E>
  void put(const E& value) {
    put(std::to_underlying(value));
  }
  void put(const std::string& text) {
    put(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text.data(), text.size());
  }
  template <class T>
  void put(const std::optional<T>& value) {
    put(value.has_value());
    if (value) put(*value);
  }
  template <class T>
  void put(const std::vector<T>& items) {
    put(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items)
      put(item);
  }
  template <class Record>
  requires std::is_class_v<Record>
  void put(const Record& record) { walk(*this, record); }

  Bytes bytes_;
};

using Writer = BasicWriter<std::string>;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  template <class... Fields>
  void operator()(Fields&... fields) {
    (get(fields), ...);
  }
  // True when every field read and nothing is left over.
  [[nodiscard]] bool complete() const { return ok_ && rest_.empty(); }

 private:
  template <class T>
  requires std::is_arithmetic_v<T>
  void get(T& value) {
    if (!ok_ || rest_.size() < sizeof value) {
      ok_ = false;
      return;
    }
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
  }
  void get(bool& value) {
    std::uint8_t byte = 0;
    get(byte);
    if (byte > 1) ok_ = false;
    value = byte == 1;
  }
  template <Counted E>
  void get(E& value) {
    std::underlying_type_t<E> raw{};
    get(raw);
    if (static_cast<std::size_t>(raw) >= enumerators(E{})) ok_ = false;
    value = static_cast<E>(raw);
  }
  // A count no larger than the bytes left: a garbled count cannot make the
  // reader allocate more than the record holds.
  std::uint32_t count() {
    std::uint32_t n = 0;
    get(n);
    if (n > rest_.size()) ok_ = false;
    return ok_ ? n : 0;
  }
  void get(std::string& text) {
    const std::uint32_t n = count();
    text.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
  }
  template <class T>
  void get(std::optional<T>& value) {
    bool present = false;
    get(present);
    if (!ok_ || !present) return;
    get(value.emplace());
  }
  template <class T>
  void get(std::vector<T>& items) {
    const std::uint32_t n = count();
    items.clear();
    for (std::uint32_t i = 0; i < n && ok_; ++i)
      get(items.emplace_back());
  }
  template <class Record>
  requires std::is_class_v<Record>
  void get(Record& record) { walk(*this, record); }

  std::string_view rest_;
  bool ok_ = true;
};

template <class Record>
[[nodiscard]] std::string encode(const Record& record) {
  Writer writer;
  walk(writer, record);
  return writer.take();
}

// Writes `record` into the `capacity` bytes at `start`; its size, or
// nothing when it does not fit.
template <class Record>
[[nodiscard]] std::optional<std::size_t> encode_into(const Record& record, char* start,
                                                     std::size_t capacity) {
  BasicWriter<FixedBytes> writer(FixedBytes(start, capacity));
  walk(writer, record);
  const FixedBytes written = writer.take();
  if (!written.fits()) return std::nullopt;
  return written.size();
}

// The record `bytes` hold, when they hold exactly one.
template <class Record>
[[nodiscard]] std::optional<Record> decode(std::string_view bytes) {
  Record record{};
  Reader reader(bytes);
  walk(reader, record);
  if (!reader.complete()) return std::nullopt;
  return record;
}

}  // namespace qor::check::detail::wire
