// The peer of the service package's tests (peer_test_util.h), with CrossCheck compiled for the
// common records; the other records' CrossCheck is compiled in peer_test_util_<group>.cpp, a few
// headers' records each, so that no unit grows past the build's limit.
#include "apis/service/v1/peer_test_util.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "apis/service/v1/common.h"
#include "apis/service/v1/peer_test_util_impl.h"
#include "apis/service/v1/test_records.h"
#include "protos/testing.h"

namespace tessaly::service::v1::testing {

struct Peer::State {
  std::unique_ptr<pb::DescriptorPool> pool;
  std::string package;
  pb::DynamicMessageFactory factory;
};

Peer::Peer(std::string_view package) : state_(std::make_unique<State>()) {
  state_->pool = protos::testing::BuildPool();
  state_->package = std::string(package);
}

Peer::~Peer() = default;

bool Peer::ok() const { return state_->pool != nullptr; }

const pb::DescriptorPool& Peer::pool() const { return *state_->pool; }

std::unique_ptr<pb::Message> Peer::New(std::string_view name) {
  const pb::Descriptor* d =
      state_->pool->FindMessageTypeByName(state_->package + "." + std::string(name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(state_->factory.GetPrototype(d)->New());
}

std::string Deterministic(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

#define TESSALY_CROSS_CHECK(T) template void CrossCheck<T>(Peer&, const T&, bool);
TESSALY_SERVICE_V1_COMMON_RECORDS(TESSALY_CROSS_CHECK)
#undef TESSALY_CROSS_CHECK

}  // namespace tessaly::service::v1::testing
