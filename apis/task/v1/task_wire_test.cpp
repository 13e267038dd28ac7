// The task protocol's messages against libprotobuf over the compiled descriptor, and their names in
// the protobuf registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apis/service/v1/peer_test_util_impl.h"
#include "apis/task/v1/task.h"

namespace tessaly::task::v1 {
namespace {

namespace pb = google::protobuf;

// Mixes filled, partly filled and empty parts, so the cross checks built from it meet both set and
// unset fields at several depths.
NodeEventRequest SampleNodeEvent() {
  NodeEventRequest r;
  r.definition.name = "d";
  r.definition.labels = {{"l", "1"}, {"a", "2"}};
  r.definition.annotations = {{"an", "x"}};
  r.definition.version = "1.0";
  r.service.name = "s";
  r.service.uid = "u-s";
  r.service.endpoints["web"].emplace(
      Endpoints{.targets = {Endpoint{.fqdn = "w.example", .ip = "10.0.0.1"}, Endpoint{.ip = "1"}}});
  r.cluster.namespace_ = "ns";
  // Present but with no targets, so the map entry carries an empty Endpoints rather than an absent
  // one.
  r.cluster.endpoints["db"].emplace();
  r.node.name = "n";
  r.node.endpoint.emplace(Endpoint{.ip = "10.0.0.9"});
  return r;
}

TEST(TaskWire, CrossCheckWithLibprotobuf) {
  service::v1::testing::Peer peer(kProtoPackage);
  ASSERT_TRUE(peer.ok());
  using service::v1::testing::CrossCheck;
  const NodeEventRequest node_event = SampleNodeEvent();
  CrossCheck(peer, SetupNodeRequest{node_event}, true);
  CrossCheck(peer, RemovedNodeRequest{}, true);
  SetupServiceRequest setup;
  setup.definition = node_event.definition;
  setup.service = node_event.service;
  // The trailing default Cluster has no fields to write, yet as a list element it must still
  // appear on the wire, in protobuf as a tag and a zero length.
  setup.clusters = {node_event.cluster, Cluster{}};
  setup.nodes = {node_event.node, Node{}};
  CrossCheck(peer, setup, true);
  CrossCheck(peer, EvictServiceRequest{}, true);
  CrossCheck(peer, InitServiceRequest{{node_event.definition, node_event.service}}, true);
  // The second entry has an empty key and an empty value; it is still an entry and must not vanish
  // as a default field would.
  CrossCheck(peer, InitServiceResponse{.data = {{"a", "b"}, {"", ""}}}, true);
  CrossCheck(peer,
             VersionResponse{.version = "1",
                             .handler_name = "h",
                             .handler_version = "2",
                             .handler_procedure_type = "t"},
             true);
  CrossCheck(peer, VersionRequest{}, true);
  CrossCheck(peer,
             GetNodeHealthRequest{
                 {.cached = true}, node_event.service, node_event.cluster, node_event.node},
             true);
  CrossCheck(peer, GetClusterHealthRequest{}, true);
  CrossCheck(peer,
             RebootNodeRequest{.service = Metadata{.name = "s"}, .node = Metadata{.uid = "u"}},
             true);
}

// Every message of the file, in file order, and the service with its 15 unary operations.
TEST(TaskWire, Descriptor) {
  service::v1::testing::Peer peer(kProtoPackage);
  ASSERT_TRUE(peer.ok());
  const pb::FileDescriptor* fd = peer.pool().FindFileByName(std::string(kProtoFile));
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->package(), kProtoPackage);
  EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> names;
  for (int i = 0; i < fd->message_type_count(); ++i) names.push_back(fd->message_type(i)->name());
  std::vector<std::string> want;
// Stringises each name the message list macro passes on, so want follows the order of that list
// and not of the descriptor.
#define TESSALY_NAME(T) want.emplace_back(#T);
  TESSALY_TASK_MESSAGES(TESSALY_NAME)
#undef TESSALY_NAME
  EXPECT_EQ(names, want);
  ASSERT_EQ(want.size(), 38U);

  ASSERT_EQ(fd->service_count(), 1);
  const pb::ServiceDescriptor* service = fd->service(0);
  EXPECT_EQ(service->name(), "EventTask");
  // Checked with ASSERT because the loop uses the method position to index ProcedureNames.
  ASSERT_EQ(service->method_count(), 15);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    EXPECT_EQ(m->input_type()->name(), m->name() + "Request");
    EXPECT_EQ(m->output_type()->name(), m->name() + "Response");
    // The procedure name is the operation's name in lower case with underscores between words.
    std::string snake;
    // A capital gets an underscore before it unless it is the first letter, then becomes lower
    // case: InitService gives init_service.
    for (char c : m->name()) {
      if (c >= 'A' && c <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    EXPECT_EQ(snake, ProcedureNames[static_cast<std::size_t>(i)]);
  }
  // The JSON keys of the records are theirs; the descriptor's JSON names are protobuf's own.
  const pb::Descriptor* version = fd->FindMessageTypeByName("VersionResponse");
  // Protobuf derives handlerName for field 2, while the record's own JSON keeps handler_name.
  EXPECT_EQ(version->FindFieldByNumber(2)->json_name(), "handlerName");
  // Here the capital is in the proto field name itself, and the record's JSON key matches it.
  EXPECT_EQ(fd->FindMessageTypeByName("ServiceDefinition")->FindFieldByNumber(2)->name(),
            "Version");
}

TEST(TaskWire, Registry) {
  const proto::Registry& registry = proto::GlobalRegistry();
  EXPECT_FALSE(ProtoRegistration());
  std::vector<std::string> names;
  for (const proto::MessageInfo& m : registry.Messages()) {
    // Cuts off the package and the dot after it, which leaves for example Endpoint or
    // Metadata.LabelsEntry.
    if (m.file == kProtoFile) names.push_back(m.name.substr(kProtoPackage.size() + 1));
  }
  // 38 top-level messages plus five map entry types: one each for InitServiceResponse, Service and
  // Cluster, and two for Metadata.
  ASSERT_EQ(names.size(), 43U);
  // A name that is not found gives names.size(), so a missing map entry fails the comparison
  // instead of matching the position after its parent.
  const auto at = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_EQ(names.front(), "VersionRequest");
  EXPECT_EQ(at("InitServiceResponse.DataEntry"), at("InitServiceResponse") + 1);
  EXPECT_EQ(at("Metadata.AnnotationsEntry"), at("Metadata") + 1);
  EXPECT_EQ(at("Metadata.LabelsEntry"), at("Metadata") + 2);
  EXPECT_EQ(at("Service.EndpointsEntry"), at("Service") + 1);
  EXPECT_EQ(at("Cluster.EndpointsEntry"), at("Cluster") + 1);
  EXPECT_EQ(names.back(), "CachedOperation");

  const proto::MessageInfo* endpoint = registry.FindMessage("vorn.qel.task.service.v1.Endpoint");
  ASSERT_NE(endpoint, nullptr);
  // The index counts top-level messages from zero and skips map entries, so CachedOperation has
  // index 37 although it is at position 42 of names.
  EXPECT_EQ(endpoint->index, 36);
  const proto::FileInfo* file = registry.FindFile(kProtoFile);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->name.ends_with("protos/service/v1/api.proto"));
  ASSERT_GT(file->descriptor.size(), 2U);
  EXPECT_EQ(file->descriptor[0], 0x1f);  // gzip
  EXPECT_EQ(Descriptor<VersionRequest>()->index, std::vector<int>{0});
  EXPECT_EQ(Descriptor<SetupNodeRequest>()->index, std::vector<int>{12});
  EXPECT_EQ(Descriptor<CachedOperation>()->index, std::vector<int>{37});
  // Compares addresses, not contents: the descriptor must refer to the registry's bytes rather
  // than to a copy.
  EXPECT_EQ(Descriptor<Endpoint>()->file_descriptor.data(), file->descriptor.data());
}

}  // namespace
}  // namespace tessaly::task::v1
