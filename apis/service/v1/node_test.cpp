/*
 * Pins the byte, JSON and text forms of Node and its parts, and the errors for input that does not
 * fit them. NodeStatus gets the most attention because it embeds two base records, which are
 * written even when empty and print differently from named fields.
 */
#include "apis/service/v1/node.h"

#include <gtest/gtest.h>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

TEST(Node, ByteForms) {
  // 0a 00 and 2a 00 are fields 1 and 5, the two embedded bases with length 0; plain fields at
  // their default are left out.
  EXPECT_EQ(Wire(NodeStatus{}), "0a 00 2a 00");
  NodeStatus ready;
  ready.ready = true;
  EXPECT_EQ(Wire(ready), "0a 00 18 01 2a 00");
  EXPECT_EQ(Wire(NodeSpec{.cluster = "c1"}), "0a 02 63 31");
  EXPECT_EQ(Wire(NodeSpec{}), "");
  // A bool is decoded from a varint, and any nonzero value counts as true.
  EXPECT_TRUE(FromWire<NodeStatus>(Bin("18 02")).ready);
  EXPECT_FALSE(FromWire<NodeStatus>(Bin("18 00")).ready);
  // A second status merges into the first.
  const Node merged = FromWire<Node>(Bin("22 04 12 02 52 75 22 04 22 02 68 31"));
  // 22 04 opens field 4 twice. The first holds 12 02 52 75 (pod_phase "Ru"), the second 22 02 68
  // 31 (minion "h1"); replacing instead of merging would lose "Ru".
  ASSERT_TRUE(merged.status.has_value());
  EXPECT_EQ(merged.status->pod_phase, "Ru");
  EXPECT_EQ(merged.status->minion, "h1");
}

TEST(Node, StatusAndCommonStatus) {
  Node n;
  EXPECT_EQ(Json(n), R"({"metadata":{"creationTimestamp":null}})");
  EXPECT_EQ(TopLevelFields(*proto::Marshal(n)), (std::vector<int>{1, 2}));
  n.CommonStatus();
  EXPECT_EQ(Json(n), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  const std::string bytes = Wire(n);
  // Six bytes in hex with five spaces between them take 17 characters, so this is the status at
  // the end of the message.
  EXPECT_EQ(bytes.substr(bytes.size() - 17), "22 04 0a 00 2a 00");

  NodeStatus st;
  st.phase = StatusPhaseOk;
  st.pod_phase = "Running";
  st.ready = true;
  st.ip = "10.1.0.4";
  st.fqdn = "n.example.";
  EXPECT_EQ(
      Json(st),
      R"({"phase":"ok","podPhase":"Running","ready":true,"ip":"10.1.0.4","fqdn":"n.example."})");
  EXPECT_EQ(
      Json(SampleNodeStatus()),
      R"({"phase":"ok","podPhase":"Running","ready":true,"minion":"host-a","ip":"10.1.0.4",)"
      R"("fqdn":"web-1-main-0.example.","ports":[{"name":"http","protocol":"TCP","port":8080}]})");
  EXPECT_EQ(Json(NodeStatus{}), "{}");  // ready false is not written

  EXPECT_EQ(record::Get(static_cast<const NodeSpec*>(nullptr), &NodeSpec::minion), "");
  EXPECT_EQ(record::Get(static_cast<const NodeStatus*>(nullptr), &NodeStatus::minion), "");
  EXPECT_FALSE(record::Get(static_cast<const NodeStatus*>(nullptr), &NodeStatus::ready));
}

TEST(Node, DecodingErrors) {
  EXPECT_EQ(WireError<NodeStatus>(Bin("1a 00")), "proto: wrong wireType = 2 for field Ready");
  EXPECT_EQ(WireError<NodeStatus>(Bin("28 00")),
            "proto: wrong wireType = 0 for field EndpointAddress");
  EXPECT_EQ(WireError<NodeSpec>(Bin("28 00")), "proto: wrong wireType = 0 for field DNSEndpoint");
  // Field 1 of the list is itself a message; the error names the inner field, Kind, whose tag 08
  // has wire type 0.
  EXPECT_EQ(WireError<NodeList>(Bin("0a 02 08 00")), "proto: wrong wireType = 0 for field Kind");
  EXPECT_EQ(WireError<Node>(Bin("02")), "proto: Node: illegal tag 0 (wire type 2)");
  EXPECT_EQ(JsonError<NodeStatus>(R"({"ports":[{"port":"80"}]})"),
            "json: cannot decode string into field ProtoPort.port of type int32");
  Node sample = SampleNode();
  ExpectBadInputHandled(sample);
  // The same checks run for a node with and without a pod spec.
  sample.spec->pod_spec.reset();
  ExpectBadInputHandled(sample);
}

TEST(Node, TextForm) {
  // An embedded base prints its bare values, so the empty reason leaves only the space after "ok".
  EXPECT_EQ(textform::String(SampleNodeStatus()),
            "&NodeStatus{CommonStatus:{ok },PodPhase:Running,Ready:true,Minion:host-a,"
            "EndpointAddress:{10.1.0.4 web-1-main-0.example.},"
            "Ports:[]*ProtoPort{&ProtoPort{Name:http,Protocol:TCP,Port:8080,},},}");
}

TEST(Node, DeepCopy) {
  ExpectDeepCopy(SampleNode());
  NodeList list;
  list.items = {SampleNode(), Node{}};
  ExpectDeepCopy(list);
}

}  // namespace
}  // namespace tessaly::service::v1
