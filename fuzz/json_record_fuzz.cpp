// The JSON reader over any input, into a rich record (the benchmark's workload list), into
// ObjectMeta and into a core Pod (specs held as decoded JSON). Whatever decodes must encode, and
// the encoding must read back to the same encoding, once its quantities settled (fuzz/check.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "fuzz/workload.h"

namespace tessaly::fuzz {
namespace {

template <class T>
void RoundTrip(std::string_view text) {
  CheckRoundTrip<T>(
      text, [](std::string_view in, T& v) { return record::json::Unmarshal(in, v); },
      [](const T& v, std::string& out) { return record::json::MarshalTo(out, v); },
      [](T& v) { SettleRecord(v); });
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessaly::fuzz::RoundTrip<tessaly::bench::WorkloadList>(text);
  tessaly::fuzz::RoundTrip<tessaly::meta::v1::ObjectMeta>(text);
  tessaly::fuzz::RoundTrip<tessaly::core::v1::Pod>(text);
  return 0;
}
