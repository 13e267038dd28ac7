// Steps 14 to 16 of a Provision pass: the expected Instance, the Config's cluster entries and the
// prepared Clusters, the companion before the service comes up, and the writes of the Instance and
// the Clusters; with the builders and the check that cluster definitions and entries pair up.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apis/record/named.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_element.h"
#include "controllers/service/provision_influence.h"
#include "reconciler/owner.h"
#include "utils/merge/inherit.h"

namespace tessaly::controllers::service {

namespace {

// The Instance's parts for the builder skeleton: the merged Definition's spec and the Provision's,
// the instance settings of the pass, the dependencies and the operator's flags.
struct instanceKind {
  static constexpr const char* kFlags = "node";
  static const std::string& Label() { return v1::LabelInstance; }

  const v1::DefinitionSpec& def;
  const v1::ProvisionSpec& entry;
  v1::InstanceConfig& cnf;
  provisionStepData& data;

  Error Content(v1::InstanceSpec& spec) const {
    spec.dependencies.MarkPresent();
    for (const auto& [key, run] : def.dependencies) {
      v1::InstanceDependency dep;
      if (auto it = data.prvDeps.find(key); it != data.prvDeps.end() && it->second.spec) {
        dep.actual = it->second.spec->actual;
      }
      if (auto it = entry.dependencies.find(key); it != entry.dependencies.end() && it->second) {
        dep.namespace_ = it->second->namespace_;
      }
      spec.dependencies[key] = std::move(dep);
    }
    return {};
  }
  nlohmann::json* SharedSettings() const { return &data.lookup.settings; }
  void Flags(std::vector<v1::NodeFlag>& flags) const {
    if (!data.opDef) return;
    for (const auto& flag : data.opDef->flags) {
      if (!flag) continue;
      v1::NodeFlag f;
      f.key = flag->key;
      f.value = flag->value;
      f.to = flag->to;
      flags.push_back(std::move(f));
    }
  }
  Error Owned(v1::InstanceSpec& spec) const {
    return influenceCredentials(&cnf.credentials, &spec.credentials);
  }
  static std::string Describe(const v1::Instance& ins) {
    return "instance " + ins.namespace_ + "/" + ins.name;
  }
};

// A Cluster's parts for the builder skeleton: the limits of every level and the pod template.
struct clusterKind {
  static constexpr const char* kFlags = "cluster";
  static const std::string& Label() { return v1::LabelCluster; }

  const v1::ClusterDefinition& def;
  const v1::ClusterProvision& entry;
  v1::ClusterConfig& cnf;
  const provisionStepData& data;

  Error Content(v1::ClusterSpec& spec) const {
    const v1::DefinitionSpec* dspec = data.def.spec.get();
    const v1::ProvisionSpec* pspec = data.prv.spec.get();
    spec.instance = data.ins ? data.ins->name : std::string();
    spec.name = def.name;
    spec.topology_queries = def.topology_queries;
    spec.limits.emplace();
    v1::Opt<v1::Limits> provision_limits = pspec ? pspec->limits : v1::Opt<v1::Limits>();
    if (provision_limits) {
      if (Error err = influenceLimits(&cnf.limits, &provision_limits)) return err;
    }
    const v1::Opt<v1::Limits>* const layers[] = {dspec ? &dspec->limits : nullptr, &def.limits,
                                                 &provision_limits, &entry.limits};
    for (const v1::Opt<v1::Limits>* limits : layers) {
      if (limits == nullptr || !*limits) continue;
      if (Error err = mergeInto(*spec.limits, **limits)) return err;
    }
    const core::v1::PodSpec* templates[] = {
        dspec && dspec->pod_spec ? dspec->pod_spec.get() : nullptr,
        def.pod_spec ? def.pod_spec.get() : nullptr};
    auto [pod, pod_err] = merge::InheritPodSpec(templates);
    if (pod_err) return pod_err;
    spec.pod_spec = std::move(pod);
    return {};
  }
  Error Owned(v1::ClusterSpec& spec) const { return influenceLimits(&cnf.limits, &spec.limits); }
  static std::string Describe(const v1::Cluster& cls) {
    return "cluster " + cls.namespace_ + "/" + (cls.name.empty() ? cls.generate_name : cls.name);
  }
};

}  // namespace

Error applyInstanceSpec(v1::Instance& ins, provisionStepData& data, v1::InstanceConfig& cnf,
                        const v1::ConfigMode& mode) {
  instanceKind kind{*data.def.spec, *data.prv.spec, cnf, data};
  return buildElement(
      ins, data, kind,
      applyRule{mode, data.prvLabels.Labels(), data.insBefore ? &data.insBefore->labels : nullptr});
}

Error sanityCheckClusters(const record::List<v1::Opt<v1::ClusterDefinition>>& defs,
                          const record::List<v1::Opt<v1::ClusterProvision>>& entries) {
  const auto fail = [](const Error& err) {
    return Errorf("sanity check clusters failes: %w", err);
  };
  for (const auto& def : defs) {
    if (!def) continue;
    if (record::FindByName(entries, def->name) == nullptr) {
      return fail(Errorf("%w: there is no provision for cluster definition %s",
                         ErrDefinitionWithoutProvision, def->name));
    }
  }
  for (const auto& entry : entries) {
    if (!entry) continue;
    if (record::FindByName(defs, entry->name) == nullptr) {
      return fail(Errorf("%w: there is no cluster definition %s, used in provision %s",
                         ErrProvisionWithoutDefinition, entry->name, entry->actual));
    }
  }
  return {};
}

Error applyClusterSpec(v1::Cluster& cls, const provisionStepData& data, const clusterWork& work,
                       const applyRule& rule) {
  clusterKind kind{*work.def, *work.clsPrv, *work.clsCnf, data};
  return buildElement(cls, data, kind, rule);
}

std::map<ClusterKey, std::size_t> matchClusterConfigs(const v1::ProvisionSpec& prv,
                                                      const v1::DefinitionSpec& def,
                                                      v1::InstanceConfig& cnf, bool create) {
  std::map<ClusterKey, std::size_t> matches;
  std::vector<bool> taken(cnf.clusters.size(), false);
  for (ClusterKey i = 0; i < prv.clusters.size(); ++i) {
    const auto& entry = prv.clusters[i];
    if (!entry || record::FindByName(def.clusters, entry->name) == nullptr) continue;
    std::size_t found = cnf.clusters.size();
    for (std::size_t j = 0; j < cnf.clusters.size() && found == cnf.clusters.size(); ++j) {
      const auto& c = cnf.clusters[j];
      if (!c || taken[j] || c->actual != entry->actual) continue;
      if (c->name.empty() || c->name == entry->name) found = j;
    }
    if (found == cnf.clusters.size()) {
      if (!create) continue;
      // A new entry for a recorded Cluster (the Config was lost or never written) carries its
      // name, so that the later steps find it as they find any other.
      v1::ClusterConfig fresh;
      fresh.actual = entry->actual;
      cnf.clusters.push_back(std::move(fresh));
      taken.push_back(false);
    }
    taken[found] = true;
    matches[i] = found;
  }
  return matches;
}

Error prepareCluster(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
                     clusterWork& work, ClusterKey index) {
  const bool deleting = beingDeleted(data.prv);
  const provisionLabels& labels = data.prvLabels;
  const v1::ClusterDefinition& def = *work.def;
  elementQuery q;
  q.name = work.clsPrv->actual;
  q.namespace_ = labels.Namespace();
  const LabelMap lookup = provisionUIDLabels(data);
  q.labels = &lookup;
  q.element = def.name + "-" + std::to_string(index);
  q.deleting = deleting;
  q.make_again = true;
  q.log = &data.log;
  q.kind = "cluster";
  v1::Cluster& cls = work.cluster;
  const std::string recorded = q.namespace_ + "/" + q.name;
  q.read_error = [&](const Error& err) {
    return Errorf("unable to find actual cluster %s: %w", recorded, err);
  };
  q.lookup_error = [&](const Error& err) {
    return Errorf("unable to lookup actual cluster element %v: %w", index, err);
  };
  auto source = findElement<v1::Cluster, v1::ClusterList>(r, stop, q, cls, work.clsBefore);
  if (!source) return source.error();
  if (*source == elementSource::kNew) {
    cls.generate_name = elementNamePrefix(data.def.spec->name, def.name);
    cls.namespace_ = labels.Namespace();
    if (Error err = checkName("cluster", cls.generate_name, true)) return err;
    if (Error err = reconciler::SetControllerReference(data.prv, cls, *r.Scheme)) {
      return Errorf("unable to set controller reference for cluster %s: %w", def.name, err);
    }
  }
  const applyRule rule{configMode(data), labels.Labels(), &work.clsBefore.labels, q.element};
  if (Error err = builderError(deleting, applyClusterSpec(cls, data, work, rule),
                               "unable to apply expected cluster fields: %w")) {
    return err;
  }
  if (*source == elementSource::kRecorded) cls.labels.erase(v1::LabelElement);
  return {};
}

namespace {

// Records, in each node entry without a recorded name of a cluster entry that lost its own (a
// spec written whole), this Provision's existing Node of that Cluster, so that the Cluster's
// nodes are taken over with it, in the same write. Only then: a node entry of a recorded cluster
// without a name is a new node (an entry replaced, a scale-up), and the Node of a dropped entry
// goes. A Node the companion was told is going down is never taken.
Error adoptNodes(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
                 v1::ClusterProvision& entry, const v1::Cluster& cluster,
                 std::optional<std::set<std::string>>& going_down) {
  std::set<std::string> claimed;
  for (const auto& node : entry.nodes) {
    if (node && !node->actual.empty()) claimed.insert(node->actual);
  }
  const LabelMap labels{{v1::LabelProvision, data.prv.uid}, {v1::LabelCluster, cluster.uid}};
  for (std::size_t i = 0; i < entry.nodes.size(); ++i) {
    if (!entry.nodes[i]) entry.nodes[i] = v1::NodeProvision{};
    v1::NodeProvision& node = *entry.nodes[i];
    if (!node.actual.empty()) continue;
    if (!going_down) {
      auto told = data.companion->NodesGoingDown(stop, data.prv);
      if (!told) {
        return Errorf("unable to lookup actual node element %v for cluster %s: %w", i, cluster.name,
                      told.error());
      }
      going_down = *std::move(told);
    }
    auto found = adoptableElement<v1::Node, v1::NodeList>(
        r, stop, {data.prvLabels.Namespace(), labels, std::to_string(i), claimed},
        [&](const v1::Node& held) { return !going_down->contains(held.name); });
    if (!found) {
      return Errorf("unable to lookup actual node element %v for cluster %s: %w", i, cluster.name,
                    found.error());
    }
    if (!*found) continue;
    adoptRecorded(data.log, "node", **found, node);
    claimed.insert(node.actual);
  }
  return {};
}

// Records, in each cluster entry without a recorded name, this Provision's existing Cluster of
// that entry (its cluster definition's name, not recorded by another entry), with its Nodes, so
// that a spec written whole takes over the running Clusters rather than making second ones.
Error adoptClusters(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data) {
  v1::ProvisionSpec& prv = *data.prv.spec;
  std::optional<std::set<std::string>> going_down;  // asked once, when a node entry needs it
  std::set<std::string> claimed;
  for (const auto& entry : prv.clusters) {
    if (entry && !entry->actual.empty()) claimed.insert(entry->actual);
  }
  const LabelMap labels = provisionUIDLabels(data);
  for (ClusterKey i = 0; i < prv.clusters.size(); ++i) {
    auto& entry = prv.clusters[i];
    if (!entry || !entry->actual.empty() || data.prv.uid.empty()) continue;
    auto found = adoptableElement<v1::Cluster, v1::ClusterList>(
        r, stop,
        {data.prvLabels.Namespace(), labels, entry->name + "-" + std::to_string(i), claimed},
        [&](const v1::Cluster& cls) { return cls.spec && cls.spec->name == entry->name; });
    if (!found) {
      return Errorf("unable to lookup actual cluster element %v: %w", i, found.error());
    }
    if (!*found) continue;
    data.log.Info("adopting the provision's existing cluster", "cluster",
                  (*found)->namespace_ + "/" + (*found)->name, "entry", entry->name);
    entry->actual = (*found)->name;
    claimed.insert(entry->actual);
    if (Error err = adoptNodes(r, stop, data, *entry, **found, going_down)) return err;
  }
  return {};
}

}  // namespace

Error ProvisionReconciler::stepPrepareInstance(std::stop_token /*stop*/,
                                               provisionStepData& data) const {
  // No Config exactly when the Instance has no name: a dry run, or a Provision being deleted after
  // its Instance went (a foreground deletion takes the dependents first). Nothing to build against,
  // and nothing would be written.
  if (!data.cnf) return {};
  v1::InstanceConfig& cnf = data.cnf->data.Ensure();
  Error err = applyInstanceSpec(*data.ins, data, cnf, cnf.mode);
  return builderError(beingDeleted(data.prv), err, "unable to apply expected instance fields: %w");
}

Error ProvisionReconciler::stepPrepareClusters(std::stop_token stop,
                                               provisionStepData& data) const {
  v1::ProvisionSpec& prv = *data.prv.spec;
  const v1::DefinitionSpec& def = *data.def.spec;
  if (Error err = sanityCheckClusters(def.clusters, prv.clusters)) return err;
  if (!data.cnf) {  // as in step 14
    data.prvUnwritten = true;
    return {};
  }
  if (!beingDeleted(data.prv)) {
    if (Error err = adoptClusters(*this, stop, data)) return err;
  }
  v1::InstanceConfig& cnf = data.cnf->data.Ensure();
  const auto matches = matchClusterConfigs(prv, def, cnf, true);
  std::vector<bool> keep(cnf.clusters.size(), false);
  for (const auto& [i, j] : matches) {
    keep[j] = true;
    clusterWork& work = data.cls[i];
    work.clsPrv = prv.clusters[i].get();
    work.def = record::FindByName(def.clusters, work.clsPrv->name);
    work.clsCnf = cnf.clusters[j].get();
    work.clsCnf->name = work.def->name;
    if (Error err = prepareCluster(*this, stop, data, work, i)) return err;
  }
  // The kept entries move in their boxes: the cluster works still point at them.
  record::List<v1::Opt<v1::ClusterConfig>> kept;
  kept.MarkPresent();
  for (std::size_t j = 0; j < cnf.clusters.size(); ++j) {
    if (keep[j]) kept.push_back(std::move(cnf.clusters[j]));
  }
  cnf.clusters = std::move(kept);
  data.prvUnwritten = true;
  return {};
}

// A Provision deleted while its pass writes gets no more new objects from that pass: the deletion
// wakes the next pass, which tears down what was recorded. The manager's cache is asked, so the
// look costs no request.
Error ProvisionReconciler::stopWhenDeletionRequested(std::stop_token stop,
                                                     const provisionStepData& data) const {
  v1::Provision current;
  if (Error err = Client->Get({data.prv.namespace_, data.prv.name}, current, stop)) {
    if (kube::IsNotFound(err)) return reconciler::ErrWaiting(Error::New("provision is gone"));
    return err;
  }
  if (!beingDeleted(current)) return {};
  return reconciler::ErrWaiting(
      Error::New("provision is being deleted, the pass makes no more objects"));
}

Error ProvisionReconciler::stepUpsertInstances(std::stop_token stop,
                                               provisionStepData& data) const {
  const bool deleting = beingDeleted(data.prv);
  v1::Instance& ins = *data.ins;
  if (!deleting) {
    // The Clusters are written only after this hook succeeded: a recorded (or adopted) one shows
    // that an earlier pass acted on its answer.
    bool acted_on = setUpCompleted(data);
    for (const auto& [i, work] : data.cls) {
      acted_on = acted_on || (work.clsPrv != nullptr && !work.clsPrv->actual.empty());
    }
    if (Error err =
            companionCall(data, data.companion->ServiceUpBefore(stop, data.def, data.prv, ins),
                          acted_on, "ServiceUpBefore")) {
      return err;
    }
    if (Error err = Upsert(stop, ins, *data.insBefore)) return err;
  }
  data.prvLabels = data.prvLabels.With(v1::LabelInstance, ins.uid);
  for (auto& [i, work] : data.cls) {
    v1::Cluster& cls = work.cluster;
    cls.labels[v1::LabelInstance] = ins.uid;
    if (!deleting) {
      if (cls.uid.empty()) {
        if (Error err = stopWhenDeletionRequested(stop, data)) return err;
      }
      if (Error err = Upsert(stop, cls, work.clsBefore)) return err;
    }
    data.clusters[cls.name] = i;
    work.clsPrv->actual = cls.name;
    work.clsCnf->actual = cls.name;
    work.labels = data.prvLabels.Labels();
    work.labels[v1::LabelCluster] = cls.uid;
  }
  data.prvUnwritten = true;
  return {};
}

}  // namespace tessaly::controllers::service
