// Steps 14 to 16 of a Provision pass: the expected Instance, the Config's cluster entries and the
// prepared Clusters, the companion before the service comes up, and the writes of the Instance and
// the Clusters; with the builders and the check that cluster definitions and entries pair up.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_influence.h"
#include "reconciler/owner.h"
#include "structmerge/structmerge.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/inherit.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

std::vector<std::string> requiredNames(const std::vector<v1::Opt<v1::SettingDefinition>>& defs) {
  std::vector<std::string> names;
  for (const auto& s : defs) {
    if (s && s->required) names.push_back(s->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::json explicitFlags(const record::List<v1::Opt<v1::KeyValue>>& flags) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto& flag : flags) {
    if (flag) values[flag->key] = conv::RawMessageToIntf(flag->value.view());
  }
  return values;
}

Result<nlohmann::json> entrySettings(const provisionStepData& data,
                                     const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                     const v1::RawJson& raw, std::string_view what,
                                     std::optional<nlohmann::json> result) {
  auto user = conv::RawMessageToMapStrIntf(
      raw.present() ? std::optional<std::string_view>(raw.view()) : std::nullopt);
  if (!user) return Fail(Errorf("unable to get %s settings: %w", what, user.error()));
  auto settings = resolveSettings(defs, data.lookup.env, *user, data.prv.uid, std::move(result));
  if (!settings) return Fail(Errorf("unable to resolve %s settings: %w", what, settings.error()));
  return settings;
}

namespace {

record::List<v1::Opt<v1::NodeFlag>> flagList(std::vector<v1::NodeFlag> flags) {
  record::List<v1::Opt<v1::NodeFlag>> list;
  list.MarkPresent();
  for (v1::NodeFlag& f : flags) list.push_back(std::move(f));
  return list;
}

// Labels and annotations of a definition level, then of the provision's entry.
template <class D, class P>
Error mergeMeta(record::Map<std::string>& labels, record::Map<std::string>& annotations,
                const D& def, const P& entry) {
  labels.MarkPresent();
  annotations.MarkPresent();
  if (Error err = mergeInto(labels, def.labels)) return err;
  if (Error err = mergeInto(labels, entry.labels)) return err;
  if (Error err = mergeInto(annotations, def.annotations)) return err;
  return mergeInto(annotations, entry.annotations);
}

}  // namespace

Error applyInstanceSpec(v1::Instance& ins, provisionStepData& data, const v1::DefinitionSpec& def,
                        const v1::ProvisionSpec& prv, v1::InstanceConfig* cnf,
                        const v1::ConfigMode& mode) {
  v1::Instance expected;
  v1::InstanceSpec& spec = expected.spec.emplace();
  const nlohmann::json explicit_values = explicitFlags(prv.flags);
  if (Error err = influenceMapStrIntf(cnf ? &cnf->settings : nullptr, &data.lookup.settings)) {
    return err;
  }
  auto flags = resolveNodeFlags(def.flags, explicit_values, data.lookup.settings, data.lookup.env,
                                requiredNames(def.settings));
  if (!flags) return Errorf("unable to resolve node flags: %w", flags.error());
  spec.flags = flagList(std::move(*flags));

  spec.dependencies.MarkPresent();
  for (const auto& [key, run] : def.dependencies) {
    v1::InstanceDependency dep;
    if (auto it = data.prvDeps.find(key); it != data.prvDeps.end() && it->second.spec) {
      dep.actual = it->second.spec->actual;
    }
    if (auto it = prv.dependencies.find(key); it != prv.dependencies.end() && it->second) {
      dep.namespace_ = it->second->namespace_;
    }
    spec.dependencies[key] = std::move(dep);
  }
  if (data.opDef) {
    for (const auto& flag : data.opDef->flags) {
      if (!flag) continue;
      v1::NodeFlag f;
      f.key = flag->key;
      f.value = flag->value;
      f.to = flag->to;
      spec.flags.push_back(std::move(f));
    }
  }

  if (Error err = mergeMeta(expected.labels, expected.annotations, def, prv)) return err;
  if (cnf == nullptr) return influenceMapStrStr(nullptr, &expected.annotations);
  if (Error err = influenceMapStrStr(&cnf->annotations, &expected.annotations)) return err;
  if (Error err = influenceMapStrStr(&cnf->labels, &expected.labels)) return err;
  if (Error err = influenceNodeFlags(&cnf->flags, &spec.flags)) return err;
  if (Error err = influenceMapStrStr(&cnf->credentials, &spec.credentials)) return err;

  record::Map<v1::Opt<v1::ExtensionEntry>> extensions;
  if (Error err = mergeInto(extensions, def.extensions)) return err;
  if (Error err = mergeInto(extensions, prv.extensions)) return err;
  if (Error err = influenceExtensions(&cnf->extensions, &extensions)) return err;

  LabelMap apply = data.prvLabels.Labels();
  if (auto it = ins.labels.find(v1::LabelInstance); it != ins.labels.end()) {
    apply[v1::LabelInstance] = it->second;
  }
  if (mode == v1::ConfigModeMerge) {
    if (Error err = mergeInto(ins.labels, expected.labels)) return err;
    if (Error err = mergeInto(ins.annotations, expected.annotations)) return err;
    if (!ins.spec) {
      ins.spec = std::move(expected.spec);
    } else if (Error err = mergeInto(*ins.spec, *expected.spec)) {
      return err;
    }
  } else {
    ins.labels = std::move(expected.labels);
    ins.annotations = std::move(expected.annotations);
    ins.spec = std::move(expected.spec);
  }
  ins.labels.MarkPresent();
  for (const auto& [key, value] : apply) ins.labels[key] = value;
  return checkLabels("instance " + ins.namespace_ + "/" + ins.name, ins.labels);
}

Error sanityCheckClusters(const record::List<v1::Opt<v1::ClusterDefinition>>& defs,
                          const record::List<v1::Opt<v1::ClusterProvision>>& entries) {
  const auto fail = [](const Error& err) {
    return Errorf("sanity check clusters failes: %w", err);
  };
  for (const auto& def : defs) {
    if (!def) continue;
    const bool found = std::any_of(entries.begin(), entries.end(),
                                   [&](const auto& e) { return e && e->name == def->name; });
    if (!found) {
      return fail(Errorf("%w: there is no provision for cluster definition %s",
                         ErrDefinitionWithoutProvision, def->name));
    }
  }
  for (const auto& entry : entries) {
    if (!entry) continue;
    const bool found = std::any_of(defs.begin(), defs.end(),
                                   [&](const auto& d) { return d && d->name == entry->name; });
    if (!found) {
      return fail(Errorf("%w: there is no cluster definition %s, used in provision %s",
                         ErrProvisionWithoutDefinition, entry->name, entry->actual));
    }
  }
  return {};
}

Error applyClusterSpec(v1::Cluster& cls, const provisionStepData& data,
                       const v1::ClusterDefinition& def, const v1::ClusterProvision& entry,
                       v1::ClusterConfig& cnf, const v1::ConfigMode& mode, const LabelMap& labels) {
  const v1::DefinitionSpec* dspec = data.def.spec.get();
  const v1::ProvisionSpec* pspec = data.prv.spec.get();
  v1::Cluster expected;
  v1::ClusterSpec& spec = expected.spec.emplace();
  spec.instance = data.ins ? data.ins->name : std::string();
  spec.name = def.name;
  spec.topology_queries = def.topology_queries;
  spec.limits.emplace();
  if (Error err = mergeMeta(expected.labels, expected.annotations, def, entry)) return err;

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

  const nlohmann::json explicit_values = explicitFlags(entry.flags);
  auto settings =
      entrySettings(data, def.settings, entry.settings, "cluster", nlohmann::json::object());
  if (!settings) return settings.error();
  if (Error err = influenceMapStrIntf(&cnf.settings, &*settings)) return err;
  auto flags = resolveNodeFlags(def.flags, explicit_values, *settings, data.lookup.env,
                                requiredNames(def.settings));
  if (!flags) return Errorf("unable to resolve cluster flags: %w", flags.error());
  spec.flags = flagList(std::move(*flags));

  if (Error err = influenceMapStrStr(&cnf.annotations, &expected.annotations)) return err;
  if (Error err = influenceMapStrStr(&cnf.labels, &expected.labels)) return err;
  if (Error err = influenceNodeFlags(&cnf.flags, &spec.flags)) return err;
  if (Error err = influenceLimits(&cnf.limits, &spec.limits)) return err;

  record::Map<v1::Opt<v1::ExtensionEntry>> extensions;
  if (Error err = mergeInto(extensions, def.extensions)) return err;
  if (Error err = mergeInto(extensions, entry.extensions)) return err;
  if (Error err = influenceExtensions(&cnf.extensions, &extensions)) return err;

  if (Error err = applyExpected(cls, expected, mode, labels, v1::LabelCluster)) return err;
  return checkLabels(
      "cluster " + cls.namespace_ + "/" + (cls.name.empty() ? cls.generate_name : cls.name),
      cls.labels);
}

namespace {

const v1::ClusterDefinition* clusterDefinition(const v1::DefinitionSpec& def,
                                               const std::string& name) {
  for (const auto& cdef : def.clusters) {
    if (cdef && cdef->name == name) return &*cdef;
  }
  return nullptr;
}

}  // namespace

std::map<ClusterKey, std::size_t> matchClusterConfigs(const v1::ProvisionSpec& prv,
                                                      const v1::DefinitionSpec& def,
                                                      v1::InstanceConfig& cnf, bool create) {
  std::map<ClusterKey, std::size_t> matches;
  std::vector<bool> taken(cnf.clusters.size(), false);
  for (ClusterKey i = 0; i < prv.clusters.size(); ++i) {
    const auto& entry = prv.clusters[i];
    if (!entry || clusterDefinition(def, entry->name) == nullptr) continue;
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

Result<v1::Cluster> prepareCluster(const ProvisionReconciler& r, std::stop_token stop,
                                   provisionStepData& data, const provisionLabels& labels,
                                   const v1::ClusterProvision& entry,
                                   const v1::ClusterDefinition& def, v1::ClusterConfig& cnf,
                                   ClusterKey index) {
  const bool deleting = beingDeleted(data.prv);
  elementQuery q;
  q.name = entry.actual;
  q.namespace_ = labels.Namespace();
  q.labels = labels.Labels();
  q.element = def.name + "-" + std::to_string(index);
  q.deleting = deleting;
  v1::Cluster cls;
  v1::Cluster snapshot;
  const std::string recorded = q.namespace_ + "/" + q.name;
  auto source = findElement<v1::Cluster, v1::ClusterList>(
      r, stop, q, cls, snapshot,
      [&](const Error& err) {
        return Errorf("unable to find actual cluster %s: %w", recorded, err);
      },
      [&](const Error& err) {
        return Errorf("unable to lookup actual cluster element %v: %w", index, err);
      });
  if (!source) return Fail(source.error());
  if (*source == elementSource::kNew) {
    cls.generate_name = elementNamePrefix(data.def.spec->name, def.name);
    cls.namespace_ = labels.Namespace();
    if (Error err = checkName("cluster", cls.generate_name, true)) return Fail(err);
    if (Error err = reconciler::SetControllerReference(data.prv, cls, *r.Scheme)) {
      return Fail(Errorf("unable to set controller reference for cluster %s: %w", def.name, err));
    }
  }
  data.clsBefore[index] = snapshot;
  LabelMap apply = labels.Labels();
  apply[v1::LabelElement] = q.element;
  const v1::ConfigMode mode = data.cnf && data.cnf->data ? data.cnf->data->mode : v1::ConfigMode();
  if (Error err = builderError(deleting, applyClusterSpec(cls, data, def, entry, cnf, mode, apply),
                               "unable to apply expected cluster fields: %w")) {
    return Fail(err);
  }
  if (!entry.actual.empty()) cls.labels.erase(v1::LabelElement);
  return cls;
}

Error ProvisionReconciler::stepPrepareInstance(std::stop_token /*stop*/,
                                               provisionStepData& data) const {
  // No Config exactly when the Instance has no name: a dry run, or a Provision being deleted after
  // its Instance went (a foreground deletion takes the dependents first). Nothing to build against,
  // and nothing would be written.
  if (!data.cnf) return {};
  v1::InstanceConfig* cnf = data.cnf ? &data.cnf->data.Ensure() : nullptr;
  const v1::ConfigMode mode = cnf ? cnf->mode : v1::ConfigMode();
  Error err = applyInstanceSpec(*data.ins, data, *data.def.spec, *data.prv.spec, cnf, mode);
  return builderError(beingDeleted(data.prv), err, "unable to apply expected instance fields: %w");
}

Error ProvisionReconciler::stepPrepareClusters(std::stop_token stop,
                                               provisionStepData& data) const {
  v1::ProvisionSpec& prv = *data.prv.spec;
  const v1::DefinitionSpec& def = *data.def.spec;
  if (Error err = sanityCheckClusters(def.clusters, prv.clusters)) return err;
  if (!data.cnf) return Update(stop, data.prv, data.prvBefore);  // as in step 14
  v1::InstanceConfig& cnf = data.cnf->data.Ensure();
  const auto matches = matchClusterConfigs(prv, def, cnf, true);
  std::vector<bool> keep(cnf.clusters.size(), false);
  for (const auto& [i, j] : matches) {
    keep[j] = true;
    const v1::ClusterProvision& entry = *prv.clusters[i];
    const v1::ClusterDefinition& cdef = *clusterDefinition(def, entry.name);
    v1::ClusterConfig& ccnf = *cnf.clusters[j];
    ccnf.name = cdef.name;
    auto cls = prepareCluster(*this, stop, data, data.prvLabels, entry, cdef, ccnf, i);
    if (!cls) return cls.error();
    data.clsPrepared[i] = std::move(*cls);
    data.clsCnf[i] = ccnf;
    data.clsPrv[i] = entry;
    data.nodes[i] = {};
    data.endpoints[i] = {};
  }
  record::List<v1::Opt<v1::ClusterConfig>> kept;
  kept.MarkPresent();
  for (std::size_t j = 0; j < cnf.clusters.size(); ++j) {
    if (keep[j]) kept.push_back(std::move(cnf.clusters[j]));
  }
  cnf.clusters = std::move(kept);
  return Update(stop, data.prv, data.prvBefore);
}

Error ProvisionReconciler::stepUpsertInstances(std::stop_token stop,
                                               provisionStepData& data) const {
  const bool deleting = beingDeleted(data.prv);
  v1::Instance& ins = *data.ins;
  if (!deleting) {
    if (Error err =
            companionCall(data, data.companion->ServiceUpBefore(stop, data.def, data.prv, ins))) {
      return err;
    }
    if (Error err = Upsert(stop, ins, *data.insBefore)) return err;
  }
  data.prvLabels = data.prvLabels.With(v1::LabelInstance, ins.uid);
  v1::ProvisionSpec& prv = *data.prv.spec;
  v1::InstanceConfig* cnf = data.cnf ? &data.cnf->data.Ensure() : nullptr;
  std::map<ClusterKey, std::size_t> matches;
  if (cnf != nullptr) matches = matchClusterConfigs(prv, *data.def.spec, *cnf, false);
  for (auto& [i, cls] : data.clsPrepared) {
    cls.labels[v1::LabelInstance] = ins.uid;
    if (!deleting) {
      if (Error err = Upsert(stop, cls, data.clsBefore[i])) return err;
    }
    data.clusters[cls.name] = cls;
    prv.clusters[i]->actual = cls.name;
    data.clsPrv[i].actual = cls.name;
    data.clsCnf[i].actual = cls.name;
    if (auto it = matches.find(i); it != matches.end())
      cnf->clusters[it->second]->actual = cls.name;
  }
  return Update(stop, data.prv, data.prvBefore);
}

}  // namespace tessaly::controllers::service
