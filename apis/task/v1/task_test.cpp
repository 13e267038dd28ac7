/*
 * Pins the exact JSON and diagnostic text that the task records produce, and checks reading back,
 * the procedure name list and Reset. Json() and Meta() supply the strings and sample metadata that
 * the tests compare. Expected strings are largely written out whole, so a change in field order,
 * key spelling or the choice between a left-out key, null and an empty value shows up as a
 * mismatch.
 */
#include "apis/task/v1/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly::task::v1 {
namespace {

// A failed marshal comes back as an error string instead of a dereference of an empty result, so
// the comparison fails and prints the message.
template <class T>
std::string Json(const T& v) {
  auto out = record::json::Marshal(v);
  return out ? *out : "<error: " + out.error().Message() + ">";
}

Metadata Meta(std::string name) {
  return Metadata{.name = std::move(name), .namespace_ = "ns", .uid = "u-1"};
}

TEST(TaskJson, SharedRecords) {
  Node bare;
  // Assigns through the Metadata base, which fills the inherited fields and leaves the endpoint
  // absent.
  static_cast<Metadata&>(bare) = Meta("n");
  Node ip_only = bare;
  // The endpoint's keys land beside the node's own rather than in a nested object, and the empty
  // fqdn is left out.
  ip_only.endpoint.emplace(Endpoint{.ip = "10.0.0.1"});
  Node both = bare;
  // Given as b then a, but expected in key order: {"a":"1","b":"2"}.
  both.labels = {{"b", "2"}, {"a", "1"}};
  both.endpoint.emplace(Endpoint{.fqdn = "n.example", .ip = "10.0.0.2"});
  ServiceDefinition no_version;
  no_version.name = "d";
  ServiceDefinition with_version = no_version;
  with_version.version = "1.2";
  Service service;
  static_cast<Metadata&>(service) = Meta("s");
  service.labels = {};  // empty maps are left out
  service.endpoints["web"].emplace(
      Endpoints{.targets = {Endpoint{.fqdn = "a<b>&"}, Opt<Endpoint>()}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Json(bare), R"({"name":"n","namespace":"ns","uid":"u-1"})"},
      {Json(ip_only), R"({"name":"n","namespace":"ns","uid":"u-1","ip":"10.0.0.1"})"},
      {Json(both), R"({"name":"n","namespace":"ns","uid":"u-1","labels":{"a":"1","b":"2"},)"
                   R"("fqdn":"n.example","ip":"10.0.0.2"})"},
      {Json(no_version), R"({"name":"d"})"},
      {Json(with_version), R"({"name":"d","Version":"1.2"})"},
      {Json(service), R"({"name":"s","namespace":"ns","uid":"u-1","endpoints":{"web":{"targets":)"
                      R"([{"fqdn":"a\u003cb\u003e\u0026"},null]}}})"},
      {Json(Metadata{.labels = {}, .annotations = {}}), "{}"},
      {Json(VersionResponse{.handler_name = "h", .handler_procedure_type = "t"}),
       R"({"handler_name":"h","handler_procedure_type":"t"})"},
      {Json(GetServiceHealthRequest{}), R"({"service":{}})"},
      {Json(GetServiceHealthRequest{{.cached = true}, {}}), R"({"cached":true,"service":{}})"},
      {Json(RebootNodeRequest{}), R"({"service":{},"cluster":{},"node":{}})"},
      {Json(InitServiceResponse{.data = {{"k", "v\u2028"}}}), R"({"data":{"k":"v\u2028"}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TaskJson, LifecycleRequests) {
  SetupNodeRequest node_request;
  node_request.definition.name = "d";
  node_request.definition.annotations = {{"x", "y"}};
  node_request.service.name = "s";
  node_request.cluster.name = "c";
  node_request.node.name = "n";
  EXPECT_EQ(Json(node_request),
            R"({"definition":{"name":"d","annotations":{"x":"y"}},)"
            R"("service":{"name":"s"},"cluster":{"name":"c"},"node":{"name":"n"}})");
  EXPECT_EQ(Json(InitNodeRequest{}), R"({"definition":{},"service":{},"cluster":{},"node":{}})");
  EXPECT_EQ(Json(RemovedServiceRequest{}), R"({"definition":{},"service":{}})");

  EvictServiceRequest lists;
  lists.clusters.emplace_back().name = "c1";
  lists.nodes.emplace_back().endpoint.emplace(Endpoint{.fqdn = "f"});
  EXPECT_EQ(Json(lists), R"({"definition":{},"service":{},"clusters":[{"name":"c1"}],)"
                         R"("nodes":[{"fqdn":"f"}]})");
  // Absent lists are null.
  EXPECT_EQ(Json(SetupServiceRequest{}),
            R"({"definition":{},"service":{},"clusters":null,"nodes":null})");
}

// Empty lists are written as [] and only absent ones as null.
TEST(TaskJson, EmptyListsAreArraysNotNull) {
  SetupServiceRequest request;
  // Without this call an empty list counts as absent and would be written as null.
  request.clusters.MarkPresent();
  request.nodes.MarkPresent();
  EXPECT_EQ(Json(request), R"({"definition":{},"service":{},"clusters":[],"nodes":[]})");
}

TEST(TaskJson, ReadsBack) {
  SetupServiceRequest request;
  request.definition.version = "3";
  request.service.endpoints["e"].emplace(Endpoints{.targets = {Endpoint{.ip = "1.2.3.4"}}});
  Node& node = request.nodes.emplace_back();
  node.name = "n";
  node.endpoint.emplace(Endpoint{.ip = "10.1.1.1"});
  // The node reference above is not used past this point, because adding an element may move the
  // earlier ones.
  request.nodes.emplace_back().name = "bare";
  const std::string text = Json(request);
  SetupServiceRequest back;
  // A true result means an error. ASSERT stops the test there, so back.nodes[1] is not indexed
  // after a failed read.
  ASSERT_FALSE(record::json::Unmarshal(text, back));
  EXPECT_EQ(back, request);
  EXPECT_FALSE(back.nodes[1].endpoint.has_value());  // no endpoint keys: none made up
  EXPECT_EQ(Json(back), text);
}

TEST(TaskText, Forms) {
  Metadata meta = Meta("m");
  meta.labels = {{"z", "1"}, {"a", "2"}};
  meta.annotations = {{"k", "v"}};
  EXPECT_EQ(textform::String(meta),
            "&Metadata{Name:m,Namespace:ns,Uid:u-1,Labels:map[string]string{a: 2,z: 1,},"
            "Annotations:map[string]string{k: v,},}");
  EXPECT_EQ(textform::String(CachedOperation{.cached = true}), "&CachedOperation{Cached:true,}");
  // The cast is needed because a bare nullptr gives the template no record type to deduce.
  EXPECT_EQ(textform::String(static_cast<const CachedOperation*>(nullptr)), "nil");
  EXPECT_EQ(textform::String(VersionRequest{}), "&VersionRequest{}");

  Node node;
  node.name = "n";
  // Unlike JSON, the text form prints empty fields too, and the embedded Metadata is labelled with
  // its type name and has no &.
  EXPECT_EQ(textform::String(node),
            "&Node{Metadata:Metadata{Name:n,Namespace:,Uid:,Labels:map[string]string{},"
            "Annotations:map[string]string{},},Endpoint:nil,}");
  node.endpoint.emplace(Endpoint{.ip = "1"});
  EXPECT_NE(textform::String(node).find(",Endpoint:&Endpoint{Fqdn:,Ip:1,},}"), std::string::npos);

  Cluster cluster;
  cluster.endpoints["e"].emplace(Endpoints{.targets = {Endpoint{.fqdn = "f"}, Opt<Endpoint>()}});
  // Indexing alone adds the key with an absent value, which prints as nil. It sorts ahead of e
  // although it was added later.
  cluster.endpoints["d"];
  const std::string cluster_text = textform::String(cluster);
  EXPECT_NE(cluster_text.find("Endpoints:map[string]*Endpoints{d: nil,e: &Endpoints{Targets:"
                              "[]*Endpoint{&Endpoint{Fqdn:f,Ip:,},nil,},},},}"),
            std::string::npos)
      << cluster_text;

  SetupServiceRequest request;
  request.clusters.emplace_back();
  request.nodes.emplace_back();
  const std::string request_text = textform::String(request);
  // The 50 characters are 21 for &SetupServiceRequest{, 11 for Definition: and 18 for
  // ServiceDefinition{.
  EXPECT_EQ(request_text.substr(0, 50), "&SetupServiceRequest{Definition:ServiceDefinition{");
  EXPECT_NE(request_text.find(",Version:,},Service:Service{Metadata:Metadata{"), std::string::npos);
  EXPECT_NE(request_text.find(",Clusters:[]Cluster{Cluster{Metadata:"), std::string::npos);
  EXPECT_NE(request_text.find(",Nodes:[]Node{Node{Metadata:"), std::string::npos);
  const std::string health = textform::String(GetServiceHealthRequest{});
  EXPECT_EQ(health.substr(0, health.find(",Service:")),
            "&GetServiceHealthRequest{CachedOperation:CachedOperation{Cached:false,}");
}

TEST(TaskProcedures, NamesInDeclarationOrder) {
  const std::vector<std::string_view> names(ProcedureNames.begin(), ProcedureNames.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "version", "init_service", "setup_service", "evict_service",
                       "removed_service", "init_node", "setup_node", "evict_node", "removed_node",
                       "get_service_health", "get_cluster_health", "get_node_health",
                       "reboot_service", "reboot_cluster", "reboot_node"}));
}

TEST(TaskReset, EmptiesEveryField) {
  SetupNodeRequest request;
  // Present but empty, so Reset has to remove the endpoint itself and not just clear its fields.
  request.node.endpoint.emplace();
  request.definition.labels = {{"a", "b"}};
  Reset(request);
  EXPECT_EQ(request, SetupNodeRequest{});
  EXPECT_FALSE(request.node.endpoint.has_value());
}

}  // namespace
}  // namespace tessaly::task::v1
