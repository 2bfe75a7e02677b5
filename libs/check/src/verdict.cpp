// The verdict's shared memory: one anonymous shared mapping per keeper,
// which every check process it forks inherits.
#include "verdict.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>

#include "wire.hpp"

namespace qor::check::detail {

struct VerdictSlot::Area {
  std::atomic<std::uint64_t> length;
  char bytes[CAPACITY];
};

VerdictSlot::VerdictSlot() {
  void* memory =
      ::mmap(nullptr, sizeof(Area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // The mapping comes zeroed; only the length is initialised, so no page of
  // the record is touched before a check writes one.
  if (memory != MAP_FAILED) area_ = new (memory) Area;
}

VerdictSlot::~VerdictSlot() {
  if (area_ != nullptr) ::munmap(area_, sizeof(Area));
}

void VerdictSlot::clear() noexcept {
  if (area_ != nullptr) area_->length.store(0, std::memory_order_release);
}

bool VerdictSlot::put(std::string_view record) noexcept {
  if (area_ == nullptr || record.empty() || record.size() > CAPACITY) return false;
  std::memcpy(area_->bytes, record.data(), record.size());
  area_->length.store(record.size(), std::memory_order_release);
  return true;
}

[[gnu::hot]] bool VerdictSlot::put(const Verdict& verdict) noexcept {
  if (area_ == nullptr) return false;
  const auto size = wire::encode_into(verdict, area_->bytes, CAPACITY);
  if (!size || *size == 0) return false;
  area_->length.store(*size, std::memory_order_release);
  return true;
}

std::optional<std::string_view> VerdictSlot::get() const noexcept {
  if (area_ == nullptr) return std::nullopt;
  const std::uint64_t length = area_->length.load(std::memory_order_acquire);
  if (length == 0 || length > CAPACITY) return std::nullopt;
  return std::string_view(area_->bytes, length);
}

}  // namespace qor::check::detail
