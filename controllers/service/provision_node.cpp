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
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_element.h"
#include "controllers/service/provision_influence.h"
#include "kube/client/client.h"
#include "reconciler/owner.h"
#include "utils/conv/raw_json.h"

namespace tessaly::controllers::service {

Error sanityCheckNodes(const v1::ClusterSizing& sizing,
                       const record::List<v1::Opt<v1::NodeProvision>>& entries,
                       std::string_view cluster) {
  const std::size_t n = entries.size();
  if (n < sizing.minimum) {
    return Errorf(
        "%w: node provisions list does not meet sizing minimum: cluster \"%s\" has %d node "
        "provisions, minimum %d",
        ErrInvalidSize, cluster, n, sizing.minimum);
  }
  if (n > sizing.maximum) {
    return Errorf(
        "%w: node provisions list does not meet sizing maximum: cluster \"%s\" has %d node "
        "provisions, maximum %d",
        ErrInvalidSize, cluster, n, sizing.maximum);
  }
  if (sizing.increment != 0 && (n - sizing.minimum) % sizing.increment != 0) {
    return Errorf(
        "%w: node provisions list does not meet sizing increment: cluster \"%s\" has %d "
        "node provisions, minimum %d, increment %d",
        ErrInvalidSize, cluster, n, sizing.minimum, sizing.increment);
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

namespace {

// A Node's parts for the builder skeleton: the limits of definition and entry, "annotation" as the
// target of a flag without one, the Cluster and the DNS record object.
struct nodeKind {
  static constexpr const char* kFlags = "node";
  static const std::string& Label() { return v1::LabelNode; }

  const v1::NodeDefinition& def;
  const v1::NodeProvision& entry;
  v1::NodeConfig& cnf;
  const provisionStepData& data;
  const nodeData& node;
  const kubefed::v1alpha1::DNSEndpoint& dns;

  Error Content(v1::NodeSpec& spec) const {
    spec.cluster = node.cIns ? node.cIns->name : std::string();
    spec.limits.emplace();
    if (def.limits) {
      if (Error err = mergeInto(*spec.limits, *def.limits)) return err;
    }
    if (entry.limits) {
      if (Error err = mergeInto(*spec.limits, *entry.limits)) return err;
    }
    spec.minion = entry.minion;
    spec.pod_spec = def.pod_spec;
    spec.dns_endpoint = dns.name;
    return {};
  }
  static void Flags(std::vector<v1::NodeFlag>& flags) {
    for (v1::NodeFlag& flag : flags) {
      if (flag.to.empty()) flag.to = v1::FlagToAnnotation;
    }
  }
  Error Owned(v1::NodeSpec& spec) const { return influenceLimits(&cnf.limits, &spec.limits); }
  std::string Describe(const v1::Node& cur) const {
    return "node " + (cur.namespace_.empty() ? data.prvLabels.Namespace() : cur.namespace_) + "/" +
           cur.name;
  }
};

}  // namespace

Error applyNodeSpec(const provisionStepData& data, nodeData& node,
                    const kubefed::v1alpha1::DNSEndpoint& dns, const applyRule& rule) {
  static const v1::NodeDefinition kNoDefinition;
  static const v1::NodeProvision kNoEntry;
  v1::NodeConfig scratch;
  nodeKind kind{node.def ? *node.def : kNoDefinition,
                node.prv ? *node.prv : kNoEntry,
                node.cnf ? *node.cnf : scratch,
                data,
                node,
                dns};
  return buildElement(node.cur, data, kind, rule);
}

}  // namespace tessaly::controllers::service

// ---- step 18: preparing the nodes and queueing their writes -------------------------------------

namespace tessaly::controllers::service {

namespace kubefed = ::tessaly::kubefed::v1alpha1;

Result<kubefed::DNSEndpoint> upsertDNSEndpointForNode(const ProvisionReconciler& r,
                                                      std::stop_token stop, provisionStepData& data,
                                                      const clusterWork& work,
                                                      const nodeData& node) {
  static const v1::NodeProvision kNoEntry;
  static const v1::NodeDefinition kNoDefinition;
  const v1::NodeProvision& entry = node.prv ? *node.prv : kNoEntry;
  // The recorded Node: its pod's address is its record's target.
  const auto server = [&]() -> Result<std::optional<recordServer>> {
    auto found = recordedServer<v1::Node>(r, stop, data, entry.actual);
    if (!found) return Fail(found.error());
    if (!*found) return std::optional<recordServer>();
    const v1::Node& held = **found;
    recordServer s{.own_label = v1::LabelNode, .uid = held.uid, .created = held.creation_timestamp};
    if (held.status && !held.status->ip.empty()) s.targets.push_back(held.status->ip);
    return std::optional<recordServer>(std::move(s));
  };
  return upsertDNSEndpoint(
      r, stop, data, work,
      dnsRecordElement{.kind = "node",
                       .element = std::to_string(node.index),
                       .ref = entry.dns_name.empty() ? entry.actual : entry.dns_name,
                       .element_name = node.def ? node.def->name : kNoDefinition.name,
                       .server = server});
}

Error prepareNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                            provisionStepData& data, const clusterWork& work, nodeData& node) {
  static const v1::NodeProvision kNoEntry;
  const v1::NodeProvision& entry = node.prv ? *node.prv : kNoEntry;
  const std::string& ns = data.prvLabels.Namespace();
  const bool deleting = beingDeleted(data.prv);
  auto dns = upsertDNSEndpointForNode(r, stop, data, work, node);
  if (!dns) return Errorf("unable to create dns entry for node: %w", dns.error());

  elementQuery q;
  q.name = entry.actual;
  q.namespace_ = ns;
  const LabelMap lookup = adoptionLabels(data, work);
  q.labels = &lookup;
  q.element = std::to_string(node.index);
  q.deleting = deleting;
  q.make_again = true;
  q.log = &data.log;
  q.kind = "node";
  const std::string recorded = ns + "/" + q.name;
  q.read_error = [&](const Error& err) {
    return Errorf("unable to find actual node %s: %w", recorded, err);
  };
  q.lookup_error = [&](const Error& err) {
    return Errorf("unable to lookup actual node element %v for cluster %s: %w", node.index,
                  work.cluster.name, err);
  };
  auto source = findElement<v1::Node, v1::NodeList>(r, stop, q, node.cur, node.before);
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
  const applyRule rule{configMode(data), work.labels, &node.before.labels,
                       std::to_string(node.index)};
  if (Error err = builderError(deleting, applyNodeSpec(data, node, *dns, rule),
                               "unable to apply expected node fields: %w")) {
    return err;
  }
  if (*source == elementSource::kRecorded) {
    const std::optional<std::chrono::seconds> left =
        deleting ? std::nullopt
                 : elementWaitsForOwnLabels(node.cur, node.before, v1::LabelNode,
                                            r.ElementLabelWait, r.Now());
    if (left) {
      sooner(data.retryAfter, *left);
    } else {
      node.cur.labels.erase(v1::LabelElement);
    }
  }
  if (node.prv != nullptr) recordDNSName(node.cur, *node.prv);
  return {};
}

namespace {

// The node definition of a cluster definition; an empty one when it has none.
const v1::NodeDefinition& nodeDefinitionOf(const v1::ClusterDefinition& cdef) {
  static const v1::NodeDefinition kNoNodes;
  return cdef.nodes ? *cdef.nodes : kNoNodes;
}

// The cluster's Nodes as listed by the Provision's and the Cluster's UID after its node entries
// were prepared: a prepared Node goes to the cluster's listed Nodes (as its snapshot when listed at
// the version it was read), a listed Node no entry prepared is torn down, and the node config
// entries of Nodes neither listed nor made go.
Error listPreparedNodes(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
                        clusterWork& work, const std::vector<std::shared_ptr<nodeData>>& prepared) {
  const v1::NodeDefinition& def = nodeDefinitionOf(*work.def);
  v1::ClusterConfig& ccnf = *work.clsCnf;
  const bool deleting = beingDeleted(data.prv);
  // Only the identities are read: a prepared Node listed at the version it was read is taken as
  // read, any other one is read whole.
  v1::NodeList list;
  kube::ListOptions options;
  options.namespace_ = data.prvLabels.Namespace();
  options.labels = adoptionLabels(data, work);
  options.parts = identityParts();
  if (Error err = r.Client->List(list, options, stop)) return err;
  std::set<const v1::NodeConfig*> keep;
  work.nodes.reserve(list.items.size());
  for (v1::Node& listed : list.items) {
    nodeData* match = nullptr;
    for (const auto& p : prepared) {
      if (p->cur.name == listed.name) {
        match = p.get();
        break;
      }
    }
    if (match != nullptr) keep.insert(match->cnf);
    if (match != nullptr && !match->before.uid.empty() && match->before.uid == listed.uid &&
        match->before.resource_version == listed.resource_version) {
      // The snapshot is the Node as listed: it moves to the listed Nodes.
      match->listed_in = &work.nodes;
      match->listed_at = work.nodes.size();
      work.nodes.push_back(std::move(match->before));
      continue;
    }
    if (match == nullptr && deleting) continue;
    v1::Node whole;
    if (Error err = r.Client->Get(kube::KeyOf(listed), whole, stop)) {
      if (kube::IsNotFound(err)) continue;  // gone since it was listed
      return err;
    }
    if (match != nullptr) {
      work.nodes.push_back(std::move(whole));
      continue;
    }
    auto gone = std::make_shared<nodeData>();
    gone->cur = std::move(whole);
    gone->def = &def;
    gone->cIns = &work.cluster;
    teardownNodeForCluster(r, stop, data, gone);
  }
  // An existing Node not listed by its Cluster's UID is one whose Cluster was made again in this
  // pass; it gets the new labels with its write. The entry of a Node this pass makes stays when
  // its task makes it (stepUpsertNodes looks after the tasks ran).
  for (const auto& p : prepared) {
    if (!p->Snapshot().uid.empty()) {
      keep.insert(p->cnf);
    } else if (!deleting && p->cnf != nullptr) {
      keep.insert(p->cnf);
      work.made.push_back(p);
    }
  }
  // A node config entry stays from the first pass in which its Node is listed or made.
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

}  // namespace

Error prepareNodesForCluster(const ProvisionReconciler& r, std::stop_token stop,
                             provisionStepData& data, clusterWork& work) {
  static const v1::ClusterSizing kNoSizing;
  const v1::ClusterDefinition& cdef = *work.def;
  const v1::NodeDefinition& def = nodeDefinitionOf(cdef);
  record::List<v1::Opt<v1::NodeProvision>>& entries = work.clsPrv->nodes;
  v1::ClusterConfig& ccnf = *work.clsCnf;
  if (Error err = sanityCheckNodes(cdef.sizing ? *cdef.sizing : kNoSizing, entries, cdef.name)) {
    return Errorf("sanity check nodes failed: %w", err);
  }
  const bool deleting = beingDeleted(data.prv);
  std::vector<std::shared_ptr<nodeData>> prepared;
  // The node config entries given to a node of this pass: nodes that have no name yet each get
  // their own.
  std::set<const v1::NodeConfig*> taken;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) entries[i] = v1::NodeProvision{};
    v1::NodeProvision& entry = *entries[i];
    v1::NodeConfig* ncnf = nullptr;
    for (auto& c : ccnf.nodes) {
      if (c && c->actual == entry.actual && !taken.contains(c.get())) {
        ncnf = c.get();
        break;
      }
    }
    if (ncnf == nullptr) {
      ccnf.nodes.push_back(v1::NodeConfig{});
      ncnf = ccnf.nodes.back().get();
    }
    taken.insert(ncnf);
    auto node = std::make_shared<nodeData>();
    node->index = i;
    node->def = &def;
    node->prv = &entry;
    node->cnf = ncnf;
    node->cIns = &work.cluster;
    node->cDef = &cdef;
    if (Error err = prepareNodeForCluster(r, stop, data, work, *node)) return err;
    node->up_before_acted_on = !node->before.uid.empty();
    prepared.push_back(node);
    if (!deleting) upsertNodeForCluster(r, stop, data, node);
  }

  return listPreparedNodes(r, stop, data, work, prepared);
}

Error ProvisionReconciler::stepUpsertNodes(std::stop_token stop, provisionStepData& data) const {
  Error err;
  for (auto& [key, work] : data.cls) {
    if ((err = prepareNodesForCluster(*this, stop, data, work))) break;
  }
  // A node scaled down earlier is done with only once its removal is answered "success".
  if (!err && !beingDeleted(data.prv)) err = queueRemovedNodes(*this, stop, data);
  if (!err) err = handleQueueErrors(data.nodeQueue.Run());
  if (!err && !beingDeleted(data.prv)) {
    // The records of this pass: its Nodes' (those its tasks did not make too) and Endpoints'.
    std::set<std::string> used;
    const auto use = [&](const auto& object) {
      if (object.spec && !object.spec->dns_endpoint.empty()) used.insert(object.spec->dns_endpoint);
    };
    for (const auto& [key, work] : data.cls) {
      for (const v1::Node& node : work.nodes) use(node);
      for (const auto& node : work.made) use(node->cur);
      for (const v1::Endpoint& ep : work.endpoints) use(ep);
    }
    err = deleteUnnamedDNSEndpoints(*this, stop, data.log, data.prvLabels.Namespace(), data.prv.uid,
                                    used);
  }
  // The entry of a Node that was not made (its tasks stopped first, or did not run) goes, as a
  // later pass lists no Node for it.
  for (auto& [key, work] : data.cls) {
    for (const auto& node : work.made) {
      if (!node->cur.uid.empty() || node->cnf == nullptr) continue;
      std::erase_if(work.clsCnf->nodes,
                    [&](const auto& entry) { return entry && entry.get() == node->cnf; });
      node->cnf = nullptr;
    }
    work.made.clear();
  }
  if (err) return err;
  // The names of the objects this and the steps before made, in one write (a step that stops the
  // pass has the status hook write them).
  return flushProvision(stop, data);
}

}  // namespace tessaly::controllers::service
