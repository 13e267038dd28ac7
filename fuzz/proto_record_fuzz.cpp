// The protobuf decoder over any input, into the benchmark's workload list and into ObjectMeta.
// Whatever decodes must encode (Marshal checks the size it computed), and the encoding must read
// back to the same bytes, once its quantities settled (fuzz/check.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/meta/v1/meta.h"
#include "apis/proto/meta.h"
#include "fuzz/workload.h"

namespace tessaly::fuzz {
namespace {

template <class T>
void RoundTrip(std::string_view bytes) {
  CheckRoundTrip<T>(
      bytes, [](std::string_view in, T& v) { return proto::Unmarshal(in, v); },
      [](const T& v, std::string& out) -> Error {
        auto encoded = proto::Marshal(v);
        if (!encoded) return encoded.error();
        out = std::move(*encoded);
        return {};
      },
      [](T& v) { SettleRecord(v); });
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tessaly::fuzz::RoundTrip<tessaly::bench::WorkloadList>(bytes);
  tessaly::fuzz::RoundTrip<tessaly::meta::v1::ObjectMeta>(bytes);
  return 0;
}
