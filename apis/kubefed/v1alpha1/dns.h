// The DNS record kinds of the federation DNS group (version v1alpha1), an API that an outside DNS
// controller defines and serves: DNSEndpoint (read and written: one record object per node and per
// endpoint, whose records the outside controller turns into DNS records), and Domain,
// IngressDNSRecord and ServiceDNSRecord (registered only), each with its list kind. JSON only: the
// kinds travel to and from the API server as JSON and have no protobuf form.
//
// The outside controller's records may carry fields these types do not model; every record keeps
// such keys with their exact text (`other_fields`) and writes them back, so a read-modify-write
// loses nothing. Copy construction is the deep copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::kubefed::v1alpha1 {

// The group's name, as the outside project publishes it.
inline constexpr std::string_view kGroup = "multiclusterdns.kubefed.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const kube::GroupVersion GroupVersion{std::string(kGroup), std::string(kVersion)};

// JSON keys of a record that its table does not know, with their exact text.
using OtherFields = std::map<std::string, record::RawJson>;

using TTL = std::int64_t;                   // seconds
using Targets = record::List<std::string>;  // IP addresses for records of type "A"
using Labels = record::Map<std::string>;

// One DNS record (not the Endpoint kind of the service group).
struct Endpoint {
  std::string dns_name;  // fully qualified
  Targets targets;
  std::string record_type;  // "A" for every record the system writes
  TTL record_ttl = 0;
  Labels labels;
  OtherFields other_fields;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct DNSEndpointSpec {
  record::List<record::Opt<Endpoint>> endpoints;
  OtherFields other_fields;
  friend bool operator==(const DNSEndpointSpec&, const DNSEndpointSpec&) = default;
};

struct DNSEndpointStatus {
  std::int64_t observed_generation = 0;  // for the outside controller; never set by the system
  OtherFields other_fields;
  friend bool operator==(const DNSEndpointStatus&, const DNSEndpointStatus&) = default;
};

struct DNSEndpoint : kube::ObjectBase<DNSEndpoint>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  DNSEndpointSpec spec;
  DNSEndpointStatus status;
  OtherFields other_fields;
};

struct DNSEndpointList : kube::ListBase<DNSEndpointList, DNSEndpoint>,
                         meta::v1::TypeMeta,
                         meta::v1::ListMeta {
  std::vector<DNSEndpoint> items;
};

struct Domain : kube::ObjectBase<Domain>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  std::string domain;  // always written
  std::string name_server;
  OtherFields other_fields;
};

struct DomainList : kube::ListBase<DomainList, Domain>, meta::v1::TypeMeta, meta::v1::ListMeta {
  std::vector<Domain> items;
};

struct IngressDNSRecordSpec {
  std::vector<std::string> hosts;
  TTL record_ttl = 0;
  OtherFields other_fields;
  friend bool operator==(const IngressDNSRecordSpec&, const IngressDNSRecordSpec&) = default;
};

struct ClusterIngressDNS {
  std::string cluster;
  core::v1::LoadBalancerStatus load_balancer;  // always written
  OtherFields other_fields;
  friend bool operator==(const ClusterIngressDNS&, const ClusterIngressDNS&) = default;
};

struct IngressDNSRecordStatus {
  std::vector<ClusterIngressDNS> dns;
  OtherFields other_fields;
  friend bool operator==(const IngressDNSRecordStatus&, const IngressDNSRecordStatus&) = default;
};

struct IngressDNSRecord : kube::ObjectBase<IngressDNSRecord>,
                          meta::v1::TypeMeta,
                          meta::v1::ObjectMeta {
  IngressDNSRecordSpec spec;
  IngressDNSRecordStatus status;
  OtherFields other_fields;
};

struct IngressDNSRecordList : kube::ListBase<IngressDNSRecordList, IngressDNSRecord>,
                              meta::v1::TypeMeta,
                              meta::v1::ListMeta {
  std::vector<IngressDNSRecord> items;
};

struct ServiceDNSRecordSpec {
  std::string domain_ref;  // always written
  TTL record_ttl = 0;
  std::string dns_prefix;
  std::string external_name;
  bool allow_service_without_endpoints = false;
  OtherFields other_fields;
  friend bool operator==(const ServiceDNSRecordSpec&, const ServiceDNSRecordSpec&) = default;
};

struct ClusterDNS {
  std::string cluster;
  core::v1::LoadBalancerStatus load_balancer;  // always written
  std::vector<std::string> zones;
  std::string region;
  OtherFields other_fields;
  friend bool operator==(const ClusterDNS&, const ClusterDNS&) = default;
};

struct ServiceDNSRecordStatus {
  std::string domain;
  std::vector<ClusterDNS> dns;
  OtherFields other_fields;
  friend bool operator==(const ServiceDNSRecordStatus&, const ServiceDNSRecordStatus&) = default;
};

struct ServiceDNSRecord : kube::ObjectBase<ServiceDNSRecord>,
                          meta::v1::TypeMeta,
                          meta::v1::ObjectMeta {
  ServiceDNSRecordSpec spec;
  ServiceDNSRecordStatus status;
  OtherFields other_fields;
};

struct ServiceDNSRecordList : kube::ListBase<ServiceDNSRecordList, ServiceDNSRecord>,
                              meta::v1::TypeMeta,
                              meta::v1::ListMeta {
  std::vector<ServiceDNSRecord> items;
};

// Registration steps of the group, applied to a type registry in the order they were registered.
class SchemeBuilder {
 public:
  using Step = std::function<Error(kube::Scheme&)>;
  explicit SchemeBuilder(kube::GroupVersion gv) : group_version_(std::move(gv)) {}

  const kube::GroupVersion& GetGroupVersion() const noexcept { return group_version_; }
  void Register(Step step) { steps_.push_back(std::move(step)); }
  // Runs the steps in order; the first error stops them and is returned.
  Error AddToScheme(kube::Scheme& scheme) const;

 private:
  kube::GroupVersion group_version_;
  std::vector<Step> steps_;
};

// The group's builder, holding the four kinds with their list kinds: DNSEndpoint, Domain,
// IngressDNSRecord, ServiceDNSRecord.
const SchemeBuilder& GetSchemeBuilder();
// Adds the eight kinds to `scheme` under GroupVersion.
Error AddToScheme(kube::Scheme& scheme);

}  // namespace tessaly::kubefed::v1alpha1

namespace tessaly::record {

#define TESSALY_KUBEFED_RECORD(Type, ...)                    \
  template <>                                                \
  struct Reflect<kubefed::v1alpha1::Type> {                  \
    using T = kubefed::v1alpha1::Type;                       \
    static constexpr std::string_view kName = #Type;         \
    static constexpr auto kFields = std::tuple{__VA_ARGS__}; \
    static constexpr auto kUnknownKeys = &T::other_fields;   \
  }
// A kind: TypeMeta flattened, ObjectMeta under "metadata", then its own fields.
#define TESSALY_KUBEFED_KIND(Type, ...)                                                           \
  TESSALY_KUBEFED_RECORD(Type, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},                   \
                         Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata"}}, \
                         __VA_ARGS__)
#define TESSALY_KUBEFED_LIST(Type)                                                        \
  template <>                                                                             \
  struct Reflect<kubefed::v1alpha1::Type> {                                               \
    using T = kubefed::v1alpha1::Type;                                                    \
    static constexpr std::string_view kName = #Type;                                      \
    static constexpr auto kFields = std::tuple{                                           \
        Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},                                  \
        Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata"}},              \
        Field{&T::items, {.name = "Items", .json = "items", .when = JsonWhen::kAlways}}}; \
  }

TESSALY_KUBEFED_RECORD(
    Endpoint,
    Field{&T::dns_name,
          {.name = "DNSName", .json = "dnsName"},
          "The fully qualified name of the record."},
    Field{&T::targets, {.name = "Targets", .json = "targets"}, "The record's targets."},
    Field{&T::record_type,
          {.name = "RecordType", .json = "recordType"},
          "The record type, such as A."},
    Field{&T::record_ttl,
          {.name = "RecordTTL", .json = "recordTTL"},
          "The record's time to live in seconds."},
    Field{&T::labels, {.name = "Labels", .json = "labels"}, "Labels of the record."});
TESSALY_KUBEFED_RECORD(DNSEndpointSpec, Field{&T::endpoints,
                                              {.name = "Endpoints", .json = "endpoints"},
                                              "The records."});
TESSALY_KUBEFED_RECORD(DNSEndpointStatus,
                       Field{&T::observed_generation,
                             {.name = "ObservedGeneration", .json = "observedGeneration"},
                             "The generation the DNS controller last acted on."});
TESSALY_KUBEFED_KIND(
    DNSEndpoint, Field{&T::spec, {.name = "Spec", .json = "spec"}, "The records to publish."},
    Field{&T::status, {.name = "Status", .json = "status"}, "What the DNS controller observed."});
TESSALY_KUBEFED_LIST(DNSEndpointList);
TESSALY_KUBEFED_KIND(Domain,
                     Field{&T::domain,
                           {.name = "Domain", .json = "domain", .when = JsonWhen::kAlways}},
                     Field{&T::name_server, {.name = "NameServer", .json = "nameServer"}});
TESSALY_KUBEFED_LIST(DomainList);
TESSALY_KUBEFED_RECORD(IngressDNSRecordSpec, Field{&T::hosts, {.name = "Hosts", .json = "hosts"}},
                       Field{&T::record_ttl, {.name = "RecordTTL", .json = "recordTTL"}});
TESSALY_KUBEFED_RECORD(ClusterIngressDNS,
                       Field{&T::cluster, {.name = "Cluster", .json = "cluster"}},
                       Field{&T::load_balancer, {.name = "LoadBalancer", .json = "loadBalancer"}});
TESSALY_KUBEFED_RECORD(IngressDNSRecordStatus, Field{&T::dns, {.name = "DNS", .json = "dns"}});
TESSALY_KUBEFED_KIND(IngressDNSRecord, Field{&T::spec, {.name = "Spec", .json = "spec"}},
                     Field{&T::status, {.name = "Status", .json = "status"}});
TESSALY_KUBEFED_LIST(IngressDNSRecordList);
TESSALY_KUBEFED_RECORD(
    ServiceDNSRecordSpec,
    Field{&T::domain_ref, {.name = "DomainRef", .json = "domainRef", .when = JsonWhen::kAlways}},
    Field{&T::record_ttl, {.name = "RecordTTL", .json = "recordTTL"}},
    Field{&T::dns_prefix, {.name = "DNSPrefix", .json = "dnsPrefix"}},
    Field{&T::external_name, {.name = "ExternalName", .json = "externalName"}},
    Field{&T::allow_service_without_endpoints,
          {.name = "AllowServiceWithoutEndpoints", .json = "allowServiceWithoutEndpoints"}});
TESSALY_KUBEFED_RECORD(ClusterDNS, Field{&T::cluster, {.name = "Cluster", .json = "cluster"}},
                       Field{&T::load_balancer, {.name = "LoadBalancer", .json = "loadBalancer"}},
                       Field{&T::zones, {.name = "Zones", .json = "zones"}},
                       Field{&T::region, {.name = "Region", .json = "region"}});
TESSALY_KUBEFED_RECORD(ServiceDNSRecordStatus,
                       Field{&T::domain, {.name = "Domain", .json = "domain"}},
                       Field{&T::dns, {.name = "DNS", .json = "dns"}});
TESSALY_KUBEFED_KIND(ServiceDNSRecord, Field{&T::spec, {.name = "Spec", .json = "spec"}},
                     Field{&T::status, {.name = "Status", .json = "status"}});
TESSALY_KUBEFED_LIST(ServiceDNSRecordList);
#undef TESSALY_KUBEFED_LIST
#undef TESSALY_KUBEFED_KIND
#undef TESSALY_KUBEFED_RECORD

}  // namespace tessaly::record

TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::Endpoint);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::DNSEndpointSpec);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::DNSEndpointStatus);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::DNSEndpointList);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::Domain);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::DomainList);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::IngressDNSRecordSpec);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::ClusterIngressDNS);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::IngressDNSRecordStatus);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::IngressDNSRecord);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::IngressDNSRecordList);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::ServiceDNSRecordSpec);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::ClusterDNS);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::ServiceDNSRecordStatus);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::ServiceDNSRecord);
TESSALY_RECORD_JSON(tessaly::kubefed::v1alpha1::ServiceDNSRecordList);
// The Node and Endpoint reconcilers write record objects through the common reconciler.
TESSALY_RECORD_TEXT(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_RECORD_COMPARE(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_KUBE_KIND(tessaly::kubefed::v1alpha1::DNSEndpoint,
                  tessaly::kubefed::v1alpha1::DNSEndpointList);
TESSALY_KUBE_KIND(tessaly::kubefed::v1alpha1::Domain, tessaly::kubefed::v1alpha1::DomainList);
TESSALY_KUBE_KIND(tessaly::kubefed::v1alpha1::IngressDNSRecord,
                  tessaly::kubefed::v1alpha1::IngressDNSRecordList);
TESSALY_KUBE_KIND(tessaly::kubefed::v1alpha1::ServiceDNSRecord,
                  tessaly::kubefed::v1alpha1::ServiceDNSRecordList);
