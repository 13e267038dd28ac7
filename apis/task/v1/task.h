// The task protocol (protobuf package vorn.qel.task.service.v1, protos/service/v1/api.proto): the
// vocabulary in which service and node lifecycle tasks are handed to an outside agent.
//
// The controllers build only the eight lifecycle requests and send them only as JSON, in the
// arguments of the Operations the event companion creates; the other messages exist as types with
// their protobuf registration. The JSON keys are the records' own (`handler_name`, `Version`),
// never the protobuf JSON names. `Service`, `Cluster`, `Node`, `Endpoints` and `Endpoint` are the
// protocol's own records, apart from the service group's resource kinds of the same names.
//
// Every message has the generated operations of the engines: JSON (record::json), protobuf
// (proto::Marshal/Unmarshal), the text form (textform::String; "%v" prints it), the deep
// comparison, and here `Reset` and `Descriptor`. Fields are read and written directly.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/proto/proto.h"
#include "apis/proto/registry.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform.h"
#include "utils/error/error.h"

namespace tessaly::task::v1 {

// Both the registration and each record's kFile read this constant, so the two cannot name
// different files.
inline constexpr std::string_view kProtoFile = "protos/service/v1/api.proto";
// Prefixed to a message's short name for descriptor lookups. It differs from the C++ namespace, so
// a full message name cannot be derived from the latter.
inline constexpr std::string_view kProtoPackage = "vorn.qel.task.service.v1";

using record::Opt;

// ---- shared records -----------------------------------------------------------------------------

struct Metadata {
  std::string name;
  // The underscore avoids the C++ keyword; the JSON key is plain "namespace".
  std::string namespace_;
  std::string uid;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct ServiceDefinition : Metadata {
  std::string version;  // JSON and protobuf name "Version"
  friend bool operator==(const ServiceDefinition&, const ServiceDefinition&) = default;
};

struct Endpoint {
  std::string fqdn;
  std::string ip;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Endpoints {
  // A target may be null, so check an entry before reading its address.
  std::vector<Opt<Endpoint>> targets;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct Service : Metadata {
  // Keyed by endpoint name. A null value and a present Endpoints without targets are different
  // states, and comparison tells them apart.
  std::map<std::string, Opt<Endpoints>> endpoints;
  friend bool operator==(const Service&, const Service&) = default;
};

// Has the same members as Service but is a type of its own, so that it has its own message name
// and descriptor and cannot be passed where a Service is expected.
struct Cluster : Metadata {
  std::map<std::string, Opt<Endpoints>> endpoints;
  friend bool operator==(const Cluster&, const Cluster&) = default;
};

struct Node : Metadata {
  // Unlike a service or cluster, which map names to lists of targets, a node has at most one
  // endpoint; null means none.
  Opt<Endpoint> endpoint;  // its members stand among the node's in JSON
  friend bool operator==(const Node&, const Node&) = default;
};

struct CachedOperation {
  bool cached = false;
  friend bool operator==(const CachedOperation&, const CachedOperation&) = default;
};

// ---- requests and responses ---------------------------------------------------------------------

struct VersionRequest {
  // With no members, the defaulted comparison is true for any two of these.
  friend bool operator==(const VersionRequest&, const VersionRequest&) = default;
};
struct VersionResponse {
  std::string version;
  std::string handler_name;
  std::string handler_version;
  std::string handler_procedure_type;
  friend bool operator==(const VersionResponse&, const VersionResponse&) = default;
};

// definition and service
struct ServiceEventRequest {
  // This base is a C++ convenience and not a message: it has no field table and no place in
  // TESSALY_TASK_MESSAGES. The requests derived from it are the messages, and their tables name
  // its members as their own.
  ServiceDefinition definition;
  Service service;
  friend bool operator==(const ServiceEventRequest&, const ServiceEventRequest&) = default;
};
// definition, service, clusters and nodes
struct ServiceListRequest {
  ServiceDefinition definition;
  Service service;
  record::List<Cluster> clusters;
  // The nodes are one flat list beside the clusters, not nested in them. Nothing but the metadata
  // of the entries can tell which cluster a node belongs to.
  record::List<Node> nodes;
  friend bool operator==(const ServiceListRequest&, const ServiceListRequest&) = default;
};
// definition, service, cluster and node
struct NodeEventRequest {
  ServiceDefinition definition;
  Service service;
  Cluster cluster;
  Node node;
  friend bool operator==(const NodeEventRequest&, const NodeEventRequest&) = default;
};

// Adds no members, so == on two of these resolves to the base's operator and compares everything.
// A member added here would be ignored by that comparison unless the struct declared its own
// operator. The inherited members belong to a base, so they cannot be named in a designated
// initialiser; assign them after construction.
struct InitServiceRequest : ServiceEventRequest {};
struct InitServiceResponse {
  // Of the responses to the eight lifecycle requests, this is the one that carries data.
  std::map<std::string, std::string> data;
  friend bool operator==(const InitServiceResponse&, const InitServiceResponse&) = default;
};
// Setup and evict carry the clusters and nodes as well, while init and removed carry just the
// definition and the service.
struct SetupServiceRequest : ServiceListRequest {};
struct EvictServiceRequest : ServiceListRequest {};
struct RemovedServiceRequest : ServiceEventRequest {};
// The four node requests have one shape and differ in type alone. The type decides the message
// name, so the procedure cannot be told from the content.
struct InitNodeRequest : NodeEventRequest {};
struct SetupNodeRequest : NodeEventRequest {};
struct EvictNodeRequest : NodeEventRequest {};
struct RemovedNodeRequest : NodeEventRequest {};

// Adds a member to its base and therefore declares its own operator, which compares the inherited
// cached flag first and then the service.
struct GetServiceHealthRequest : CachedOperation {
  Service service;
  friend bool operator==(const GetServiceHealthRequest&, const GetServiceHealthRequest&) = default;
};
struct GetClusterHealthRequest : CachedOperation {
  Service service;
  Cluster cluster;
  friend bool operator==(const GetClusterHealthRequest&, const GetClusterHealthRequest&) = default;
};
// Each narrower health request repeats the wider scope: a node is sent together with its cluster
// and its service.
struct GetNodeHealthRequest : CachedOperation {
  Service service;
  Cluster cluster;
  Node node;
  friend bool operator==(const GetNodeHealthRequest&, const GetNodeHealthRequest&) = default;
};
// The reboot requests take plain Metadata where the others take Service, Cluster or Node, so they
// identify their target but have no room for its endpoints.
struct RebootServiceRequest {
  Metadata service;
  friend bool operator==(const RebootServiceRequest&, const RebootServiceRequest&) = default;
};
struct RebootClusterRequest {
  Metadata service;
  Metadata cluster;
  friend bool operator==(const RebootClusterRequest&, const RebootClusterRequest&) = default;
};
struct RebootNodeRequest {
  Metadata service;
  Metadata cluster;
  Metadata node;
  friend bool operator==(const RebootNodeRequest&, const RebootNodeRequest&) = default;
};

// The responses without fields.
#define TESSALY_TASK_EMPTY(Name)                                \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
// The types are identical in content but kept apart, because each procedure has its own response
// name in the protocol and each name needs its own descriptor.
TESSALY_TASK_EMPTY(SetupServiceResponse);
TESSALY_TASK_EMPTY(EvictServiceResponse);
TESSALY_TASK_EMPTY(RemovedServiceResponse);
TESSALY_TASK_EMPTY(InitNodeResponse);
TESSALY_TASK_EMPTY(SetupNodeResponse);
TESSALY_TASK_EMPTY(EvictNodeResponse);
TESSALY_TASK_EMPTY(RemovedNodeResponse);
// Without fields, a health response cannot itself describe the health that was asked for.
TESSALY_TASK_EMPTY(GetServiceHealthResponse);
TESSALY_TASK_EMPTY(GetClusterHealthResponse);
TESSALY_TASK_EMPTY(GetNodeHealthResponse);
TESSALY_TASK_EMPTY(RebootServiceResponse);
TESSALY_TASK_EMPTY(RebootClusterResponse);
TESSALY_TASK_EMPTY(RebootNodeResponse);
#undef TESSALY_TASK_EMPTY

// ---- the service's procedures -------------------------------------------------------------------

// The procedure names of the EventTask operations, in declaration order.
inline constexpr std::string_view ProcedureVersion = "version";
// A procedure's name is the snake case form of its messages' common prefix: "init_service" goes
// with InitServiceRequest and InitServiceResponse. This one and the seven after it, up to
// "removed_node", are the lifecycle procedures.
inline constexpr std::string_view ProcedureInitService = "init_service";
inline constexpr std::string_view ProcedureSetupService = "setup_service";
inline constexpr std::string_view ProcedureEvictService = "evict_service";
inline constexpr std::string_view ProcedureRemovedService = "removed_service";
inline constexpr std::string_view ProcedureInitNode = "init_node";
inline constexpr std::string_view ProcedureSetupNode = "setup_node";
inline constexpr std::string_view ProcedureEvictNode = "evict_node";
inline constexpr std::string_view ProcedureRemovedNode = "removed_node";
inline constexpr std::string_view ProcedureGetServiceHealth = "get_service_health";
inline constexpr std::string_view ProcedureGetClusterHealth = "get_cluster_health";
inline constexpr std::string_view ProcedureGetNodeHealth = "get_node_health";
inline constexpr std::string_view ProcedureRebootService = "reboot_service";
inline constexpr std::string_view ProcedureRebootCluster = "reboot_cluster";
inline constexpr std::string_view ProcedureRebootNode = "reboot_node";

// The size is written out, so a new name needs the 15 raised as well. Too many names fail to
// compile, but a size larger than the list compiles and leaves empty names at the end.
inline constexpr std::array<std::string_view, 15> ProcedureNames = {
    ProcedureVersion,          ProcedureInitService,      ProcedureSetupService,
    ProcedureEvictService,     ProcedureRemovedService,   ProcedureInitNode,
    ProcedureSetupNode,        ProcedureEvictNode,        ProcedureRemovedNode,
    ProcedureGetServiceHealth, ProcedureGetClusterHealth, ProcedureGetNodeHealth,
    ProcedureRebootService,    ProcedureRebootCluster,    ProcedureRebootNode,
};

// ---- generated operations -----------------------------------------------------------------------

// Sets every field to its empty value.
template <class T>
void Reset(T& message) {
  // Optional members become null rather than present and empty, and lists and maps lose their
  // entries.
  message = T{};
}

// Registers the 38 messages (each map field's entry right after its message) and then the
// compressed file descriptor with `registry`. Done for the process's registry while the program
// starts.
Error RegisterProtoFile(proto::Registry& registry);

// What the registration with the process's registry at start gave; the process stops on an error.
Error ProtoRegistration();

// The file's compressed descriptor and the message's index there (VersionRequest 0 ...
// CachedOperation 37).
Result<proto::DescriptorRef> DescriptorOf(std::string_view message);
// T must be a message of this protocol. DescriptorOf puts this package's name in front of the
// short name, so a record of another package would be looked up under a name that is not its own.
template <record::Record T>
Result<proto::DescriptorRef> Descriptor() {
  return DescriptorOf(record::Reflect<T>::kName);
}

}  // namespace tessaly::task::v1

namespace tessaly::record {

// The alias T lets the field lists below write &T::member without repeating the type. #Type makes
// the message name from the C++ name, so renaming a struct also changes its descriptor lookup. The
// list must be variadic: the preprocessor splits arguments at commas inside braces, and
// __VA_ARGS__ joins them again. Without fields it yields an empty tuple.
#define TESSALY_TASK_RECORD(Type, ...)                              \
  template <>                                                       \
  struct Reflect<task::v1::Type> {                                  \
    using T = task::v1::Type;                                       \
    static constexpr std::string_view kName = #Type;                \
    static constexpr std::string_view kFile = task::v1::kProtoFile; \
    static constexpr auto kFields = std::tuple{__VA_ARGS__};        \
  }

// Each field gives its name for the text form and decode errors, its JSON key and its protobuf
// number, in that order. The number is part of the byte format: changing or reusing one makes
// messages unreadable to a peer with the old table.
TESSALY_TASK_RECORD(Metadata, Field{&T::name, {"Name", "name", 1}},
                    Field{&T::namespace_, {"Namespace", "namespace", 2}},
                    Field{&T::uid, {"Uid", "uid", 3}}, Field{&T::labels, {"Labels", "labels", 4}},
                    Field{&T::annotations, {"Annotations", "annotations", 5}});
// The embedded part is flattened in JSON but nested in protobuf. A definition named "db" with
// version "2" is {"name":"db","Version":"2"} in JSON, and 0a 04 0a 02 64 62 12 01 32 in bytes:
// field 1 holds the four bytes of the metadata, field 2 the version.
TESSALY_TASK_RECORD(ServiceDefinition, Embed<task::v1::Metadata>{{.name = "Metadata", .number = 1}},
                    Field{&T::version, {"Version", "Version", 2}});
TESSALY_TASK_RECORD(Service, Embed<task::v1::Metadata>{{.name = "Metadata", .number = 1}},
                    Field{&T::endpoints, {"Endpoints", "endpoints", 2}});
// The table equals that of Service, so equal content gives equal bytes; a reader has to know from
// the context which of the two it decodes.
TESSALY_TASK_RECORD(Cluster, Embed<task::v1::Metadata>{{.name = "Metadata", .number = 1}},
                    Field{&T::endpoints, {"Endpoints", "endpoints", 2}});
TESSALY_TASK_RECORD(Node, Embed<task::v1::Metadata>{{.name = "Metadata", .number = 1}},
                    Field{&T::endpoint, {.name = "Endpoint", .number = 2, .flatten = true}});
TESSALY_TASK_RECORD(Endpoints, Field{&T::targets, {"Targets", "targets", 1}});
TESSALY_TASK_RECORD(Endpoint, Field{&T::fqdn, {"Fqdn", "fqdn", 1}}, Field{&T::ip, {"Ip", "ip", 2}});
TESSALY_TASK_RECORD(CachedOperation, Field{&T::cached, {"Cached", "cached", 1}});

// An entry without fields is still required, since Descriptor and the engines take the message
// name from it.
TESSALY_TASK_RECORD(VersionRequest);
// The key is lower-case "version" here but "Version" in ServiceDefinition; the two must not be
// unified, since JSON readers depend on the spelling.
TESSALY_TASK_RECORD(VersionResponse, Field{&T::version, {"Version", "version", 1}},
                    Field{&T::handler_name, {"HandlerName", "handler_name", 2}},
                    Field{&T::handler_version, {"HandlerVersion", "handler_version", 3}},
                    Field{&T::handler_procedure_type,
                          {"HandlerProcedureType", "handler_procedure_type", 4}});
TESSALY_TASK_RECORD(InitServiceResponse, Field{&T::data, {"Data", "data", 1}});

// The request members are always written.
#define TESSALY_TASK_SERVICE_EVENT(Type)                                                           \
  TESSALY_TASK_RECORD(                                                                             \
      Type,                                                                                        \
      Field{&T::definition,                                                                        \
            {.name = "Definition", .json = "definition", .number = 1, .when = JsonWhen::kAlways}}, \
      Field{&T::service,                                                                           \
            {.name = "Service", .json = "service", .number = 2, .when = JsonWhen::kAlways}})
// Both lists are marked kAlways too, so a request for a service without nodes still has a "nodes"
// key, which the default rule would leave out.
#define TESSALY_TASK_SERVICE_LIST(Type)                                                            \
  TESSALY_TASK_RECORD(                                                                             \
      Type,                                                                                        \
      Field{&T::definition,                                                                        \
            {.name = "Definition", .json = "definition", .number = 1, .when = JsonWhen::kAlways}}, \
      Field{&T::service,                                                                           \
            {.name = "Service", .json = "service", .number = 2, .when = JsonWhen::kAlways}},       \
      Field{&T::clusters,                                                                          \
            {.name = "Clusters", .json = "clusters", .number = 3, .when = JsonWhen::kAlways}},     \
      Field{&T::nodes,                                                                             \
            {.name = "Nodes", .json = "nodes", .number = 4, .when = JsonWhen::kAlways}})
// Numbers 3 and 4 are a single cluster and node here, and lists in the service requests above.
#define TESSALY_TASK_NODE_EVENT(Type)                                                              \
  TESSALY_TASK_RECORD(                                                                             \
      Type,                                                                                        \
      Field{&T::definition,                                                                        \
            {.name = "Definition", .json = "definition", .number = 1, .when = JsonWhen::kAlways}}, \
      Field{&T::service,                                                                           \
            {.name = "Service", .json = "service", .number = 2, .when = JsonWhen::kAlways}},       \
      Field{&T::cluster,                                                                           \
            {.name = "Cluster", .json = "cluster", .number = 3, .when = JsonWhen::kAlways}},       \
      Field{&T::node, {.name = "Node", .json = "node", .number = 4, .when = JsonWhen::kAlways}})
// The macro chosen must fit the struct's base. Using the list macro on this type would not
// compile, for want of clusters. Using this macro on SetupServiceRequest would compile, but its
// clusters and nodes would be missing from the JSON and the bytes.
TESSALY_TASK_SERVICE_EVENT(InitServiceRequest);
TESSALY_TASK_SERVICE_EVENT(RemovedServiceRequest);
TESSALY_TASK_SERVICE_LIST(SetupServiceRequest);
TESSALY_TASK_SERVICE_LIST(EvictServiceRequest);
TESSALY_TASK_NODE_EVENT(InitNodeRequest);
TESSALY_TASK_NODE_EVENT(SetupNodeRequest);
TESSALY_TASK_NODE_EVENT(EvictNodeRequest);
TESSALY_TASK_NODE_EVENT(RemovedNodeRequest);
#undef TESSALY_TASK_SERVICE_EVENT
#undef TESSALY_TASK_SERVICE_LIST
#undef TESSALY_TASK_NODE_EVENT

// With cached set and an empty service the JSON is {"cached":true,"service":{}}; with cached false
// just {"service":{}} remains, because false is an empty value. In protobuf the flag is nested, 0a
// 02 08 01, since the embedded part is itself field 1.
TESSALY_TASK_RECORD(
    GetServiceHealthRequest,
    Embed<task::v1::CachedOperation>{{.name = "CachedOperation", .number = 1}},
    Field{&T::service,
          {.name = "Service", .json = "service", .number = 2, .when = JsonWhen::kAlways}});
TESSALY_TASK_RECORD(
    GetClusterHealthRequest,
    Embed<task::v1::CachedOperation>{{.name = "CachedOperation", .number = 1}},
    Field{&T::service,
          {.name = "Service", .json = "service", .number = 2, .when = JsonWhen::kAlways}},
    Field{&T::cluster,
          {.name = "Cluster", .json = "cluster", .number = 3, .when = JsonWhen::kAlways}});
// The embedded flag occupies number 1, so service, cluster and node are 2, 3 and 4.
TESSALY_TASK_RECORD(
    GetNodeHealthRequest,
    Embed<task::v1::CachedOperation>{{.name = "CachedOperation", .number = 1}},
    Field{&T::service,
          {.name = "Service", .json = "service", .number = 2, .when = JsonWhen::kAlways}},
    Field{&T::cluster,
          {.name = "Cluster", .json = "cluster", .number = 3, .when = JsonWhen::kAlways}},
    Field{&T::node, {.name = "Node", .json = "node", .number = 4, .when = JsonWhen::kAlways}});
// Nothing is embedded here, so service is number 1, not 2 as in the health requests. The numbers
// of one family cannot be copied to the other.
TESSALY_TASK_RECORD(
    RebootServiceRequest,
    Field{&T::service,
          {.name = "Service", .json = "service", .number = 1, .when = JsonWhen::kAlways}});
TESSALY_TASK_RECORD(
    RebootClusterRequest,
    Field{&T::service,
          {.name = "Service", .json = "service", .number = 1, .when = JsonWhen::kAlways}},
    Field{&T::cluster,
          {.name = "Cluster", .json = "cluster", .number = 2, .when = JsonWhen::kAlways}});
// The node is number 3 here but 4 in the health and lifecycle requests.
TESSALY_TASK_RECORD(
    RebootNodeRequest,
    Field{&T::service,
          {.name = "Service", .json = "service", .number = 1, .when = JsonWhen::kAlways}},
    Field{&T::cluster,
          {.name = "Cluster", .json = "cluster", .number = 2, .when = JsonWhen::kAlways}},
    Field{&T::node, {.name = "Node", .json = "node", .number = 3, .when = JsonWhen::kAlways}});

TESSALY_TASK_RECORD(SetupServiceResponse);
TESSALY_TASK_RECORD(EvictServiceResponse);
TESSALY_TASK_RECORD(RemovedServiceResponse);
TESSALY_TASK_RECORD(InitNodeResponse);
TESSALY_TASK_RECORD(SetupNodeResponse);
TESSALY_TASK_RECORD(EvictNodeResponse);
TESSALY_TASK_RECORD(RemovedNodeResponse);
TESSALY_TASK_RECORD(GetServiceHealthResponse);
TESSALY_TASK_RECORD(GetClusterHealthResponse);
TESSALY_TASK_RECORD(GetNodeHealthResponse);
TESSALY_TASK_RECORD(RebootServiceResponse);
TESSALY_TASK_RECORD(RebootClusterResponse);
TESSALY_TASK_RECORD(RebootNodeResponse);
#undef TESSALY_TASK_RECORD

}  // namespace tessaly::record

// The 38 messages in file order.
// clang-format off
#define TESSALY_TASK_MESSAGES(X)                                                             \
  X(VersionRequest) X(VersionResponse) X(InitServiceRequest) X(InitServiceResponse)          \
  X(SetupServiceRequest) X(SetupServiceResponse) X(EvictServiceRequest)                      \
  X(EvictServiceResponse) X(RemovedServiceRequest) X(RemovedServiceResponse)                 \
  X(InitNodeRequest) X(InitNodeResponse) X(SetupNodeRequest) X(SetupNodeResponse)            \
  X(EvictNodeRequest) X(EvictNodeResponse) X(RemovedNodeRequest) X(RemovedNodeResponse)      \
  X(GetServiceHealthRequest) X(GetServiceHealthResponse) X(GetClusterHealthRequest)          \
  X(GetClusterHealthResponse) X(GetNodeHealthRequest) X(GetNodeHealthResponse)               \
  X(RebootServiceRequest) X(RebootServiceResponse) X(RebootClusterRequest)                   \
  X(RebootClusterResponse) X(RebootNodeRequest) X(RebootNodeResponse) X(Metadata)            \
  X(ServiceDefinition) X(Service) X(Cluster) X(Node) X(Endpoints) X(Endpoint)                \
  X(CachedOperation)
// clang-format on

#define TESSALY_TASK_ENGINES(T)                 \
  TESSALY_RECORD_JSON(tessaly::task::v1::T);    \
  TESSALY_RECORD_PROTO(tessaly::task::v1::T);   \
  TESSALY_RECORD_TEXT(tessaly::task::v1::T);    \
  TESSALY_RECORD_COMPARE(tessaly::task::v1::T); \
  TESSALY_RECORD_PLAIN(tessaly::task::v1::T);
// Runs after the field tables, because a Reflect specialisation must be declared before anything
// uses it. task.cpp passes the same list to the matching instantiations, so a message added to
// TESSALY_TASK_MESSAGES gets both halves, and one left out gets neither. The expansion is at
// global scope, hence the fully qualified type names.
TESSALY_TASK_MESSAGES(TESSALY_TASK_ENGINES)
#undef TESSALY_TASK_ENGINES
