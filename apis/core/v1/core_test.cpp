/*
 * Checks that the core kinds survive JSON reading and writing and that their accessors answer
 * correctly from held JSON. The cases decode literals with UnmarshalJson, query or change the
 * object, and in part write it back through ToJson. A comparison of exact text also fixes the key
 * order, while one of parsed JSON ignores it. No state is shared between cases.
 */
#include "apis/core/v1/core.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::core::v1 {
namespace {

// Uses EXPECT because a fatal ASSERT works only in functions returning void. After a failure the
// caller still compares whatever text was written.
std::string ToJson(const kube::Object& o) {
  std::string out;
  Error err = o.MarshalJson(out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Fixes the exact text of empty objects: object metadata still carries a null creationTimestamp,
// while list metadata is {}.
TEST(CoreKinds, EmptyObjectsWriteThePublishedForm) {
  EXPECT_EQ(ToJson(Service{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"loadBalancer":{}}})");
  EXPECT_EQ(ToJson(Pod{}), R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  EXPECT_EQ(ToJson(ConfigMap{}), R"({"metadata":{"creationTimestamp":null}})");
  std::string list;
  // An Error tests true on failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(PodList{}.MarshalJson(list));
  EXPECT_EQ(list, R"({"metadata":{},"items":null})");
}

// The input holds keys no accessor knows, such as "newField", "targetPort" and "ipMode"; after one
// label is added, all of them must come back.
TEST(CoreKinds, ServiceKeepsEveryFieldThroughReadModifyWrite) {
  const std::string in = R"({"kind":"Service","apiVersion":"v1",
    "metadata":{"name":"web","namespace":"ns","labels":{"a":"b"}},
    "spec":{"clusterIP":"10.0.0.7","selector":{"app":"x"},"newField":{"deep":[1,2.5,"s"]},
            "ports":[{"name":"http","port":80,"targetPort":"web"},{"port":53,"protocol":"UDP"}]},
    "status":{"loadBalancer":{"ingress":[{"ip":"1.2.3.4","ipMode":"VIP"}]},
              "conditions":[{"type":"x","status":"True"}]}})";
  Service s;
  ASSERT_FALSE(s.UnmarshalJson(in));
  EXPECT_EQ(s.name, "web");
  EXPECT_EQ(s.spec.ClusterIP(), "10.0.0.7");
  // The first port gives no protocol and so reads "TCP"; the second has no name and so reads "".
  EXPECT_EQ(s.spec.Ports(), (std::vector<PortInfo>{{"http", "TCP", 80}, {"", "UDP", 53}}));
  EXPECT_EQ(s.status.load_balancer.Ingress(),
            (std::vector<LoadBalancerIngressInfo>{{"1.2.3.4", ""}}));
  EXPECT_EQ(s.GetGroupVersionKind(), (kube::GroupVersionKind{"", "v1", "Service"}));

  s.labels["c"] = "d";
  nlohmann::json expected = nlohmann::json::parse(in);
  expected["metadata"]["labels"]["c"] = "d";
  // The writer adds this key as null although the input has none, so the expected value needs it
  // too.
  expected["metadata"]["creationTimestamp"] = nullptr;
  EXPECT_EQ(nlohmann::json::parse(ToJson(s)), expected);
}

TEST(CoreKinds, PodStatusAndContainerPorts) {
  Pod p;
  ASSERT_FALSE(p.UnmarshalJson(R"({"spec":{"containers":[{"name":"a","ports":[
      {"name":"db","containerPort":5432}]},{"name":"b"},{"name":"c","ports":[
      {"containerPort":53,"protocol":"UDP"}]}]},
      "status":{"phase":"Running","podIP":"10.1.0.4",
      "conditions":[{"type":"Ready","status":"True"},{"type":"Initialized","status":"False"}]}})"));
  // Container b declares no ports and adds nothing, leaving those of a and c in order.
  EXPECT_EQ(p.spec.ContainerPorts(), (std::vector<PortInfo>{{"db", "TCP", 5432}, {"", "UDP", 53}}));
  EXPECT_EQ(p.status.Phase(), "Running");
  EXPECT_EQ(p.status.PodIP(), "10.1.0.4");
  EXPECT_EQ(p.status.Conditions(),
            (std::vector<PodCondition>{{"Ready", "True"}, {"Initialized", "False"}}));
  // Type mismatches in the held JSON are not errors of the accessors.
  ASSERT_FALSE(p.UnmarshalJson(R"({"status":{"phase":3,"conditions":"x"}})"));
  EXPECT_EQ(p.status.Phase(), "");
  EXPECT_TRUE(p.status.Conditions().empty());
  // A spec of the wrong type already fails while decoding, unlike wrong types inside it, which
  // show up just as empty answers.
  EXPECT_EQ(p.UnmarshalJson(R"({"spec":[]})").Message(),
            "json: cannot decode array into field Pod.spec of type object");
}

// What the Node and Endpoint statuses copy: ports with their protocol as written, the node name and
// the readiness of every listed container status.
TEST(CoreKinds, DeclaredPortsNodeNameAndReadiness) {
  Pod p;
  ASSERT_FALSE(p.UnmarshalJson(R"({"spec":{"nodeName":"w1","containers":[{"name":"a","ports":[
      {"name":"db","containerPort":5432},{"containerPort":53,"protocol":"UDP"}]},7]},
      "status":{"containerStatuses":[{"ready":true},{"ready":"yes"},{},3,{"ready":false}]}})"));
  // The bare 7 among the containers is not an object and is skipped.
  EXPECT_EQ(p.spec.DeclaredContainerPorts(),
            (std::vector<PortInfo>{{"db", "", 5432}, {"", "UDP", 53}}));
  EXPECT_EQ(p.spec.ContainerPorts(), (std::vector<PortInfo>{{"db", "TCP", 5432}, {"", "UDP", 53}}));
  EXPECT_EQ(p.spec.NodeName(), "w1");
  // Five entries give five flags. Only the first is the JSON true; "yes", a missing key, a bare 3
  // and false all count as not ready.
  EXPECT_EQ(p.status.ContainersReady(), (std::vector<bool>{true, false, false, false, false}));
  p.spec.SetNodeName("w2");
  EXPECT_EQ(p.spec.NodeName(), "w2");
  Pod empty;
  EXPECT_EQ(empty.spec.NodeName(), "");
  EXPECT_TRUE(empty.status.ContainersReady().empty());
  // Nothing was read into this spec, so the setter has to supply the object itself.
  empty.spec.SetNodeName("w3");
  EXPECT_EQ(empty.spec.Get(), nlohmann::json::parse(R"({"nodeName":"w3"})"));

  ServiceSpec svc(nlohmann::json::parse(
      R"({"ports":[{"name":"web","port":80},{"port":53,"protocol":"UDP"}]})"));
  EXPECT_EQ(svc.DeclaredPorts(), (std::vector<PortInfo>{{"web", "", 80}, {"", "UDP", 53}}));
  EXPECT_EQ(svc.Ports(), (std::vector<PortInfo>{{"web", "TCP", 80}, {"", "UDP", 53}}));
}

// The text members read from a held status or spec before anything is built answer as the built
// value does: the later of a key given twice, escaped keys and values, "" for another JSON type or
// a member further down.
TEST(CoreKinds, TextMembersReadFromTheHeldTextAsFromTheValue) {
  struct Case {
    std::string status;
    std::string ip;
  };
  const Case cases[] = {
      {R"({"podIP":"10.0.0.1","phase":"Running"})", "10.0.0.1"},
      {R"({"podIP":"1","podIP":"2"})", "2"},
      {R"({ "pod\u0049P" : "a\u00e9" })", "a\xc3\xa9"},
      {R"({"podIP":3})", ""},
      {R"({"podIP":null})", ""},
      {R"({"x":{"podIP":"n"},"y":["podIP"]})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    Pod p;
    ASSERT_FALSE(p.UnmarshalJson(R"({"spec":{"nodeName":"w1"},"status":)" + c.status + "}"))
        << c.status;
    // Must run before Mutable(): at this point the answer comes from the held text, and the same
    // check afterwards uses the built value.
    EXPECT_EQ(p.status.PodIP(), c.ip) << c.status;
    EXPECT_EQ(p.spec.NodeName(), "w1");
    p.status.Mutable();  // from the built value
    EXPECT_EQ(p.status.PodIP(), c.ip) << c.status;
  }
  Service svc;
  // The repeated key follows the same rule in a service spec.
  ASSERT_FALSE(svc.UnmarshalJson(R"({"spec":{"clusterIP":"10.96.0.1","clusterIP":"10.96.0.2"}})"));
  EXPECT_EQ(svc.spec.ClusterIP(), "10.96.0.2");
}

TEST(CoreKinds, ConfigMapAndEndpoints) {
  ConfigMap cm;
  ASSERT_FALSE(cm.UnmarshalJson(
      R"({"metadata":{"name":"c"},"data":{"state.yaml":"a: 1\n"},"binaryData":{"b":"AAE="},"immutable":false})"));
  EXPECT_EQ(cm.data.at("state.yaml"), "a: 1\n");
  // The length is given because the bytes start with NUL, at which a plain literal would end.
  EXPECT_EQ(cm.binary_data.at("b").view(), std::string_view("\0\1", 2));
  // "immutable" was last in the input but is written before "data", following the field table.
  EXPECT_EQ(ToJson(cm), R"({"metadata":{"name":"c","creationTimestamp":null},"immutable":false,)"
                        R"("data":{"state.yaml":"a: 1\n"},"binaryData":{"b":"AAE="}})");

  Endpoints ep;
  ASSERT_FALSE(ep.UnmarshalJson(R"({"subsets":[{"addresses":[{"ip":"10.0.0.1",
      "targetRef":{"kind":"Pod","name":"p1","namespace":"ns"}}],"notReadyAddresses":[{"ip":"10.0.0.2",
      "nodeName":"n"}],"ports":[{"port":80,"protocol":"TCP"}]}]})"));
  ASSERT_EQ(ep.subsets.size(), 1u);
  EXPECT_EQ(ep.subsets[0].addresses[0].target_ref->name, "p1");
  // This address has no "targetRef", so the reference stays unset instead of being filled with
  // empty texts.
  EXPECT_FALSE(ep.subsets[0].not_ready_addresses[0].target_ref.has_value());
  EXPECT_EQ(ep.subsets[0].not_ready_addresses[0].node_name, std::optional<std::string>("n"));
  // "namespace" now precedes "name" in the reference, the reverse of the input.
  EXPECT_EQ(ToJson(ep),
            R"({"metadata":{"creationTimestamp":null},"subsets":[{"addresses":[{"ip":"10.0.0.1",)"
            R"("targetRef":{"kind":"Pod","namespace":"ns","name":"p1"}}],"notReadyAddresses":)"
            R"([{"ip":"10.0.0.2","nodeName":"n"}],"ports":[{"port":80,"protocol":"TCP"}]}]})");
}

TEST(CoreKinds, ClonesAndListCopiesAreIndependent) {
  Pod p;
  ASSERT_FALSE(p.UnmarshalJson(R"({"metadata":{"labels":{"a":"1"}},"spec":{"x":{"y":1}}})"));
  std::unique_ptr<kube::Object> c = p.Clone();
  // Clone() returns the base type; the reference cast throws if the clone is not a Pod, which
  // fails the test.
  auto& copy = dynamic_cast<Pod&>(*c);
  // Changes a value two levels down, so JSON shared between the copies would show in p.
  copy.spec.Mutable()["x"]["y"] = 2;
  copy.labels["a"] = "2";
  EXPECT_EQ(p.spec.Get()["x"]["y"], 1);
  EXPECT_EQ(p.labels.at("a"), "1");

  PodList list;
  ASSERT_FALSE(list.UnmarshalJson(
      R"({"metadata":{"resourceVersion":"9"},"items":[{"metadata":{"name":"a"}},{}]})"));
  EXPECT_EQ(list.Len(), 2u);
  EXPECT_EQ(list.At(0).GetObjectMeta().name, "a");
  EXPECT_EQ(list.GetListMeta().resource_version, "9");
  std::unique_ptr<kube::List> list_copy = list.Clone();
  // Both an edit and an append go through the copy; the source must keep the name "a" and its two
  // items while the copy grows to three.
  list_copy->At(0).GetObjectMeta().name = "b";
  list_copy->Append().GetObjectMeta().name = "c";
  EXPECT_EQ(list.At(0).GetObjectMeta().name, "a");
  EXPECT_EQ(list.Len(), 2u);
  EXPECT_EQ(list_copy->Len(), 3u);
}

}  // namespace
}  // namespace tessaly::core::v1
