// The builders of the objects a Provision pass derives: the dependency Provisions, the Instance's
// and Clusters' expected content, the Endpoints and the DNS record objects of endpoints and nodes.
// Each builder computes the expected object from the merged Definition, the Provision's entries,
// the resolved settings and the Config's owned values (provision_influence.h) and applies it to the
// existing object by the Config's mode (provision_builder_common.h). Shared by the step files
// (provision_dependency.cpp, provision_cluster.cpp, provision_endpoint.cpp, provision_node.cpp)
// and their tests. Not for other reconcilers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/time.h"
#include "controllers/service/common_dns.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_internal.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

// The cluster sanity check's sentinels.
inline const Error ErrDefinitionWithoutProvision = Error::New("definition without provision");
inline const Error ErrProvisionWithoutDefinition = Error::New("provision without definition");

// ---- dependency provisions ----------------------------------------------------------------------

// Fills the dependency Provision in place: the run dependency's reference under what it already
// sets, the settings from its current ones, the run dependency's overrides and the Provision's own
// member "dependencies.<key>" (then the entry's own settings), and the dependency labels.
Error applyDependencyProvisionSpec(v1::Provision& dependency, const std::string& key,
                                   const v1::Provision& prv, const provisionFlagLookup& lookup,
                                   const v1::RunDependency& run, const LabelMap& labels);

// ---- the Instance and the Clusters --------------------------------------------------------------

// The expected Instance of the merged Definition and the Provision applied to `ins` by `mode`,
// the Config's values in `cnf`; the instance settings of `data.lookup` are influenced on the way.
Error applyInstanceSpec(v1::Instance& ins, provisionStepData& data, v1::InstanceConfig& cnf,
                        const v1::ConfigMode& mode);

// Every cluster definition has an entry and every entry a definition of its name.
Error sanityCheckClusters(const record::List<v1::Opt<v1::ClusterDefinition>>& defs,
                          const record::List<v1::Opt<v1::ClusterProvision>>& entries);

// The expected Cluster of the cluster's definition and entry applied to `cls`, the Config's values
// in its cluster config entry; `rule.labels` are the provision and element labels.
Error applyClusterSpec(v1::Cluster& cls, const provisionStepData& data, const clusterWork& work,
                       const applyRule& rule);

// ---- endpoints and DNS record objects -----------------------------------------------------------

// The one record of a DNS record object and its labels, merged into the object: the record is
// matched by its DNS name, so its targets stay, and labels others set stay. An object without a
// name yet (before the pass names it) only gets the labels. `stored`: the labels the server holds
// for the object, which the label check passes over (see checkObjectLabels); `element`, when
// given, the value of the element label laid over `labels`.
Error applyDNSEndpointSpec(kubefed::v1alpha1::DNSEndpoint& dns, const LabelMap& labels,
                           const std::string& dns_domain, const LabelMap* stored = nullptr,
                           const std::optional<std::string>& element = std::nullopt);

// One provided endpoint of a cluster: its definition, the Provision's endpoint entry and the
// Config's endpoint config entry.
struct endpointParts {
  const v1::EndpointDefinition& def;
  v1::EndpointProvision& entry;
  v1::EndpointConfig& cnf;
};

// The expected Endpoint applied to `ep`, served by the Cluster of `work` and named by `dns`;
// `rule.labels` are the provision, cluster and (until the name is recorded) element labels.
Error applyEndpointSpec(v1::Endpoint& ep, const provisionStepData& data, const endpointParts& parts,
                        const clusterWork& work, const kubefed::v1alpha1::DNSEndpoint& dns,
                        const applyRule& rule);

// Deletes the DNS record object of that name in "qel-system" when it carries the Provision's UID
// under the provision label; one already gone counts as deleted. The name comes from an object's
// spec, which users can edit: an empty one sends nothing, and a record that is not the
// Provision's own is left alone with a warn record naming it.
Error teardownDNSEndpointRef(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const log::Logger& log, const std::string& name,
                             const std::string& provision_uid);
// Deletes every DNS record object in "qel-system" that carries the Provision's UID under the
// provision label.
Error teardownDNSEndpointsOf(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const log::Logger& log, const std::string& provision_uid);

// Deletes the Provision's DNS record objects in "qel-system" (listed by its UID label) that
// neither `used` nor any Node or Endpoint of the Provision (in `ns`) names: the record of a Node
// or Endpoint that went while the record's delete failed, whose address the cluster may give to
// another pod. `used` holds the records of the pass, whose objects may not be made or cached yet.
// The Nodes and Endpoints are listed only when a record is not in `used`.
Error deleteUnnamedDNSEndpoints(const reconciler::CommonReconciler& rec, std::stop_token stop,
                                const log::Logger& log, const std::string& ns,
                                const std::string& provision_uid,
                                const std::set<std::string>& used);

// ---- the parts of steps 15, 17 and 18 that find, build and write one object ---------------------

class ProvisionReconciler;

// The Config's cluster entry of every cluster entry (by its index): the first entry not taken yet
// whose `name` (when it has one) and `actual` equal the cluster entry's; with `create`, a new one
// is appended for a cluster entry that has none.
std::map<ClusterKey, std::size_t> matchClusterConfigs(const v1::ProvisionSpec& prv,
                                                      const v1::DefinitionSpec& def,
                                                      v1::InstanceConfig& cnf, bool create);

// Finds or makes the Cluster of one cluster entry and builds it into the cluster's work, with its
// snapshot.
Error prepareCluster(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
                     clusterWork& work, ClusterKey index);

// What the recorded Node or Endpoint of a DNS record object shows for it: its own UID label (key
// and value), when it was made, and the addresses its status shows, which are the record's
// targets (in byte order; none before its status has one).
struct recordServer {
  std::string own_label;
  std::string uid;
  meta::v1::Time created;
  std::vector<std::string> targets;
};

// The DNS record object of one element of a cluster (an endpoint or a node).
struct dnsRecordElement {
  std::string_view kind;     // "endpoint" or "node", in the error texts
  std::string element;       // the element key
  std::string ref;           // the recorded name: the entry's dnsName, else its actual
  std::string element_name;  // the element definition's name, for a generated name
  // Reads the element's recorded Node or Endpoint from the cache: none when the entry records
  // none, or it is not there or being deleted.
  std::function<Result<std::optional<recordServer>>()> server;
};

// The recorded Node or Endpoint `name` of the Provision, read from the cache: none when the name is
// empty, or the object is not there or being deleted. Made for v1::Node and v1::Endpoint.
template <class T>
Result<std::optional<T>> recordedServer(const ProvisionReconciler& r, std::stop_token stop,
                                        const provisionStepData& data, const std::string& name);

// Finds or makes, builds and writes the DNS record object of one element. A new one is named by
// the pass as the server would name it from its generateName (generatedName, with the
// reconciler's NameRandom), a name that the cache holds followed by another, up to 8; it is made
// once its Node or Endpoint shows addresses, with them as targets in its one create, or once
// RecordTargetsWait is over. Until then the pass goes on with it named but not made (no UID).
// With RecordTargetsWait zero a new one is made at once, a create that meets a name taken
// trying another.
Result<kubefed::v1alpha1::DNSEndpoint> upsertDNSEndpoint(const ProvisionReconciler& r,
                                                         std::stop_token stop,
                                                         provisionStepData& data,
                                                         const clusterWork& work,
                                                         const dnsRecordElement& element);

// Finds or makes, builds and writes the DNS record object of one endpoint entry.
Result<kubefed::v1alpha1::DNSEndpoint> upsertDNSEndpointForEndpoint(const ProvisionReconciler& r,
                                                                    std::stop_token stop,
                                                                    provisionStepData& data,
                                                                    const clusterWork& work,
                                                                    const endpointParts& parts);

// Finds or makes, builds and writes one Endpoint with its DNS record object.
Result<v1::Endpoint> upsertEndpointForCluster(const ProvisionReconciler& r, std::stop_token stop,
                                              provisionStepData& data, const clusterWork& work,
                                              const endpointParts& parts);

// Raw JSON without the whitespace between its tokens, members kept in their order.
std::string compactRawJson(std::string_view raw);

}  // namespace tessaly::controllers::service
