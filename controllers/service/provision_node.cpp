// The nodes of a Provision pass: the sizing check of a cluster's node entries, the presets of an
// empty node entry and the builder of the expected Node.
#include "controllers/service/provision_node.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_influence.h"
#include "kube/client/client.h"
#include "reconciler/owner.h"
#include "structmerge/structmerge.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

namespace {}  // namespace

Error sanityCheckNodes(const v1::ClusterSizing& sizing,
                       const record::List<v1::Opt<v1::NodeProvision>>& entries) {
  const std::size_t n = entries.size();
  if (n < sizing.minimum) {
    return Errorf("%w: node provisions list does not meet sizing minimum", ErrInvalidSize);
  }
  if (n > sizing.maximum) {
    return Errorf("%w: node provisions list does not meet sizing maximum", ErrInvalidSize);
  }
  if (sizing.increment != 0 && (n - sizing.minimum) % sizing.increment != 0) {
    return Errorf("%w: node provisions list does not meet sizing increment", ErrInvalidSize);
  }
  return {};
}

Error enrichNodeProvision(const provisionStepData& data, nodeData& node) {
  if (node.def == nullptr || node.prv == nullptr) return {};
  const v1::NodeDefinition& def = *node.def;
  v1::NodeProvision& entry = *node.prv;
  if (def.flags.empty() && def.settings.empty()) return {};
  if (!entry.flags.empty() || entry.settings.present()) return {};

  std::set<std::string> value_keys;
  for (const auto& flag : def.flags) {
    if (flag && flag->from == v1::FlagFromValue) value_keys.insert(flag->key);
  }
  if (!value_keys.empty() && node.cur.spec && !node.cur.spec->flags.empty()) {
    for (const auto& flag : node.cur.spec->flags) {
      if (!flag || !value_keys.contains(flag->key)) continue;
      entry.flags.push_back(v1::KeyValue{.key = flag->key, .value = flag->value});
    }
    return {};
  }

  if (node.cDef == nullptr || !node.cDef->sizing || !node.cDef->sizing->setup) return {};
  const v1::SetupPredefinition& setup = *node.cDef->sizing->setup;
  const v1::NodePredefinition* preset = setup.additional ? setup.additional.get() : nullptr;
  const bool init_complete = data.prv.status && data.prv.status->init_complete;
  if (!init_complete && node.index < setup.initial.size()) {
    preset = setup.initial[node.index] ? setup.initial[node.index].get() : nullptr;
  }
  if (preset == nullptr) return {};
  if (!preset->flags.empty()) entry.flags = preset->flags;
  if (!preset->settings.empty()) {
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& kv : preset->settings) {
      if (!kv) continue;
      settings[kv->key] = conv::RawMessageToIntf(kv->value.view());
    }
    try {
      entry.settings = v1::RawJson(settings.dump());
    } catch (const std::exception& e) {
      return Errorf("%s", e.what());
    }
  }
  return {};
}

Error applyNodeSpec(const provisionStepData& data, nodeData& node,
                    const kubefed::v1alpha1::DNSEndpoint& dns, const v1::ConfigMode& mode,
                    const std::string& ns, const LabelMap& labels) {
  static const v1::NodeDefinition kNoDefinition;
  static const v1::NodeProvision kNoEntry;
  const v1::NodeDefinition& def = node.def ? *node.def : kNoDefinition;
  const v1::NodeProvision& entry = node.prv ? *node.prv : kNoEntry;
  v1::NodeConfig scratch;
  v1::NodeConfig& cnf = node.cnf ? *node.cnf : scratch;
  v1::Node& cur = node.cur;

  v1::Node expected;
  expected.labels.MarkPresent();
  expected.annotations.MarkPresent();
  v1::NodeSpec& spec = expected.spec.emplace();
  spec.cluster = node.cIns ? node.cIns->name : std::string();
  spec.limits.emplace();

  if (Error err = mergeInto(expected.labels, def.labels)) return err;
  if (Error err = mergeInto(expected.labels, entry.labels)) return err;
  if (Error err = mergeInto(expected.annotations, def.annotations)) return err;
  if (Error err = mergeInto(expected.annotations, entry.annotations)) return err;
  if (def.limits) {
    if (Error err = mergeInto(*spec.limits, *def.limits)) return err;
  }
  if (entry.limits) {
    if (Error err = mergeInto(*spec.limits, *entry.limits)) return err;
  }

  auto settings = entrySettings(data, def.settings, entry.settings, "node");
  if (!settings) return settings.error();
  if (Error err = influenceMapStrIntf(&cnf.settings, &*settings)) return err;

  const std::vector<std::string> required = requiredNames(def.settings);
  const nlohmann::json explicit_values = explicitFlags(entry.flags);
  auto flags = resolveNodeFlags(def.flags, explicit_values, *settings, data.lookup.env, required);
  if (!flags) return Errorf("unable to resolve node flags: %w", flags.error());
  spec.flags.MarkPresent();
  for (v1::NodeFlag& flag : *flags) {
    if (flag.to.empty()) flag.to = v1::FlagToAnnotation;
    spec.flags.push_back(std::move(flag));
  }

  spec.minion = entry.minion;
  spec.pod_spec = def.pod_spec;
  spec.dns_endpoint = dns.name;

  if (Error err = influenceMapStrStr(&cnf.annotations, &expected.annotations)) return err;
  if (Error err = influenceMapStrStr(&cnf.labels, &expected.labels)) return err;
  if (Error err = influenceNodeFlags(&cnf.flags, &spec.flags)) return err;
  if (Error err = influenceLimits(&cnf.limits, &spec.limits)) return err;

  record::Map<v1::Opt<v1::ExtensionEntry>> extensions;
  if (Error err = mergeInto(extensions, def.extensions)) return err;
  if (Error err = mergeInto(extensions, entry.extensions)) return err;
  if (Error err = influenceExtensions(&cnf.extensions, &extensions)) return err;

  if (Error err = applyExpected(cur, expected, mode, labels, v1::LabelNode)) return err;
  return checkLabels("node " + (cur.namespace_.empty() ? ns : cur.namespace_) + "/" + cur.name,
                     cur.labels);
}

}  // namespace tessaly::controllers::service

// ---- step 18: preparing the nodes and queueing their writes -------------------------------------

namespace tessaly::controllers::service {

namespace kubefed = ::tessaly::kubefed::v1alpha1;

Result<kubefed::DNSEndpoint> upsertDNSEndpointForNode(
    const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
    const std::string& /*ns*/, const LabelMap& labels, const v1::NodeProvision& entry,
    const v1::NodeDefinition& def, const v1::Cluster& cluster, std::size_t index) {
  const bool deleting = beingDeleted(data.prv);
  const std::string& ref = entry.dns_name.empty() ? entry.actual : entry.dns_name;
  const std::string element = std::to_string(index);
  elementQuery q;
  q.name = ref;
  q.namespace_ = kDNSNamespace;
  q.labels = labels;
  q.element = element;
  q.deleting = deleting;
  kubefed::DNSEndpoint dns;
  kubefed::DNSEndpoint snapshot;
  const std::string recorded = kDNSNamespace + "/" + ref;
  auto source = findElement<kubefed::DNSEndpoint, kubefed::DNSEndpointList>(
      r, stop, q, dns, snapshot,
      [&](const Error& err) {
        return Errorf("unable to find actual node dnsendpoint %s: %w", recorded, err);
      },
      [&](const Error& err) {
        return Errorf("unable to lookup dnsendpoint for node %v in cluster %s: %w", index,
                      cluster.name, err);
      });
  if (!source) return Fail(source.error());
  // The namespace is shared by every Provision: a recorded name must not capture another's record.
  if (*source == elementSource::kRecorded) {
    auto owner = dns.labels.find(v1::LabelProvision);
    if (owner != dns.labels.end() && owner->second != data.prv.uid) {
      return Fail(
          reconciler::ErrPermanent(Errorf("dnsendpoint %s belongs to another provision (%s %s)",
                                          recorded, v1::LabelProvision, owner->second)));
    }
  }
  if (*source == elementSource::kNew) {
    dns.generate_name = elementNamePrefix(data.def.spec ? data.def.spec->name : "", def.name);
    dns.namespace_ = kDNSNamespace;
    if (Error err = checkName("dnsendpoint", dns.generate_name, true)) return Fail(err);
  }
  LabelMap apply = labels;
  apply[v1::LabelElement] = element;
  const auto build = [&](const LabelMap& with) {
    return builderError(deleting, applyDNSEndpointSpec(dns, with, r.DNSDomain),
                        "unable to apply expected dnsendpoint fields: %w");
  };
  if (Error err = build(apply)) return Fail(err);
  // Created with its labels, so that a later pass finds it by them.
  dns.labels.MarkPresent();
  for (const auto& [key, value] : apply) dns.labels[key] = value;
  if (!ref.empty()) {
    dns.labels.erase(v1::LabelElement);
    apply.erase(v1::LabelElement);
  }
  if (!deleting) {
    if (Error err = r.Upsert(stop, dns, snapshot)) return Fail(err);
  }
  if (dns.spec.endpoints.empty()) {
    // New: the server has named it with the first write; the record needs that name.
    if (Error err = build(apply)) return Fail(err);
    if (!deleting) {
      if (Error err = r.Upsert(stop, dns, snapshot)) return Fail(err);
    }
  }
  return dns;
}

Error prepareNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                            provisionStepData& data, nodeData& node, const std::string& ns,
                            const LabelMap& labels) {
  static const v1::NodeProvision kNoEntry;
  static const v1::NodeDefinition kNoDefinition;
  static const v1::Cluster kNoCluster;
  const v1::NodeProvision& entry = node.prv ? *node.prv : kNoEntry;
  const v1::NodeDefinition& def = node.def ? *node.def : kNoDefinition;
  const v1::Cluster& cluster = node.cIns ? *node.cIns : kNoCluster;
  const bool deleting = beingDeleted(data.prv);
  auto dns = upsertDNSEndpointForNode(r, stop, data, ns, labels, entry, def, cluster, node.index);
  if (!dns) return Errorf("unable to create dns entry for node: %w", dns.error());

  elementQuery q;
  q.name = entry.actual;
  q.namespace_ = ns;
  q.labels = labels;
  q.element = std::to_string(node.index);
  q.deleting = deleting;
  const std::string recorded = ns + "/" + q.name;
  auto source = findElement<v1::Node, v1::NodeList>(
      r, stop, q, node.cur, node.before,
      [&](const Error& err) { return Errorf("unable to find actual node %s: %w", recorded, err); },
      [&](const Error& err) {
        return Errorf("unable to lookup actual node element %v for cluster %s: %w", node.index,
                      cluster.name, err);
      });
  if (!source) return source.error();
  if (*source == elementSource::kNew) {
    node.cur.name = dns->name;
    node.cur.namespace_ = ns;
    node.cur.spec.emplace();
    if (Error err = reconciler::SetControllerReference(data.prv, node.cur, *r.Scheme)) {
      return Errorf("unable to set controller reference for node %s: %w", dns->name, err);
    }
  }
  if (Error err = enrichNodeProvision(data, node)) return err;
  LabelMap apply = labels;
  apply[v1::LabelElement] = std::to_string(node.index);
  const v1::ConfigMode mode = data.cnf && data.cnf->data ? data.cnf->data->mode : v1::ConfigMode();
  if (Error err = builderError(deleting, applyNodeSpec(data, node, *dns, mode, ns, apply),
                               "unable to apply expected node fields: %w")) {
    return err;
  }
  if (!entry.actual.empty()) node.cur.labels.erase(v1::LabelElement);
  return {};
}

Error prepareNodesForCluster(const ProvisionReconciler& r, std::stop_token stop,
                             provisionStepData& data, const std::string& ns, const LabelMap& labels,
                             record::List<v1::Opt<v1::NodeProvision>>& entries,
                             const v1::ClusterDefinition& cdef, const v1::Cluster& cluster,
                             ClusterKey key, v1::ClusterConfig& ccnf,
                             const v1::NodeDefinition& def) {
  static const v1::ClusterSizing kNoSizing;
  if (Error err = sanityCheckNodes(cdef.sizing ? *cdef.sizing : kNoSizing, entries)) {
    return Errorf("sanity check nodes failed: %w", err);
  }
  const bool deleting = beingDeleted(data.prv);
  std::vector<std::shared_ptr<nodeData>> prepared;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) entries[i] = v1::NodeProvision{};
    v1::NodeProvision& entry = *entries[i];
    v1::NodeConfig* ncnf = nullptr;
    for (auto& c : ccnf.nodes) {
      if (c && c->actual == entry.actual) {
        ncnf = c.get();
        break;
      }
    }
    if (ncnf == nullptr) {
      ccnf.nodes.push_back(v1::NodeConfig{});
      ncnf = ccnf.nodes.back().get();
    }
    auto node = std::make_shared<nodeData>();
    node->index = i;
    node->def = &def;
    node->prv = &entry;
    node->cnf = ncnf;
    node->cIns = &cluster;
    node->cDef = &cdef;
    if (Error err = prepareNodeForCluster(r, stop, data, *node, ns, labels)) return err;
    prepared.push_back(node);
    if (!deleting) upsertNodeForCluster(r, stop, data, node);
  }

  v1::NodeList list;
  kube::ListOptions options;
  options.namespace_ = ns;
  options.labels = labels;
  if (Error err = r.Client->List(list, options, stop)) return err;
  std::set<const v1::NodeConfig*> keep;
  for (v1::Node& listed : list.items) {
    const nodeData* match = nullptr;
    for (const auto& p : prepared) {
      if (p->cur.name == listed.name) {
        match = p.get();
        break;
      }
    }
    if (match != nullptr) {
      data.nodes[key].push_back(listed);
      keep.insert(match->cnf);
      continue;
    }
    if (deleting) continue;
    auto gone = std::make_shared<nodeData>();
    gone->cur = std::move(listed);
    gone->def = &def;
    gone->cIns = &cluster;
    teardownNodeForCluster(r, stop, data, gone);
  }
  // A node config entry stays from the first pass in which its Node is listed.
  for (auto it = ccnf.nodes.begin(); it != ccnf.nodes.end();) {
    if (*it && keep.contains(it->get())) {
      ++it;
      continue;
    }
    data.nodeQueue.Detach(it->get());
    it = ccnf.nodes.erase(it);
  }
  return {};
}

Error ProvisionReconciler::stepUpsertNodes(std::stop_token stop, provisionStepData& data) const {
  static const v1::Cluster kNoCluster;
  static const v1::NodeDefinition kNoNodes;
  v1::ProvisionSpec& prv = *data.prv.spec;
  const v1::DefinitionSpec& def = *data.def.spec;
  v1::InstanceConfig* cnf = data.cnf ? &data.cnf->data.Ensure() : nullptr;
  for (ClusterKey i = 0; i < prv.clusters.size(); ++i) {
    if (!prv.clusters[i]) continue;
    v1::ClusterProvision& entry = *prv.clusters[i];
    for (const auto& cdef : def.clusters) {
      if (!cdef || cdef->name != entry.name) continue;
      const v1::Cluster* cluster = &kNoCluster;
      if (auto it = data.clusters.find(entry.actual); it != data.clusters.end()) {
        cluster = &it->second;
      }
      v1::ClusterConfig* ccnf = nullptr;
      if (cnf != nullptr) {
        for (auto& c : cnf->clusters) {
          if (c && c->actual == entry.actual) {
            ccnf = c.get();
            break;
          }
        }
      }
      if (ccnf == nullptr) {
        if (!data.cnf) continue;  // nothing was prepared (step 14)
        return Errorf("%w: cluster config %s not found", ErrUnableToInfluence, entry.name);
      }
      const LabelMap labels = data.prvLabels.With(v1::LabelCluster, cluster->uid).Labels();
      if (Error err = prepareNodesForCluster(*this, stop, data, data.prvLabels.Namespace(), labels,
                                             entry.nodes, *cdef, *cluster, i, *ccnf,
                                             cdef->nodes ? *cdef->nodes : kNoNodes)) {
        return err;
      }
    }
  }
  return handleQueueErrors(data.nodeQueue.Run());
}

}  // namespace tessaly::controllers::service
