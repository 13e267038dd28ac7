// The places of the large values of a cached document, so that a read of some of its parts passes
// over the others without scanning them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tessaly::kube::detail {

// The places (start and end offsets) of the large member values of a cached document: those of
// its top level and of its "metadata" object of at least kMinSize bytes. Nothing is kept for a
// document without any.
class LargeValues {
 public:
  static constexpr std::size_t kMinSize = 512;
  LargeValues() = default;
  // `document` must be valid JSON (it decoded, or was written from a decoded object).
  explicit LargeValues(std::string_view document);
  LargeValues(const LargeValues& other);
  LargeValues& operator=(const LargeValues& other);
  LargeValues(LargeValues&&) noexcept = default;
  LargeValues& operator=(LargeValues&&) noexcept = default;
  ~LargeValues() = default;

  std::size_t Count() const noexcept { return places_ ? places_[0] : 0; }
  // The end of the large value that starts at `offset`, else 0. `cursor` (0 at first) makes a
  // walk that asks in document order cost one step per value.
  std::size_t EndOf(std::size_t offset, std::size_t& cursor) const noexcept;

 private:
  std::unique_ptr<std::uint32_t[]> places_;  // the count, then start and end of each value
};

}  // namespace tessaly::kube::detail
