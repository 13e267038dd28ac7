// The builders of the objects a Provision pass derives: the dependency Provisions, the Instance's
// and Clusters' expected content, the Endpoints and the DNS record objects of endpoints and nodes.
// Each builder computes the expected object from the merged Definition, the Provision's entries,
// the resolved settings and the Config's owned values (provision_influence.h) and applies it to the
// existing object by the Config's mode. Shared by the step files (provision_dependency.cpp,
// provision_cluster.cpp, provision_endpoint.cpp) and their tests. Not for other reconcilers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "controllers/service/provision_internal.h"
#include "reconciler/reconciler.h"
#include "structmerge/structmerge.h"
#include "utils/error/error.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

using LabelMap = std::map<std::string, std::string>;

// Merges `src` into `dst` with the shared merge rules.
template <class T>
Error mergeInto(T& dst, const T& src) {
  return structmerge::Merge(&dst, src, &merge::MergeOptions);
}

// Lays the expected labels, annotations and spec onto the derived object `cur`: merged into what it
// holds in "merge" mode, in its place otherwise; then the pass's `labels` over them, keeping the
// object's own value of `element_label`.
template <class T>
Error applyExpected(T& cur, T& expected, const v1::ConfigMode& mode, LabelMap labels,
                    const std::string& element_label) {
  if (auto it = cur.labels.find(element_label); it != cur.labels.end()) {
    labels[element_label] = it->second;
  }
  if (mode == v1::ConfigModeMerge) {
    if (Error err = mergeInto(cur.labels, expected.labels)) return err;
    if (Error err = mergeInto(cur.annotations, expected.annotations)) return err;
    if (!cur.spec) {
      cur.spec = std::move(expected.spec);
    } else if (Error err = mergeInto(*cur.spec, *expected.spec)) {
      return err;
    }
  } else {
    cur.labels = std::move(expected.labels);
    cur.annotations = std::move(expected.annotations);
    cur.spec = std::move(expected.spec);
  }
  cur.labels.MarkPresent();
  for (const auto& [key, value] : labels) cur.labels[key] = value;
  return {};
}

// DNS record objects of every Provision live here, whatever the Provision's namespace.
inline const std::string kDNSNamespace = "qel-system";
// The time to live of every record the system writes, in seconds.
inline constexpr std::int64_t kDNSRecordTTL = 180;

// The cluster sanity check's sentinels.
inline const Error ErrDefinitionWithoutProvision = Error::New("definition without provision");
inline const Error ErrProvisionWithoutDefinition = Error::New("provision without definition");

// ---- checks of what the server would refuse ---------------------------------------------------

// Every label that the server would refuse: a permanent error naming the object, key and value.
Error checkLabels(std::string_view object, const record::Map<std::string>& labels);
// A name (or with `prefix`, a generateName prefix) that the server would refuse: a permanent error
// naming the object kind and the name.
Error checkName(std::string_view kind, std::string_view name, bool prefix);

// The generated-name prefix of an element's object ("%s-"): the element's definition name when it
// begins with the Definition's spec name, else the spec name, "-" and the element's name.
std::string elementNamePrefix(const std::string& spec_name, const std::string& element_name);

// ---- dependency provisions ----------------------------------------------------------------------

// Fills the dependency Provision in place: the run dependency's reference under what it already
// sets, the settings from its current ones, the run dependency's overrides and the Provision's own
// member "dependencies.<key>" (then the entry's own settings), and the dependency labels.
Error applyDependencyProvisionSpec(v1::Provision& dependency, const std::string& key,
                                   const v1::Provision& prv, const provisionFlagLookup& lookup,
                                   const v1::RunDependency& run, const LabelMap& labels);

// ---- the Instance and the Clusters --------------------------------------------------------------

// The expected Instance applied to `ins`; the instance settings of `data.lookup` are influenced by
// the Config on the way. `cnf` may be null (no Config: the influence fails).
Error applyInstanceSpec(v1::Instance& ins, provisionStepData& data, const v1::DefinitionSpec& def,
                        const v1::ProvisionSpec& prv, v1::InstanceConfig* cnf,
                        const v1::ConfigMode& mode);

// Every cluster definition has an entry and every entry a definition of its name.
Error sanityCheckClusters(const record::List<v1::Opt<v1::ClusterDefinition>>& defs,
                          const record::List<v1::Opt<v1::ClusterProvision>>& entries);

// The expected Cluster applied to `cls`; `labels` are the provision and element labels.
Error applyClusterSpec(v1::Cluster& cls, const provisionStepData& data,
                       const v1::ClusterDefinition& def, const v1::ClusterProvision& entry,
                       v1::ClusterConfig& cnf, const v1::ConfigMode& mode, const LabelMap& labels);

// ---- endpoints and DNS record objects -----------------------------------------------------------

// The one record of a DNS record object and its labels, merged into the object: the record is
// matched by its DNS name, so its targets stay, and labels others set stay. An object without a
// name yet (before its first write) only gets the labels.
Error applyDNSEndpointSpec(kubefed::v1alpha1::DNSEndpoint& dns, const LabelMap& labels,
                           const std::string& dns_domain);

// The expected Endpoint applied to `ep`; `labels` are the provision, cluster and (until the name is
// recorded) element labels.
Error applyEndpointSpec(v1::Endpoint& ep, const provisionStepData& data,
                        const v1::EndpointDefinition& def, const v1::EndpointProvision& entry,
                        v1::EndpointConfig& cnf, const v1::ConfigMode& mode,
                        const v1::Cluster& cluster, const kubefed::v1alpha1::DNSEndpoint& dns,
                        const LabelMap& labels);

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

// The names of the required settings among `defs`, sorted.
std::vector<std::string> requiredNames(const std::vector<v1::Opt<v1::SettingDefinition>>& defs);
// Key -> decoded value of explicitly set flags.
nlohmann::json explicitFlags(const record::List<v1::Opt<v1::KeyValue>>& flags);
// The settings of a cluster, node or endpoint entry (`what` names it in the errors): its raw
// `settings` decoded ("unable to get %s settings: %w") and resolved against `defs` ("unable to
// resolve %s settings: %w").
Result<nlohmann::json> entrySettings(const provisionStepData& data,
                                     const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                     const v1::RawJson& raw, std::string_view what,
                                     std::optional<nlohmann::json> result = std::nullopt);

// ---- the parts of steps 15 and 17 that find, build and write one object -------------------------

class ProvisionReconciler;

// The Config's cluster entry of every cluster entry (by its index): the first entry not taken yet
// whose `name` (when it has one) and `actual` equal the cluster entry's; with `create`, a new one
// is appended for a cluster entry that has none.
std::map<ClusterKey, std::size_t> matchClusterConfigs(const v1::ProvisionSpec& prv,
                                                      const v1::DefinitionSpec& def,
                                                      v1::InstanceConfig& cnf, bool create);

// Finds or makes the Cluster of one cluster entry and builds it (its snapshot goes to clsBefore).
Result<v1::Cluster> prepareCluster(const ProvisionReconciler& r, std::stop_token stop,
                                   provisionStepData& data, const provisionLabels& labels,
                                   const v1::ClusterProvision& entry,
                                   const v1::ClusterDefinition& def, v1::ClusterConfig& cnf,
                                   ClusterKey index);

// Finds or makes, builds and writes the DNS record object of one endpoint entry.
Result<kubefed::v1alpha1::DNSEndpoint> upsertDNSEndpointForEndpoint(
    const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
    const LabelMap& labels, const v1::EndpointProvision& entry, const v1::EndpointDefinition& def,
    const v1::Cluster& cluster);

// Finds or makes, builds and writes one Endpoint with its DNS record object.
Result<v1::Endpoint> upsertEndpointForCluster(const ProvisionReconciler& r, std::stop_token stop,
                                              provisionStepData& data, const std::string& ns,
                                              const LabelMap& labels,
                                              const v1::EndpointProvision& entry,
                                              const v1::EndpointDefinition& def,
                                              v1::EndpointConfig& cnf, const v1::Cluster& cluster);

// Raw JSON without the whitespace between its tokens, members kept in their order.
std::string compactRawJson(std::string_view raw);

}  // namespace tessaly::controllers::service

// ---- the companion chosen for a pass ------------------------------------------------------------

namespace tessaly::controllers::service {

// Makes the event companion for one pass (client, type registry, the pass logger with
// `companion` = "v1"). Tests replace it.
using eventCompanionFactory = std::function<std::unique_ptr<companion::Provision>(
    kube::Client* client, const kube::Scheme* scheme, log::Logger log)>;
eventCompanionFactory& EventCompanionFactory();

// Whether an operator of this version is served by the event companion.
bool usesEventCompanion(std::string_view operator_version);

}  // namespace tessaly::controllers::service
