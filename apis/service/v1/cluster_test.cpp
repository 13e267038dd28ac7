/*
 * Checks the cluster records in their JSON, protobuf and text forms, and that copies share
 * nothing. Expected bytes are spelled out in hex, so a changed field number or a changed rule for
 * empty values shows as a different byte. Malformed input is checked by the exact error text,
 * which names the record and the field.
 */
#include "apis/service/v1/cluster.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

TEST(Cluster, EmptyPartsAndCommonStatus) {
  Cluster c;
  EXPECT_EQ(Json(c), R"({"metadata":{"creationTimestamp":null}})");
  // The embedded type and object metadata are written even when empty, as fields 1 and 2; the
  // unset spec and status, fields 3 and 4, are not written at all.
  EXPECT_EQ(TopLevelFields(*proto::Marshal(c)), (std::vector<int>{1, 2}));
  EXPECT_EQ(Wire(ClusterStatus{}), "0a 00");
  // Each embedded record is a message of its own: the inner 0a 00 is an empty CommonStatus, and
  // the outer 0a 02 wraps those two bytes as the ClusterStatus.
  EXPECT_EQ(Wire(ClusterStatusWithEndpoints{}), "0a 02 0a 00");
  EXPECT_EQ(Json(ClusterStatusWithEndpoints{}), R"({"endpoints":null})");

  CommonStatus* common = c.CommonStatus();
  // The same pointer must come back: a status made by the first call is kept, not replaced.
  EXPECT_EQ(common, c.CommonStatus());
  EXPECT_TRUE(c.status->endpoints.empty());
  common->phase = StatusPhaseWaiting;
  common->reason = "for topology";
  EXPECT_EQ(Json(*c.status), R"({"phase":"waiting","reason":"for topology","endpoints":null})");
  EXPECT_TRUE(
      record::Get(static_cast<const ClusterSpec*>(nullptr), &ClusterSpec::instance).empty());
  EXPECT_FALSE(
      record::Get(static_cast<const ClusterSpec*>(nullptr), &ClusterSpec::pod_spec).has_value());
}

TEST(Cluster, ByteForms) {
  ClusterStatusWithEndpoints web;
  web.endpoints["web"];
  // After the status, 12 07 opens a map entry of seven bytes: five for the key (0a 03 and the
  // letters of web) and 12 00 for the empty group.
  EXPECT_EQ(Wire(web), "0a 02 0a 00 12 07 0a 03 77 65 62 12 00");
  EXPECT_EQ(Json(web), R"({"endpoints":{"web":{}}})");
  // An entry without its group decodes to an empty group, never a missing one; the later of two
  // entries with one key wins.
  const auto back = FromWire<ClusterStatusWithEndpoints>(
      Bin("12 05 0a 03 77 65 62 12 09 0a 01 78 12 04 0a 02 18 50"));
  ASSERT_EQ(back.endpoints.size(), 2U);
  EXPECT_EQ(back.endpoints.at("web"), EndpointsGrouped{});
  ASSERT_EQ(back.endpoints.at("x").ports.size(), 1U);
  // In the bytes above, 18 is field 3 as a varint, and hex 50 is 80.
  EXPECT_EQ(back.endpoints.at("x").ports[0]->port, 80);
  EXPECT_EQ(Wire(ClusterSpec{.name = "a"}), "12 01 61");
  EXPECT_EQ(Wire(ClusterSpec{}), "");
}

TEST(Cluster, DecodingErrors) {
  // The pod template is held as JSON and has no protobuf form: any occurrence is refused.
  EXPECT_EQ(
      WireError<ClusterSpec>(Bin("30 00")),
      "proto: field PodSpec of ClusterSpec has no protobuf form: it is exchanged as JSON only");
  // 08 is field 1 with wire type 0, while an embedded message needs wire type 2.
  EXPECT_EQ(WireError<ClusterStatusWithEndpoints>(Bin("08 00")),
            "proto: wrong wireType = 0 for field ClusterStatus");
  EXPECT_EQ(WireError<ClusterList>(Bin("1a 02 04 00")),
            "proto: Cluster: wiretype end group for non-group");
  ClusterSpec with_pod;
  with_pod.pod_spec = Pod("web:1");
  EXPECT_FALSE(proto::Marshal(with_pod).has_value());
  EXPECT_NE(WireError<ClusterSpec>(Bin("32 00")), "");
  EXPECT_EQ(JsonError<ClusterSpec>(R"({"podspec":[]})"),
            "json: cannot decode array into field ClusterSpec.podspec of type object");
  EXPECT_EQ(JsonError<ClusterStatusWithEndpoints>(R"({"endpoints":{"web":[]}})"),
            "json: cannot decode array into field ClusterStatusWithEndpoints.endpoints of type "
            "EndpointsGrouped");
  Cluster sample = SampleCluster();
  ExpectBadInputHandled(sample);
  // A set pod template makes protobuf encoding fail, so the sample is tried again without one.
  sample.spec->pod_spec.reset();
  ExpectBadInputHandled(sample);
}

TEST(Cluster, TextForm) {
  ClusterSpec spec;
  spec.name = "main";
  EXPECT_NE(textform::String(spec).find(",PodSpec:nil,}"), std::string::npos);
  spec.pod_spec = Pod("web:1");
  EXPECT_NE(textform::String(spec).find(R"(,PodSpec:&v11.PodSpec{)"), std::string::npos)
      << textform::String(spec);
  ClusterStatusWithEndpoints st;
  st.endpoints["b"];
  st.endpoints["a"].ports.emplace_back(ProtoPort{.name = "p", .port = 1});
  // Entry b was added first, yet a is printed first: the text form follows key order.
  EXPECT_EQ(textform::String(st),
            "&ClusterStatusWithEndpoints{ClusterStatus:ClusterStatus{CommonStatus:{ },},"
            "Endpoints:map[string]EndpointsGrouped{a: {[&ProtoPort{Name:p,Protocol:,Port:1,}] []},"
            "b: {[] []},},}");
}

TEST(Cluster, DeepCopy) {
  ExpectDeepCopy(SampleCluster());
  ExpectDeepCopy(ClusterStatusWithEndpoints{});  // no map: still written as null
  Cluster source = SampleCluster();
  Cluster copy = source;
  copy.spec->pod_spec->Mutable()["containers"][0]["image"] = "web:9";
  copy.status->endpoints.at("http").addresses[0]->ip = "10.9.9.9";
  copy.spec->limits->root_fs = Q("1Gi");
  // The changes above reach through Opt, list and map; a part shared with the copy would show up
  // here.
  EXPECT_EQ(Json(source), Json(SampleCluster()));
  ClusterList list;
  list.items.push_back(source);
  ExpectDeepCopy(list);
}

}  // namespace
}  // namespace tessaly::service::v1
