/*
 * Pins how the endpoint records look as JSON, protobuf bytes and text, and how they decode and
 * copy. The cases start from empty or one-field records, where a byte string can be read by hand,
 * and turn to SampleEndpoint for a full object. In the byte strings a tag is the field number
 * times eight plus the wire type, so the field numbers in the header's record tables are what
 * these expectations rest on.
 */
#include "apis/service/v1/endpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

TEST(Endpoint, CommonStatusAndEmptyParts) {
  Endpoint e;
  EXPECT_EQ(Json(e), R"({"metadata":{"creationTimestamp":null}})");
  // An unset spec or status writes no bytes, so fields 3 and 4 are missing here.
  EXPECT_EQ(TopLevelFields(*proto::Marshal(e)), (std::vector<int>{1, 2}));
  CommonStatus* common = e.CommonStatus();
  // The first call created the status; the second must return that same object, or the phase set
  // through the pointer below would be lost.
  EXPECT_EQ(common, e.CommonStatus());
  common->phase = StatusPhaseOk;
  EXPECT_EQ(Json(e), R"({"metadata":{"creationTimestamp":null},"status":{"phase":"ok"}})");
  // Embedded records are written even when empty: 0a 02 is field 1 with two bytes, and those two,
  // 0a 00, are the empty CommonStatus inside EndpointStatus.
  EXPECT_EQ(Wire(EndpointStatusWithVo{}), "0a 02 0a 00");
  EXPECT_EQ(Wire(EndpointStatus{}), "0a 00");
  // Get accepts a null record and yields the field's empty value, so callers can read through an
  // absent spec or backend.
  EXPECT_TRUE(record::Get(static_cast<const EndpointSpec*>(nullptr), &EndpointSpec::flags).empty());
  EXPECT_FALSE(record::Get(static_cast<const EndpointBackend*>(nullptr), &EndpointBackend::ready));
}

// A false ready stays in JSON because the field is marked kAlways, while the protobuf form drops
// it: 0a 01 6e is just the node "n". When true it is 10 01, field 2 as a varint.
TEST(Endpoint, BackendReadyIsAlwaysInJson) {
  EXPECT_EQ(Json(EndpointBackend{.node = "n"}), R"({"node":"n","ready":false})");
  EXPECT_EQ(Wire(EndpointBackend{.node = "n"}), "0a 01 6e");
  EXPECT_EQ(Json(EndpointBackend{}), R"({"ready":false})");
  EXPECT_EQ(Wire(EndpointBackend{}), "");
  EXPECT_EQ(Wire(EndpointBackend{.ready = true}), "10 01");
}

TEST(Endpoint, JsonKeyOrder) {
  const Endpoint e = SampleEndpoint();
  // ordered_json keeps the keys as written; the plain json type would sort them and hide the order
  // under test.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(Json(e));
  std::vector<std::string> spec;
  std::vector<std::string> status;
  for (const auto& [k, v] : doc["spec"].items()) spec.push_back(k);
  for (const auto& [k, v] : doc["status"].items()) status.push_back(k);
  EXPECT_EQ(spec, (std::vector<std::string>{"cluster", "name", "flags", "network", "filter",
                                            "servicespec", "dnsEndpoint"}));
  // Embedded records are flattened in JSON, so the common phase comes first, then the lists, then
  // the display strings, with no key for either embedded level.
  EXPECT_EQ(status, (std::vector<std::string>{"phase", "addresses", "ports", "backends", "portsVo",
                                              "fqdnsVo", "ipsVo", "backendsVo"}));
  EXPECT_EQ(doc["spec"]["servicespec"],
            nlohmann::ordered_json::parse(R"({"ports":[{"name":"http","port":80}]})"));
  Endpoint back;
  ASSERT_FALSE(back.UnmarshalJson(Json(e)));
  EXPECT_EQ(*back.spec, *e.spec);
  EXPECT_EQ(*back.status, *e.status);
}

TEST(Endpoint, Decoding) {
  // 20 is field 4 with wire type 0, but Network is a string and needs wire type 2.
  EXPECT_EQ(WireError<EndpointSpec>(Bin("20 00")), "proto: wrong wireType = 0 for field Network");
  // 42 01 78 is field 8, which the spec doesn't have; it is skipped, and 22 06 then gives field 4
  // the six letters "direct".
  EXPECT_EQ(FromWire<EndpointSpec>(Bin("42 01 78 22 06 64 69 72 65 63 74")).network,
            NetworkModeDirect);
  EXPECT_EQ(WireError<EndpointStatusWithVo>(Bin("10 00")),
            "proto: wrong wireType = 0 for field PortsVO");
  EXPECT_EQ(WireError<EndpointBackend>(Bin("12 00")), "proto: wrong wireType = 2 for field Ready");
  // 04 is wire type 4, an end of group with no group open.
  EXPECT_EQ(WireError<EndpointStatus>(Bin("04")),
            "proto: EndpointStatus: wiretype end group for non-group");
  EXPECT_EQ(JsonError<EndpointBackend>(R"({"ready":1})"),
            "json: cannot decode number 1 into field EndpointBackend.ready of type bool");
  Endpoint sample = SampleEndpoint();
  ExpectBadInputHandled(sample);
  // The second run takes the same sample without its service spec, so the checks cover both the
  // present and the absent form.
  sample.spec->service_spec.reset();
  ExpectBadInputHandled(sample);
}

TEST(Endpoint, TextForm) {
  EndpointStatusWithVo st;
  st.phase = StatusPhaseOk;
  st.backends.emplace_back(EndpointBackend{.node = "n"});
  st.ports_vo = "TCP/80";
  // The text form, unlike JSON, keeps the embedded levels and the empty fields. The common status
  // prints its values without names, hence "{ok }".
  EXPECT_EQ(textform::String(st),
            "&EndpointStatusWithVo{EndpointStatus:EndpointStatus{CommonStatus:{ok },"
            "Addresses:[]*EndpointAddress{},Ports:[]*ProtoPort{},"
            "Backends:[]*EndpointBackend{&EndpointBackend{Node:n,Ready:false,},},},"
            "PortsVO:TCP/80,FQDNsVO:,IPsVO:,BackendsVO:,}");
  EndpointSpec spec;
  spec.service_spec = core::v1::ServiceSpec();
  EXPECT_NE(textform::String(spec).find("ServiceSpec:&v11.ServiceSpec{"), std::string::npos)
      << textform::String(spec);
}

TEST(Endpoint, DeepCopy) {
  ExpectDeepCopy(SampleEndpoint());
  EndpointList list;
  list.items = {SampleEndpoint()};
  ExpectDeepCopy(list);
  Endpoint source = SampleEndpoint();
  Endpoint copy = source;
  // Both edits go through nested values, the service spec's ports and a backend inside the list,
  // where a shallow copy would change the source as well.
  copy.spec->service_spec->Mutable()["ports"][0]["port"] = 81;
  copy.status->backends[0]->ready = false;
  EXPECT_EQ(Json(source), Json(SampleEndpoint()));
}

}  // namespace
}  // namespace tessaly::service::v1
