// The quantity parser over any text. A parsed quantity's canonical text parses again and settles
// with its value kept, or, for the largest values, at the cap (SettleQuantity in fuzz/check.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apis/meta/v1/quantity.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto q = tessaly::meta::v1::Quantity::Parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (q) tessaly::fuzz::SettleQuantity(*q);
  return 0;
}
