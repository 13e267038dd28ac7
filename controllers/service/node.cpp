/*
 * Brings one Node's updatable pod, DNS record and status in line with its Cluster, Instance and
 * endpoints. Reconcile reads the Node into a fresh nodeStepData and passes it through the steps,
 * later ones building on what earlier ones left there: the cluster names the instance, both give
 * the Node's labels, and the pod found or made feeds the DNS record and the status. applyUpodSpec
 * and the helpers before it only compute the pod's wanted content; stepUpsertUpod sends it.
 * Between passes the reconciler remembers just its two wait tables, recordWaits_ and firstStatus_.
 */
#include "controllers/service/node.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apis/meta/v1/labels.h"
#include "apis/service/v1/group.h"
#include "controllers/service/common.h"
#include "controllers/service/common_dns.h"
#include "kube/manager/controller.h"
#include "reconciler/owner.h"
#include "utils/conv/join.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/inherit.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;
using meta::v1::LabelOf;
using nlohmann::json;

// The watches on Cluster and Instance find their Nodes through the UID labels that
// stepStableReference writes, so those labels must stay in step with the mappers here. DNS records
// are matched in all namespaces, because a record need not live in its Node's namespace.
Error NodeReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Node>()
      .Owns<upod::v1::UpdatablePod>()
      .Watches<kubefed::v1alpha1::DNSEndpoint>(
          labelMapper<v1::NodeList>(*this, v1::LabelNode, kAllNamespaces))
      .Watches<v1::Cluster>(uidLabelMapper<v1::NodeList>(*this, v1::LabelCluster, kNamespaced))
      .Watches<v1::Instance>(uidLabelMapper<v1::NodeList>(*this, v1::LabelInstance, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> NodeReconciler::Reconcile(const kube::Request& request,
                                                        std::stop_token stop) {
  nodeStepData data;
  data.log = Log.With("Node", request.String());
  if (auto ended = FetchObject(stop, request, data.node, data.nodeBefore)) {
    if (*ended) {  // the Node is gone
      // Both tables are keyed by the request's text. A leftover entry would give a later Node of
      // the same name a wait that had already started. A failed read also ends the pass but keeps
      // the entries, as the Node may still exist.
      recordWaits_->Forget(request.String());
      firstStatus_->Done(request.String());
    }
    return *ended;
  }
  if (auto ended = releaseFromGoneProvision(*this, stop, data.log, data.node, data.nodeBefore)) {
    return *ended;
  }
  // The order matters: stepGetInstance needs the cluster's spec, stepStableReference needs both
  // UIDs, stepUpsertUpod needs the record and the endpoints, and the last two steps read
  // data.upod.
  Result<kube::ReconcileResult> result =
      runSteps(*this, stop, data, data.node,
               {&NodeReconciler::stepInitNode, &NodeReconciler::stepGetCluster,
                &NodeReconciler::stepGetInstance, &NodeReconciler::stepStableReference,
                &NodeReconciler::stepGetDNS, &NodeReconciler::stepFindEndpoints,
                &NodeReconciler::stepUpsertUpod, &NodeReconciler::stepUpdateDNS,
                &NodeReconciler::stepUpdateNode});
  // Two steps can ask for an earlier pass through retryAfter: stepStableReference while the labels
  // wait for the Provision, and stepUpdateNode while the first status is held back.
  requeueWithin(result, data.retryAfter);
  return result;
}

namespace {

// Returns a reference, so the empty text for a Node without a spec has to be a static; otherwise
// the result refers into `node` and must not outlive it.
const std::string& specText(const v1::Node& node, std::string v1::NodeSpec::*field) {
  static const std::string kNone;
  return node.spec.has_value() ? (*node.spec).*field : kNone;
}

// A member of the pod template that holds another JSON type than the one it must hold.
Error podFieldError(const std::string& field, const json& value, const char* wanted) {
  return Errorf("pod template: %s is %s, not %s", field, jsonKindOf(value), wanted);
}

// The list under `key` of a template object, made empty when absent or null.
Result<json*> podList(json& object, const char* key, const std::string& prefix = "") {
  // operator[] adds a null member when the key is absent, which the next line turns into a list.
  // The returned pointer stays valid while other keys are added, since nlohmann::json keeps object
  // members in a std::map.
  json& member = object[key];
  if (member.is_null()) member = json::array();
  if (!member.is_array()) return Fail(podFieldError(prefix + key, member, "a list"));
  return &member;
}

}  // namespace

Error NodeReconciler::stepInitNode(std::stop_token /*stop*/, nodeStepData& data) const {
  data.node.labels.MarkPresent();
  return {};
}

Error NodeReconciler::stepGetCluster(std::stop_token stop, nodeStepData& data) const {
  return getNamed(*Client, stop, "cluster", data.node.namespace_,
                  specText(data.node, &v1::NodeSpec::cluster), data.cluster);
}

Error NodeReconciler::stepGetInstance(std::stop_token stop, nodeStepData& data) const {
  const std::string& name = data.cluster.spec.has_value() ? data.cluster.spec->instance : "";
  return getNamed(*Client, stop, "instance", data.node.namespace_, name, data.instance);
}

Error NodeReconciler::stepStableReference(std::stop_token stop, nodeStepData& data) const {
  data.node.labels[v1::LabelNode] = data.node.uid;
  data.node.labels[v1::LabelCluster] = data.cluster.uid;
  data.node.labels[v1::LabelInstance] = data.instance.uid;
  const elementOutcome element = settleElementLabel(*Client, stop, data.node, provisionEntry::kNode,
                                                    *recordWaits_, RecordWait, Now());
  data.elementServed = element.served;
  if (element.wait) {
    // Ends the step without an error, so the pod is still written in this pass. The new labels
    // remain on data.node in memory, where applyUpodSpec inherits from them; stepUpdateNode puts
    // the stored ones back before its status write.
    data.retryAfter = element.wait;
    return {};
  }
  return Update(stop, data.node, data.nodeBefore);
}

Error NodeReconciler::stepGetDNS(std::stop_token stop, nodeStepData& data) const {
  return readServedRecord(*Client, stop, data.node.name,
                          specText(data.node, &v1::NodeSpec::dns_endpoint), DNSDomain, data.dns,
                          data.dnsAwaited);
}

Error NodeReconciler::stepFindEndpoints(std::stop_token stop, nodeStepData& data) const {
  v1::EndpointList list;
  kube::ListOptions options;
  options.namespace_ = data.cluster.namespace_;
  // Selects by UID rather than by name, so endpoints labelled for an earlier cluster of the same
  // name do not match.
  options.labels = {{v1::LabelCluster, data.cluster.uid}};
  options.parts = {{"spec"}};  // only the specs' flags are read
  if (Error err = Client->List(list, options, stop)) return err;
  data.endpoints = std::move(list.items);
  return {};
}

Error NodeReconciler::stepUpsertUpod(std::stop_token stop, nodeStepData& data) const {
  const v1::Node& node = data.node;
  upod::v1::UpdatablePod found;
  upod::v1::UpdatablePod snapshot;
  if (Error err = Client->Get({node.namespace_, node.name}, found, stop)) {
    // Only a definite "not found" leads to a new pod; any other read error ends the step, so that
    // an existing pod is not taken for a missing one.
    if (!kube::IsNotFound(err)) return Errorf("unable to fetch upod: %w", err);
    // A Node being deleted gets no new pod: in a deletion in the foreground the collector has
    // taken it, and would take each one made again. Its record and status stay as they are.
    Result<bool> deleting = beingDeletedNow(*this, stop, node);
    if (!deleting) return Errorf("unable to fetch node: %w", deleting.error());
    // Leaves data.upod unset without an error; stepUpdateDNS and stepUpdateNode check for that and
    // do nothing.
    if (*deleting) return {};
    upod::v1::UpdatablePod& pod = data.upod.emplace();
    pod.name = node.name;
    pod.namespace_ = node.namespace_;
    pod.spec.MutableObject();
    pod.status.MutableObject();
    // The controller reference is what leads the pod's events back to this Node through Owns in
    // SetupWithManager.
    if (Error owner_err = reconciler::SetControllerReference(node, pod, *Scheme)) return owner_err;
    data.upodMade = true;
  } else {
    // The copy must be taken before the pod is changed, as Upsert gets both states. For a new pod
    // the snapshot stays empty.
    snapshot = found;
    data.upod = std::move(found);
  }
  upod::v1::UpdatablePod& pod = *data.upod;
  pod.labels.MarkPresent();
  pod.annotations.MarkPresent();
  if (Error err = applyUpodSpec(pod, data)) {
    return Errorf("unable to apply expected upod fields: %w", err);
  }
  return Upsert(stop, pod, snapshot);
}

namespace {

// The addresses of the cluster's endpoints, FQDNs and IPs each sorted on their own, as the pod's
// annotations under the endpoint's name.
void addEndpointAddresses(const v1::Cluster& cluster, record::Map<std::string>& annotations) {
  if (cluster.status.has_value()) {
    for (const auto& [name, group] : cluster.status->endpoints) {
      if (group.addresses.empty()) continue;
      std::vector<std::string> fqdns;
      std::vector<std::string> ips;
      for (const auto& address : group.addresses) {
        fqdns.push_back(address.has_value() ? address->fqdn : "");
        ips.push_back(address.has_value() ? address->ip : "");
      }
      std::sort(fqdns.begin(), fqdns.end());
      std::sort(ips.begin(), ips.end());
      annotations[v1::AnnotationPrefixEndpointFQDN + name] = conv::Join(fqdns, " ");
      annotations[v1::AnnotationPrefixEndpointIP + name] = conv::Join(ips, " ");
    }
  }
}

// The flags of the cluster's endpoints, under the endpoint's name, as labels or annotations.
void addEndpointFlags(const std::vector<v1::Endpoint>& endpoints, record::Map<std::string>& labels,
                      record::Map<std::string>& annotations) {
  for (const v1::Endpoint& ep : endpoints) {
    if (!ep.spec.has_value()) continue;
    for (const auto& flag : ep.spec->flags) {
      if (!flag.has_value()) continue;
      std::optional<std::string_view> raw;
      if (flag->value.present()) raw = flag->value.view();
      std::string value = conv::LabelString(conv::RawMessageToIntf(raw));
      // Flag "x" of endpoint "lb" gets the prefix followed by "lb.x", so equal flags of different
      // endpoints do not collide. Any target other than FlagToLabel makes it an annotation.
      std::string key = Sprintf("%s%s.%s", v1::EndpointFlagPrefix, ep.spec->name, flag->key);
      (flag->to == v1::FlagToLabel ? labels : annotations)[std::move(key)] = std::move(value);
    }
  }
}

// The limits of the node's pod: the node's quantities over the cluster's; a CPU and a RAM limit
// are required.
Result<v1::Limits> nodeLimits(const v1::Cluster& cluster, const v1::Node& node) {
  // The cluster's limits go in first and the node's are merged over them: a cluster with CPU 2 and
  // RAM 4Gi and a node with CPU 3 give CPU 3 and RAM 4Gi.
  v1::Limits limits;
  if (cluster.spec.has_value() && cluster.spec->limits.has_value()) {
    if (Error err = structmerge::Merge(&limits, *cluster.spec->limits, &merge::MergeOptions)) {
      return Fail(err);
    }
  }
  if (node.spec.has_value() && node.spec->limits.has_value()) {
    if (Error err = structmerge::Merge(&limits, *node.spec->limits, &merge::MergeOptions)) {
      return Fail(err);
    }
  }
  // Checked after both merges, so either source may supply the value. root_fs may stay unset;
  // applyUpodSpec then adds no quota annotation.
  if (!limits.cpu.has_value()) {
    return Fail(Errorf("%w CPU limit: neither the cluster nor this node specify a CPU limit",
                       ErrUnspecified));
  }
  if (!limits.ram.has_value()) {
    return Fail(Errorf("%w RAM limit: neither the cluster nor this node specify a RAM limit",
                       ErrUnspecified));
  }
  return limits;
}

// The parts every service pod has, laid into the pod spec `object`: the containers' limits and
// mounts of the cluster's and the Instance's config maps (the volumes), and the toleration.
Error addServiceParts(json& object, const v1::Limits& limits, const std::string& cluster,
                      const std::string& instance) {
  if (!object.is_object()) return podFieldError("spec", object, "an object");
  Result<json*> containers = podList(object, "containers");
  if (!containers) return containers.error();
  Result<json*> tolerations = podList(object, "tolerations");
  if (!tolerations) return tolerations.error();
  Result<json*> volumes = podList(object, "volumes");
  if (!volumes) return volumes.error();

  const json resources = {
      {"limits", {{"cpu", limits.cpu->String()}, {"memory", limits.ram->String()}}}};
  // These names must equal those of the volumes appended at the end: Kubernetes rejects a pod
  // whose mount names a volume it does not have.
  const json mounts =
      json::array({{{"name", kVolumeServiceCluster}, {"mountPath", kMountServiceCluster}},
                   {{"name", kVolumeService}, {"mountPath", kMountService}}});
  std::size_t index = 0;
  for (json& container : **containers) {
    if (!container.is_object()) {
      return podFieldError(Sprintf("containers[%d]", index), container, "an object");
    }
    Result<json*> own = podList(container, "volumeMounts", Sprintf("containers[%d].", index));
    if (!own) return own.error();
    // Replaces whatever resources the template gave, requests included. Each container gets the
    // full limits: with CPU 2, a pod of two containers may use 4 in total. The template's own
    // mounts, by contrast, are kept and added to.
    container["resources"] = resources;
    for (const json& m : mounts) (*own)->push_back(m);
    ++index;
  }
  (*tolerations)->push_back({{"operator", "Exists"}, {"effect", "NoExecute"}});
  (*volumes)->push_back(
      {{"name", kVolumeServiceCluster}, {"configMap", {{"name", Sprintf("%s-qel", cluster)}}}});
  (*volumes)->push_back(
      {{"name", kVolumeService}, {"configMap", {{"name", Sprintf("%s-qel", instance)}}}});
  return {};
}

}  // namespace

// Gathers everything in local maps and a local spec, and touches `pod` only in the last
// assignments, after every check has passed. Later sources win on the same key: inherited
// metadata, then DNS labels, then endpoint addresses and flags.
Error NodeReconciler::applyUpodSpec(upod::v1::UpdatablePod& pod, const nodeStepData& data) const {
  const v1::Node& node = data.node;
  const v1::Cluster& cluster = data.cluster;

  // Labels, annotations and flags of instance, cluster and node.
  auto [meta, inherit_err] = merge::InheritNodeMeta(data.instance, cluster, node);
  if (inherit_err) return inherit_err;
  record::Map<std::string> labels = std::move(meta.labels);
  record::Map<std::string> annotations = std::move(meta.annotations);
  dropElementLabel(labels, node);
  labels.MarkPresent();
  annotations.MarkPresent();

  if (!specText(node, &v1::NodeSpec::dns_endpoint).empty()) {
    if (Error err = mustSetDNSLabels(&data.dns, labels)) return err;
  }

  addEndpointAddresses(cluster, annotations);
  addEndpointFlags(data.endpoints, labels, annotations);

  // The pod spec: the cluster's template, then the node's.
  std::vector<const core::v1::PodSpec*> templates;
  if (cluster.spec.has_value() && cluster.spec->pod_spec.has_value()) {
    templates.push_back(&*cluster.spec->pod_spec);
  }
  if (node.spec.has_value() && node.spec->pod_spec.has_value()) {
    templates.push_back(&*node.spec->pod_spec);
  }
  auto [spec, spec_err] = merge::InheritPodSpec(templates);
  if (spec_err) return spec_err;

  // Once scheduled, a pod keeps its node.
  if (const std::string scheduled = pod.spec.NodeName(); !scheduled.empty()) {
    spec.SetNodeName(scheduled);
  } else if (const std::string& minion = specText(node, &v1::NodeSpec::minion); !minion.empty()) {
    // Overrides a node name from the templates, but only for a pod not scheduled yet: if the pod
    // runs on w1 and the Node's minion is changed to w2, it stays on w1.
    spec.SetNodeName(minion);
  }

  Result<v1::Limits> limits = nodeLimits(cluster, node);
  if (!limits) return limits.error();
  if (limits->root_fs.has_value()) {
    // The quantity's text gets a trailing B, so 10Gi becomes "10GiB".
    annotations[kAnnotationRootFSQuota] = Sprintf("%sB", limits->root_fs->String());
  }

  json& object = spec.MutableObject();
  if (Error err = addServiceParts(object, *limits, cluster.name, data.instance.name)) return err;

  // The pod's labels are replaced as a whole below, so this one must be carried over from the old
  // set first.
  if (const auto kept = pod.labels.find(upod::v1::LabelUpodNodeName); kept != pod.labels.end()) {
    labels[kept->first] = kept->second;
  }
  // Runs once every source has added its labels, flags included, and before the pod is changed.
  if (Error err = checkLabels(labels, "label")) return err;

  // Replaced, not merged: a label or annotation that its source no longer gives disappears from
  // the pod.
  pod.annotations = std::move(annotations);
  pod.labels = std::move(labels);
  pod.spec.Set(std::move(object));
  return {};
}

Error NodeReconciler::stepUpdateDNS(std::stop_token stop, nodeStepData& data) const {
  if (specText(data.node, &v1::NodeSpec::dns_endpoint).empty() || !data.upod) return {};
  // Not made yet: the Provision makes it with the pod's address, which the Node's status shows.
  if (data.dnsAwaited) return {};
  kubefed::v1alpha1::DNSEndpoint snapshot = data.dns;
  data.dns.labels.MarkPresent();
  // The watch on DNS records finds the Node by this label.
  data.dns.labels[v1::LabelNode] = data.node.uid;
  // Recorded with the Node's name (the Node is named after it), when the record is the Node's
  // Provision's: the Node's own element label has served.
  if ((data.elementServed || !data.nodeBefore.labels.contains(v1::LabelElement)) &&
      LabelOf(data.dns, v1::LabelProvision) == LabelOf(data.node, v1::LabelProvision)) {
    data.dns.labels.erase(v1::LabelElement);
  }
  auto& records = data.dns.spec.endpoints;
  if (!records.empty() && records.front().has_value()) {
    auto& targets = records.front()->targets;
    // Only the first record's targets are rebuilt. Without a pod IP the list becomes empty here,
    // although the Node's status keeps its last IP; dnsTargetsToWrite then decides whether the
    // change is sent.
    targets.clear();
    if (const std::string ip = data.upod->status.PodIP(); !ip.empty()) targets.push_back(ip);
  }
  if (!dnsTargetsToWrite(data.dns, snapshot)) return {};
  return Upsert(stop, data.dns, snapshot);
}

// Rebuilds the status from the pod alone. A dry run skips both postponements of a first status,
// since it creates no pod whose events could bring a later pass.
Error NodeReconciler::stepUpdateNode(std::stop_token stop, nodeStepData& data) const {
  if (!data.upod) return {};  // being deleted, without its pod
  v1::Node& node = data.node;
  // Labels that wait are not this write's: it compares the status alone.
  if (data.retryAfter) node.labels = data.nodeBefore.labels;
  // The pod made just now has come nowhere yet; its creation brings the pass that tells.
  if (data.upodMade && !node.status.has_value() && !DryRun) return {};
  const upod::v1::UpdatablePod& pod = *data.upod;
  const std::string old_ip = node.status.has_value() ? node.status->ip : "";
  v1::NodeStatus& status = node.status.emplace();
  status.pod_phase = pod.status.Phase();
  status.fqdn = LabelOf(pod, v1::LabelDNSFQDN);
  status.minion = pod.spec.NodeName();
  status.ip = pod.status.PodIP();
  if (status.ip.empty()) status.ip = old_ip;
  for (const core::v1::PortInfo& p : pod.spec.DeclaredContainerPorts()) {
    status.ports.push_back(v1::ProtoPort{.name = p.name, .protocol = p.protocol, .port = p.port});
  }
  // Stable, so that entries with the same port keep their declared order and the status does not
  // change between passes: 53/UDP, 53/TCP, 22 becomes 22, 53/UDP, 53/TCP.
  std::stable_sort(status.ports.begin(), status.ports.end(),
                   [](const auto& a, const auto& b) { return a->port < b->port; });
  // The emptiness check is needed because all_of is true for an empty list: a pod that reports no
  // containers is not ready.
  const std::vector<bool> ready = pod.status.ContainersReady();
  status.ready =
      !ready.empty() && std::all_of(ready.begin(), ready.end(), [](bool r) { return r; });

  // The order of the tests decides the reason: a Running pod lacking both IP and FQDN reports the
  // IP. On "ok" the reason stays empty, as the status was made anew.
  status.phase = v1::StatusPhaseWaiting;
  if (status.minion.empty()) {
    status.reason = "for node to be scheduled to a minion";
  } else if (status.pod_phase != "Running") {
    status.reason = "for node becoming running";
  } else if (status.ip.empty()) {
    status.reason = "for node getting an IP";
  } else if (status.fqdn.empty()) {
    status.reason = "for node getting a FQDN";
  } else if (status.ready) {
    status.phase = v1::StatusPhaseOk;
  } else {
    status.reason = "for node becoming ready";
  }
  if (!data.nodeBefore.status.has_value() && FirstStatusWait.count() > 0 && !DryRun) {
    const std::string key = kube::KeyOf(node).String();  // as the request names it
    // Not bound yet: the scheduler's bind brings the next pass.
    const bool unbound =
        status.minion.empty() && (status.pod_phase.empty() || status.pod_phase == "Pending");
    if (unbound) {
      // With a wait of 5s that began 2s ago, 3s are left and the next pass comes no later than
      // that. The status computed above is dropped, and that pass builds it again. Once the time
      // is up, Hold gives nothing and the "waiting" status is written.
      if (std::optional<std::chrono::nanoseconds> left =
              firstStatus_->Hold(key, FirstStatusWait, Now())) {
        data.log.Debug("pod not bound yet, first status later");
        sooner(data.retryAfter, *left);
        return {};
      }
    }
    // Reached when the pod is bound, has left the Pending phase or has used up the wait; the entry
    // is no longer needed, as a status is about to be written.
    firstStatus_->Done(key);
  }
  return UpdateStatus(stop, node, data.nodeBefore);
}

}  // namespace tessaly::controllers::service
