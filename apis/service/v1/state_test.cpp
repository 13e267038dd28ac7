/*
 * Pins down how a snapshot looks from outside: its JSON keys and which values leave them out, its
 * protobuf bytes, its text form and the independence of its copies. The tests compare key lists,
 * documents and byte strings, so a renamed key or a changed field number shows up as a failure.
 * Each test builds its own records and edits them in place, so the order of steps matters within a
 * test, not between tests.
 */
#include "apis/service/v1/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

// The key tree of a snapshot as "state.yaml" writes it: every mapping's keys in sorted order, each
// followed by the keys of the first entry below it (cluster, node, endpoint and dependency
// entries).
void KeyTree(const nlohmann::json& object, int level, std::vector<std::string>& out) {
  for (const auto& [key, value] : object.items()) {  // nlohmann::json keeps keys sorted
    out.push_back(std::to_string(level) + " " + key);
    if (key == "clusters" || key == "nodes" || key == "endpoints") {
      // The first entry stands for the whole list, and at(0) throws on an empty one. Keys such as
      // ports and backends are recorded but not entered.
      KeyTree(value.at(0), level + 1, out);
    } else if (key == "dependencies") {
      // The keys of this mapping are dependency names, not format keys, so the walk steps over the
      // name to the first value. The mapping must not be empty.
      KeyTree(value.begin().value(), level + 1, out);
    }
  }
}

std::vector<std::string> KeyTreeOf(const InstanceState& root) {
  std::vector<std::string> out;
  KeyTree(nlohmann::json::parse(Json(root)), 0, out);
  return out;
}

// A snapshot with every value of every entry set.
InstanceState FullSnapshot() {
  InstanceState root = *SampleState().instance;
  root.reason = "r";
  root.dependencies.erase("cache");  // a null entry has no keys
  ClusterState& c = *root.clusters[0];
  c.reason = "r";
  c.nodes[0]->reason = "r";
  c.endpoints[0]->reason = "r";
  return root;
}

TEST(State, SnapshotKeyTree) {
  // The walk is depth first: "0 clusters" is followed by the cluster's level 1 keys, and "1
  // endpoints" by the endpoint's level 2 keys before "1 name" resumes the cluster.
  EXPECT_EQ(KeyTreeOf(FullSnapshot()),
            (std::vector<std::string>{
                "0 actual",   "0 clusters", "1 actual", "1 endpoints",    "2 actual", "2 addresses",
                "2 backends", "2 name",     "2 phase",  "2 ports",        "2 reason", "2 uid",
                "1 name",     "1 nodes",    "2 actual", "2 fqdn",         "2 ip",     "2 minion",
                "2 phase",    "2 podPhase", "2 ports",  "2 ready",        "2 reason", "2 uid",
                "1 phase",    "1 reason",   "1 uid",    "0 dependencies", "1 actual", "1 namespace",
                "1 phase",    "1 reason",   "1 uid",    "0 phase",        "0 reason", "0 uid"}));
}

TEST(State, SnapshotPresenceRules) {
  InstanceState root = FullSnapshot();
  const nlohmann::json full = nlohmann::json::parse(Json(root));
  const nlohmann::json& node = full["clusters"][0]["nodes"][0];
  const nlohmann::json& endpoint = full["clusters"][0]["endpoints"][0];
  EXPECT_EQ(node["ports"],
            nlohmann::json::parse(R"([{"name":"http","port":8080,"protocol":"TCP"}])"));
  // JSON equality treats 8080 and 8080.0 as equal, so the integer form needs its own check.
  EXPECT_TRUE(node["ports"][0]["port"].is_number_integer());
  EXPECT_EQ(endpoint["backends"],
            nlohmann::json::parse(
                R"([{"node":"web-1-main-0","ready":true},{"node":"web-1-main-1","ready":false}])"));
  EXPECT_EQ(endpoint["addresses"],
            nlohmann::json::parse(R"([{"fqdn":"web-1-http.example.","ip":"10.0.0.9"}])"));

  // Empty values leave their keys out; a backend's readiness is the one false value written.
  NodeState& n = *root.clusters[0]->nodes[0];
  n.ready = false;
  n.reason.clear();
  n.ports[0]->port = 0;
  root.clusters[0]->endpoints[0]->backends = {EndpointBackend{}};
  root.dependencies.clear();
  root.reason.clear();
  const nlohmann::json doc = nlohmann::json::parse(Json(root));
  // Absence is asked with contains because operator[] on a mutable document would insert the
  // missing key as null.
  EXPECT_FALSE(doc["clusters"][0]["nodes"][0].contains("ready"));
  EXPECT_FALSE(doc["clusters"][0]["nodes"][0].contains("reason"));
  EXPECT_EQ(doc["clusters"][0]["nodes"][0]["ports"],
            nlohmann::json::parse(R"([{"name":"http","protocol":"TCP"}])"));
  EXPECT_EQ(doc["clusters"][0]["endpoints"][0]["backends"],
            nlohmann::json::parse(R"([{"ready":false}])"));
  EXPECT_FALSE(doc.contains("dependencies"));
  EXPECT_FALSE(doc.contains("reason"));
  root.clusters.clear();
  EXPECT_EQ(Json(root), R"({"actual":"web-1","uid":"u-i","phase":"ok"})");
  EXPECT_EQ(Json(InstanceState{}), "{}");

  // No key of the State itself and no name of the embedded parts occurs in the snapshot.
  const std::string text = Json(FullSnapshot());
  for (std::string_view key : {"\"meta\"", "\"state\"", "\"metadata\"", "\"status\"", "Vo\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST(State, KindJsonAndCommonStatus) {
  State s;
  s.kind = "State";
  s.api_version = "service.qel.vorn/v1";
  EXPECT_EQ(
      Json(s),
      R"({"kind":"State","apiVersion":"service.qel.vorn/v1","metadata":{"creationTimestamp":null}})");
  CommonStatus* common = s.CommonStatus();
  // A second call must find the status the first one made, not replace it. From then on the
  // present but empty status is written as {}.
  EXPECT_EQ(common, s.CommonStatus());
  EXPECT_EQ(
      Json(s),
      R"({"kind":"State","apiVersion":"service.qel.vorn/v1","metadata":{"creationTimestamp":null},"status":{}})");
  State back;
  ASSERT_FALSE(back.UnmarshalJson(Json(SampleState())));
  EXPECT_EQ(*back.instance, *SampleState().instance);
  EXPECT_FALSE(back.instance->dependencies.at("cache").has_value());
}

TEST(State, ByteForms) {
  // 0a 00 is field 1 with length 0, and 12 02 0a 00 is field 2 holding an empty field 1: embedded
  // parts are written even when empty, unlike the empty strings of StateMeta below.
  EXPECT_EQ(Wire(InstanceState{}), "0a 00 12 02 0a 00");
  EXPECT_EQ(Wire(NodeState{}), "0a 00 12 04 0a 00 2a 00");
  EXPECT_EQ(Wire(StateMeta{}), "");
  EXPECT_EQ(Wire(StateStatus{}), "0a 00");
  InstanceState root;
  // Indexing creates a null entry under the empty name: 22 is the tag of field 4, 02 its length,
  // 0a 00 the empty key, and no field 2 follows for the null value.
  root.dependencies[""];
  EXPECT_EQ(Wire(root), "0a 00 12 02 0a 00 22 02 0a 00");
  EXPECT_EQ(TopLevelFields(*proto::Marshal(State{})), (std::vector<int>{1, 2}));

  // Map entries without a key (read as the empty name), without a value (read as null), and with
  // the key "a" twice, where the later value "ns" stands.
  const std::vector<std::pair<std::string, std::map<std::string, Opt<DependencyState>>>> cases = {
      {"22 06 12 04 1a 02 6e 73", {{"", DependencyState{.namespace_ = "ns"}}}},
      {"22 03 0a 01 61", {{"a", {}}}},
      {"22 07 0a 01 61 12 02 1a 00 22 09 0a 01 61 12 04 1a 02 6e 73",
       {{"a", DependencyState{.namespace_ = "ns"}}}},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(FromWire<InstanceState>(Bin(bytes)).dependencies, want) << bytes;
  }
  // A tag is the field number times 8 plus the wire type: hex 18 is field 3 with type 0, 02 is
  // field 0 with type 2, 2c is field 5 with type 4.
  EXPECT_EQ(WireError<State>(Bin("18 00")), "proto: wrong wireType = 0 for field Instance");
  EXPECT_EQ(WireError<State>(Bin("02")), "proto: State: illegal tag 0 (wire type 2)");
  EXPECT_EQ(WireError<NodeState>(Bin("10 00")), "proto: wrong wireType = 0 for field NodeStatus");
  EXPECT_EQ(WireError<StateMeta>(Bin("10 00")), "proto: wrong wireType = 0 for field UID");
  EXPECT_EQ(WireError<ClusterState>(Bin("2c")),
            "proto: ClusterState: wiretype end group for non-group");
  ExpectBadInputHandled(SampleState());
}

TEST(State, TextForm) {
  InstanceState root;
  root.actual = "i";
  root.dependencies["b"];
  root.dependencies["a"] = DependencyState{.namespace_ = "n"};
  EXPECT_EQ(
      textform::String(root),
      "&InstanceState{StateMeta:StateMeta{Actual:i,UID:,},InstanceStatus:{{ }},"
      "Clusters:[]*ClusterState{},Dependencies:map[string]*DependencyState{a: "
      "&DependencyState{StateMeta:StateMeta{Actual:,UID:,},InstanceStatus:{{ }},Namespace:n,},"
      "b: nil,},}");
}

TEST(State, DeepCopy) {
  ExpectDeepCopy(SampleState());
  StateList list;
  list.items = {SampleState()};
  ExpectDeepCopy(list);
  State source = SampleState();
  State copy = source;
  copy.instance->clusters[0]->nodes[0]->ports[0]->port = 1;
  copy.instance->dependencies.at("db")->phase = StatusPhaseOk;
  // The edits went through nested entries of the copy; were an entry shared, source would now
  // differ from the sample.
  EXPECT_EQ(Json(source), Json(SampleState()));
}

}  // namespace
}  // namespace tessaly::service::v1
