// Test support: our protobuf encoding of records checked against libprotobuf, the real peer, over
// the embedded descriptors (a bridge folds over the field tables; peer_test_util_impl.h).
//
// CrossCheck is compiled once for every record of the service package in the package's test
// library (tessaly_apis_service_v1_testing, linked into every test that links the package), so a
// test pays for the records it checks and not for the bridge. A test of another package includes
// peer_test_util_impl.h for its own records. Tests that use the messages of Peer::New or the pool
// include the libprotobuf headers they need.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apis/service/v1/common_wire.h"

namespace google::protobuf {
class DescriptorPool;
class Message;
}  // namespace google::protobuf

namespace tessaly::service::v1::testing {

namespace pb = google::protobuf;

// The embedded descriptors in a pool, with dynamic messages of one package (the service package
// unless another is named).
class Peer {
 public:
  explicit Peer(std::string_view package = kProtoPackage);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const;
  const pb::DescriptorPool& pool() const;
  // A new empty message of the package; nullptr for a name the pool does not hold.
  std::unique_ptr<pb::Message> New(std::string_view name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The message's bytes with map entries in key order.
std::string Deterministic(const pb::Message& m);

// Our bytes read by libprotobuf and compared field by field; libprotobuf's bytes of the same values
// read by us; and, with `same_bytes`, the two encodings byte for byte. Map values must not be null
// (libprotobuf writes a value for every map entry, so a null one would come back present).
template <class T>
void CrossCheck(Peer& peer, const T& v, bool same_bytes);

}  // namespace tessaly::service::v1::testing
