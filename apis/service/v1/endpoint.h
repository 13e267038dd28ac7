// Endpoint: one network endpoint that one Cluster provides, named after its DNS record object. Its
// spec tells how the endpoint is reached (a core service or the pods' own addresses); its status
// holds the addresses, ports and backends found, with display strings of them. Messages of
// protos/service/v1/endpoint.proto.
#pragma once

#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/named_string.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

// A pod behind an address.
struct EndpointBackend {
  std::string node;  // the updatable pod, named like its Node
  bool ready = false;
  friend bool operator==(const EndpointBackend&, const EndpointBackend&) = default;
};

struct EndpointSpec {
  std::string cluster;  // the Cluster (same namespace) that provides the endpoint
  std::string name;     // the endpoint's name within its cluster
  record::List<Opt<NodeFlag>> flags;
  NetworkMode network;
  record::List<Opt<KeyValue>> filter;  // flag values the selected pods carry
  Opt<core::v1::ServiceSpec> service_spec;
  std::string dns_endpoint;  // the endpoint's DNS record object
  friend bool operator==(const EndpointSpec&, const EndpointSpec&) = default;
};

struct EndpointStatus : CommonStatus {
  record::List<Opt<EndpointAddress>> addresses;
  record::List<Opt<ProtoPort>> ports;
  record::List<Opt<EndpointBackend>> backends;
  friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

// The status of an Endpoint: the lists and their display strings.
struct EndpointStatusWithVo : EndpointStatus {
  std::string ports_vo;     // "TCP/80,UDP/53"
  std::string fqdns_vo;     // the addresses' FQDNs joined with ","
  std::string ips_vo;       // the addresses' IPs joined with ","
  std::string backends_vo;  // the backends' node names joined with ","
  friend bool operator==(const EndpointStatusWithVo&, const EndpointStatusWithVo&) = default;
};

struct Endpoint : kube::ObjectBase<Endpoint>,
                  CommonStatusHolder,
                  meta::v1::TypeMeta,
                  meta::v1::ObjectMeta {
  Opt<EndpointSpec> spec;
  Opt<EndpointStatusWithVo> status;

  // Gives the endpoint an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
};

struct EndpointList : kube::ListBase<EndpointList, Endpoint>,
                      meta::v1::TypeMeta,
                      meta::v1::ListMeta {
  record::List<Endpoint> items;
};

inline const bool kEndpointKindsQueued =
    QueueKind<Endpoint, EndpointList>("Endpoint", "EndpointList", "endpoints");

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_RECORD(
    service::v1::kEndpointProto, EndpointBackend,
    Field{&T::node, {"Node", "node", 1}, "The node whose pod is behind the address."},
    Field{&T::ready, {"Ready", "ready", 2, JsonWhen::kAlways}, "Whether the pod is ready."});
TESSALY_SERVICE_RECORD(
    service::v1::kEndpointProto, EndpointSpec,
    Field{&T::cluster, {"Cluster", "cluster", 1}, "The Cluster that provides the endpoint."},
    Field{&T::name, {"Name", "name", 2}, "The endpoint's name within its cluster."},
    Field{&T::flags, {"Flags", "flags", 3}, "The flags of the endpoint."},
    Field{&T::network,
          {"Network", "network", 4},
          "How the endpoint is reached: loadbalanced or direct."},
    Field{&T::filter, {"Filter", "filter", 5}, "The flag values of the pods behind the endpoint."},
    Field{&T::service_spec,
          {"ServiceSpec", "servicespec", 6},
          "The template of the endpoint's service (a core service spec)."},
    Field{
        &T::dns_endpoint, {"DNSEndpoint", "dnsEndpoint", 7}, "The endpoint's DNS record object."});
TESSALY_SERVICE_RECORD(
    service::v1::kEndpointProto, EndpointStatus,
    Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}},
    Field{&T::addresses, {"Addresses", "addresses", 2}, "The addresses found for the endpoint."},
    Field{&T::ports, {"Ports", "ports", 3}, "The ports of the endpoint."},
    Field{&T::backends, {"Backends", "backends", 4}, "The pods behind the addresses."});
TESSALY_SERVICE_RECORD(
    service::v1::kEndpointProto, EndpointStatusWithVo,
    Embed<service::v1::EndpointStatus>{{.name = "EndpointStatus", .number = 1}},
    Field{&T::ports_vo, {"PortsVO", "portsVo", 2}, "The ports as text, such as TCP/80,UDP/53."},
    Field{&T::fqdns_vo, {"FQDNsVO", "fqdnsVo", 3}, "The addresses' names joined with commas."},
    Field{&T::ips_vo, {"IPsVO", "ipsVo", 4}, "The addresses' IPs joined with commas."},
    Field{&T::backends_vo,
          {"BackendsVO", "backendsVo", 5},
          "The backends' node names joined with commas."});
TESSALY_SERVICE_KIND(service::v1::kEndpointProto, Endpoint,
                     Field{&T::spec, {"Spec", "spec", 3}, "How the endpoint is reached."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The addresses, ports and backends found."});
TESSALY_SERVICE_LIST(service::v1::kEndpointProto, EndpointList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointBackend);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointStatusWithVo);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Endpoint);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointList);
TESSALY_KUBE_KIND(tessaly::service::v1::Endpoint, tessaly::service::v1::EndpointList);
