// The end of a Provision pass: the companion hears that the service is up (step 19), the Config
// and the final status are written (step 20), and a Provision being deleted is torn down and
// released (step 21), also one whose stored document does not decode; a Provision being deleted
// without its finalizer is not torn down again.
#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/labels.h"
#include "apis/record/json.h"
#include "apis/service/v1/operation.h"
#include "apis/task/v1/task.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_element.h"
#include "controllers/service/provision_internal.h"
#include "controllers/service/provision_node.h"
#include "kube/client/client.h"
#include "reconciler/reason.h"
#include "utils/lookup/lookup.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace {

// The finalizer of a deletion that waits for the dependents of the object.
constexpr std::string_view kForegroundDeletion = "foregroundDeletion";

// The objects of kind L in `ns` that carry the Provision's UID label, ordered by name; with
// `parts`, only those parts of each (with its identity); with `being_deleted_only`, the reader may
// leave out those not being deleted.
template <class L>
Result<L> listOfProvision(const reconciler::CommonReconciler& rec, std::stop_token stop,
                          const std::string& ns, const std::string& uid,
                          std::vector<std::vector<std::string>> parts = {},
                          bool being_deleted_only = false) {
  L list;
  kube::ListOptions options;
  options.namespace_ = ns;
  options.labels[v1::LabelProvision] = uid;
  options.parts = std::move(parts);
  options.being_deleted_only = being_deleted_only;
  if (Error err = rec.Client->List(list, options, stop)) return Fail(std::move(err));
  std::sort(list.items.begin(), list.items.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

// One object the teardown holds, to be released.
struct heldObject {
  std::string name;  // namespace/name
  std::function<Error()> release;
};

// The Provision's objects of kind L that FinalizerTeardown holds (with `deleted_only`, those
// being deleted), added to `out`. Only their finalizers and deletion marks are listed: the few
// held ones are read whole when they are released, so that their write carries all of them.
template <class L>
Error collectHeld(const reconciler::CommonReconciler& rec, std::stop_token stop,
                  const v1::Provision& prv, std::string_view what, bool deleted_only,
                  std::vector<heldObject>& out) {
  auto listed = listOfProvision<L>(rec, stop, prv.namespace_, prv.uid, heldParts(), deleted_only);
  if (!listed) return Errorf("unable to lookup %s: %w", what, listed.error());
  for (auto& item : listed->items) {
    if (std::find(item.finalizers.begin(), item.finalizers.end(), FinalizerTeardown) ==
        item.finalizers.end()) {
      continue;
    }
    if (deleted_only && !beingDeleted(item)) continue;
    std::string name = item.namespace_ + "/" + item.name;
    out.push_back({std::move(name), [&rec, stop, listed_item = std::move(item)]() -> Error {
                     std::remove_cvref_t<decltype(listed_item)> held;
                     if (Error err = rec.Client->Get(kube::KeyOf(listed_item), held, stop)) {
                       if (kube::IsNotFound(err)) return {};  // gone meanwhile: nothing holds it
                       return objerror::NewObjectError("unable to release", listed_item, err);
                     }
                     if (Error err = releaseFromTeardown(rec, stop, held)) {
                       return objerror::NewObjectError("unable to release", held, err);
                     }
                     return {};
                   }});
  }
  return {};
}

Result<std::vector<heldObject>> heldObjects(const reconciler::CommonReconciler& rec,
                                            std::stop_token stop, const v1::Provision& prv,
                                            bool deleted_only) {
  std::vector<heldObject> out;
  if (Error err = collectHeld<v1::NodeList>(rec, stop, prv, "actual nodes", deleted_only, out)) {
    return Fail(std::move(err));
  }
  if (Error err =
          collectHeld<v1::EndpointList>(rec, stop, prv, "actual endpoints", deleted_only, out)) {
    return Fail(std::move(err));
  }
  if (Error err =
          collectHeld<v1::ClusterList>(rec, stop, prv, "actual clusters", deleted_only, out)) {
    return Fail(std::move(err));
  }
  if (Error err =
          collectHeld<v1::InstanceList>(rec, stop, prv, "actual instance", deleted_only, out)) {
    return Fail(std::move(err));
  }
  return out;
}

Error releaseAll(const std::vector<heldObject>& held) {
  for (const heldObject& h : held) {
    if (Error err = h.release()) return err;
  }
  return {};
}

// Releases every object of the Provision that its teardown held, whatever the pass found of it:
// the collector (or whoever deleted it) may then take it.
Error releaseHeldObjects(const reconciler::CommonReconciler& rec, std::stop_token stop,
                         const v1::Provision& prv) {
  auto held = heldObjects(rec, stop, prv, false);
  if (!held) return held.error();
  return releaseAll(*held);
}

// Deletes the Operations the companion made for the teardown: those of the Provision without an
// owner (made while it was being deleted, so that no collector took them before their outcome was
// read).
Error deleteTeardownOperations(const reconciler::CommonReconciler& rec, std::stop_token stop,
                               const v1::Provision& prv) {
  auto listed = listOfProvision<v1::OperationList>(rec, stop, prv.namespace_, prv.uid);
  if (!listed) return Errorf("unable to lookup operations: %w", listed.error());
  for (const v1::Operation& op : listed->items) {
    if (!op.owner_references.empty()) continue;
    if (Error err = rec.Delete(stop, op); err && !kube::IsNotFound(err)) {
      return objerror::NewObjectError("unable to teardown", op, err);
    }
  }
  return {};
}

// Whether an earlier pass of the teardown went on from the answer before the service goes: an
// Operation of a later teardown hook (a node's eviction or removal, the service's removal) of the
// Provision exists. That answer is then final for the teardown.
Result<bool> teardownWentOn(const reconciler::CommonReconciler& rec, std::stop_token stop,
                            const v1::Provision& prv) {
  auto listed = listOfProvision<v1::OperationList>(rec, stop, prv.namespace_, prv.uid);
  if (!listed) return Fail(Errorf("unable to lookup operations: %w", listed.error()));
  for (const v1::Operation& op : listed->items) {
    const std::string& event = meta::v1::LabelOf(op, v1::LabelOperationEvent);
    if (event == task::v1::ProcedureEvictNode || event == task::v1::ProcedureRemovedNode ||
        event == task::v1::ProcedureRemovedService) {
      return true;
    }
  }
  return false;
}

// What the service hooks see: every Cluster of the pass, and the Nodes of those that exist.
struct serviceView {
  companion::ClusterRefs clusters;
  companion::NodeRefs nodes;
};

serviceView viewOf(const provisionStepData& data) {
  serviceView view;
  view.clusters.reserve(data.clusters.size());
  for (const auto& [name, key] : data.clusters)
    view.clusters.emplace_back(*data.ClusterNamed(name));
  for (const auto& [key, work] : data.cls) {
    if (work.cluster.uid.empty()) continue;
    view.nodes.insert(view.nodes.end(), work.nodes.begin(), work.nodes.end());
  }
  return view;
}

const v1::Instance& instanceOf(const provisionStepData& data) {
  static const v1::Instance kNoInstance;
  return data.ins ? *data.ins : kNoInstance;
}

}  // namespace

Error ProvisionReconciler::stepEnrichInstance(std::stop_token stop, provisionStepData& data) const {
  if (beingDeleted(data.prv)) return {};
  const serviceView view = viewOf(data);
  return companionCall(data,
                       data.companion->ServiceUpAfter(stop, data.def, data.prv, instanceOf(data),
                                                      view.clusters, view.nodes),
                       setUpCompleted(data), "ServiceUpAfter");
}

Error ProvisionReconciler::stepUpdateProvision(std::stop_token stop,
                                               provisionStepData& data) const {
  if (beingDeleted(data.prv)) return {};
  v1::ProvisionStatus& status = data.prv.status.Ensure();
  status = v1::ProvisionStatus{};
  status.init_complete = true;
  status.phase = v1::StatusPhaseOk;
  applyProgressText(status, provisionProgress(data).Calculate());
  if (Error err = upsertConfig(stop, data)) {
    status.phase = v1::StatusPhaseError;
    status.reason = reconciler::BoundReason(err.Message());
  }
  return UpdateStatus(stop, data.prv, data.prvBefore);
}

Error ProvisionReconciler::stepTeardownProvision(std::stop_token stop,
                                                 provisionStepData& data) const {
  if (!beingDeleted(data.prv)) return {};
  data.nodeQueue.Clear();
  const serviceView view = viewOf(data);
  const v1::Instance& ins = instanceOf(data);
  Result<bool> went_on = teardownWentOn(*this, stop, data.prv);
  if (!went_on) return went_on.error();
  if (Error err = companionCall(data,
                                data.companion->ServiceDownBefore(stop, data.def, data.prv, ins,
                                                                  view.clusters, view.nodes),
                                *went_on, "ServiceDownBefore")) {
    return err;
  }

  for (const auto& [key, work] : data.cls) {
    for (const v1::Node& node : work.nodes) {
      auto gone = std::make_shared<nodeData>();
      gone->cur = node;
      gone->cIns = &work.cluster;
      teardownNodeForCluster(*this, stop, data, gone);
    }
  }
  if (Error err = queueRemovedNodes(*this, stop, data)) return err;
  if (Error err = handleQueueErrors(data.nodeQueue.Run())) return err;

  for (const auto& [key, work] : data.cls) {
    for (const v1::Endpoint& ep : work.endpoints) {
      if (ep.uid.empty()) continue;
      if (Error err = releaseFromTeardown(*this, stop, ep)) {
        return objerror::NewObjectError("unable to teardown", ep, err);
      }
      if (Error err = Delete(stop, ep); err && !kube::IsNotFound(err)) {
        return objerror::NewObjectError("unable to teardown", ep, err);
      }
      const std::string& dns = ep.spec ? ep.spec->dns_endpoint : std::string();
      if (Error err = teardownDNSEndpointRef(*this, stop, data.log, dns, data.prv.uid)) return err;
    }
  }

  if (Error err =
          companionCall(data, data.companion->ServiceDownAfter(stop, data.def, data.prv, ins))) {
    return err;
  }

  // DNS record objects have no owner that would take them along: those of entries removed from
  // the Provision earlier, or whose Node or Endpoint was gone, would stay for good.
  if (Error err = teardownDNSEndpointsOf(*this, stop, data.log, data.prv.uid)) return err;

  // A Provision whose deletion waits for its dependents (in the foreground) loses its finalizer
  // first: releasing what it held lets that deletion go on, which changes the Provision under this
  // pass. Any other loses it last: once it is gone, nothing would release what it held.
  const bool waits_for_dependents =
      std::find(data.prv.finalizers.begin(), data.prv.finalizers.end(), kForegroundDeletion) !=
      data.prv.finalizers.end();
  std::erase(data.prv.finalizers, FinalizerProvision);
  if (waits_for_dependents) {
    if (Error err = writeFinalizers(stop, data)) return err;
  }
  if (Error err = releaseHeldObjects(*this, stop, data.prv)) return err;
  if (!waits_for_dependents) {
    if (Error err = writeFinalizers(stop, data)) return err;
  }
  // Last, as a pass that stops before the Provision is released must find them again.
  return deleteTeardownOperations(*this, stop, data.prv);
}

namespace {

// The companion of a teardown from records: the event companion when a dependency the Instance
// recorded is the instance of an operator whose version asks for it, else the no-op companion.
Error recordedCompanion(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
                        const v1::Instance& ins) {
  if (!ins.spec) return {};
  // In key order, as the Operation reconciler finds the operator that answers.
  for (const auto& [key, entry] : ins.spec->dependencies) {
    if (!entry || entry->actual.empty()) continue;
    const std::string& ns = entry->namespace_.empty() ? ins.namespace_ : entry->namespace_;
    v1::Instance dep;
    if (Error err = r.Client->Get({ns, entry->actual}, dep, stop)) {
      if (!kube::IsNotFound(err)) {
        return Errorf("unable to find dependency instance %s/%s: %w", ns, entry->actual, err);
      }
      data.log.Warn("dependency instance not found", "dependency", key, "error", err);
      continue;
    }
    v1::DefinitionReference ref;
    ref.vendor = meta::v1::LabelOf(dep, v1::LabelDefinitionVendor);
    ref.name = meta::v1::LabelOf(dep, v1::LabelDefinitionName);
    ref.version = meta::v1::LabelOf(dep, v1::LabelDefinitionVersion);
    auto found = r.DefinitionMerger->Lookupers.FindByReference(stop, ref);
    if (!found) {
      data.log.Warn("dependency definition not found", "dependency", key, "error", found.error());
      continue;
    }
    if (!found->spec || !found->spec->operator_) continue;
    data.opDef = *found->spec->operator_;
    if (usesEventCompanion(found->spec->operator_->version)) {
      data.companion =
          r.EventCompanion(r.Client, r.Scheme, data.log.With("companion", "v1"), r.DryRun);
    }
    return {};
  }
  return {};
}

}  // namespace

Error ProvisionReconciler::releaseDeletedByHand(std::stop_token stop,
                                                provisionStepData& data) const {
  if (beingDeleted(data.prv) || data.prv.uid.empty() || DryRun) return {};
  auto held = heldObjects(*this, stop, data.prv, true);
  if (!held) return held.error();
  if (held->empty()) return {};
  // A deletion of the Provision in the foreground marks its objects too, and the view of the
  // Provision may not show that deletion yet: a write of the Provision as this pass read it fails
  // with a conflict unless it is as stored, not being deleted. Only then are they let go.
  v1::Provision fence = data.prvBefore;
  if (Error err = Client->Update(fence, stop)) return err;
  for (const heldObject& h : *held) {
    data.log.Warn("object of the provision deleted by hand, letting it go", "name", h.name);
  }
  return releaseAll(*held);
}

Error ProvisionReconciler::writeFinalizers(std::stop_token stop, provisionStepData& data) const {
  if (!data.prvDocument) return Update(stop, data.prv, data.prvBefore);
  std::string_view metadata;
  if (!record::json::FindMember(*data.prvDocument, "metadata", metadata)) {
    return Error::New("the stored provision has no metadata");
  }
  const std::string finalizers =
      nlohmann::json(
          std::vector<std::string>(data.prv.finalizers.begin(), data.prv.finalizers.end()))
          .dump();
  std::optional<std::string> edited = kube::ReplaceMember(metadata, "finalizers", finalizers);
  if (edited) edited = kube::ReplaceMember(*data.prvDocument, "metadata", *edited);
  if (!edited) return Error::New("the stored provision is no JSON object");
  data.log.Info("update resource", "resource", data.prv.namespace_ + "/" + data.prv.name,
                "finalizers", finalizers);
  if (DryRun) return {};
  Result<kube::GroupVersionKind> kind = getGroupVersionKind(data.prv);
  if (!kind) return kind.error();
  return Client->WriteDocument(*kind, *edited, stop);
}

std::optional<Result<kube::ReconcileResult>> ProvisionReconciler::tearDownUndecodable(
    std::stop_token stop, const kube::Request& request, provisionStepData& data) const {
  std::optional<kube::UndecodableObject> bad = Client->Undecodable(request, data.prv);
  if (!bad || bad->document == nullptr) return std::nullopt;
  v1::Provision stored;
  if (stored.UnmarshalJson(kube::KeepMembers(*bad->document, {"metadata"})) ||
      !beingDeleted(stored) || stored.uid.empty()) {
    return std::nullopt;
  }
  // The reference and the recorded Instance name, each member that decodes on its own: the
  // teardown's Operations are named after the spec's name, and the Instance is found by its name.
  std::string_view spec;
  if (record::json::FindMember(*bad->document, "spec", spec)) {
    v1::ProvisionSpec& kept = stored.spec.emplace();
    for (std::string_view key : {"vendor", "name", "version", "actual"}) {
      v1::ProvisionSpec member;
      if (record::json::Unmarshal(kube::KeepMembers(spec, {key}), member)) continue;
      if (key == "vendor") kept.vendor = std::move(member.vendor);
      if (key == "name") kept.name = std::move(member.name);
      if (key == "version") kept.version = std::move(member.version);
      if (key == "actual") kept.actual = std::move(member.actual);
    }
  }
  data.prv = stored;
  data.prvBefore = std::move(stored);
  if (std::find(data.prv.finalizers.begin(), data.prv.finalizers.end(), FinalizerProvision) ==
      data.prv.finalizers.end()) {
    if (Error err = releaseAfterTeardown(stop, data)) return Fail(std::move(err));
    return kube::ReconcileResult{};
  }
  data.log.Warn("provision being deleted does not decode, tearing down what it recorded", "error",
                bad->error);
  data.prvDocument = bad->document;
  data.ignored = ignored_.get();
  using R = ProvisionReconciler;
  for (auto step : {&R::stepInitProvision, &R::stepCheckLegacyOperations, &R::setUpFromRecords,
                    &R::stepTeardownProvision}) {
    Error err = (this->*step)(stop, data);
    if (!err) continue;
    // No status is written, as none can be read: the change of an Operation or of a held object
    // brings the next pass.
    if (reconciler::IsWaiting(err)) {
      data.log.Info("reconciler waiting", "error", err);
      return kube::ReconcileResult{};
    }
    // Passed on, it is logged by the controller that retries it.
    if (!reconciler::IsPermanent(err)) return Fail(std::move(err));
    data.log.Error("reconciler error", "error", err);
    return kube::ReconcileResult{};
  }
  return kube::ReconcileResult{};
}

Error ProvisionReconciler::releaseAfterTeardown(std::stop_token stop,
                                                provisionStepData& data) const {
  auto held = heldObjects(*this, stop, data.prvBefore, false);
  if (!held) return held.error();
  for (const heldObject& h : *held) {
    data.log.Warn("provision deleted without its finalizer, letting its object go", "name", h.name);
  }
  return releaseAll(*held);
}

Error ProvisionReconciler::setUpFromRecords(std::stop_token stop, provisionStepData& data) const {
  data.prv = data.prvBefore;  // as stored: nothing the failed set-up changed is written
  data.prvUnwritten = false;
  const std::string& ns = data.prv.namespace_;
  const std::string& uid = data.prv.uid;
  data.prvLabels =
      provisionLabels(ns, {{v1::LabelProvision, uid}, {v1::LabelProvisionName, data.prv.name}});
  data.cnf.reset();
  data.cnfBefore.reset();
  data.ins.reset();
  data.insBefore.reset();
  data.cls.clear();
  data.clusters.clear();
  data.prvDeps.clear();
  data.opDef.reset();
  data.ops.clear();
  data.nodeQueue.Clear();
  data.companion = std::make_unique<companion::NoopProvision>();

  // The Instance: by its recorded name, else the one that carries the Provision's UID.
  v1::Instance ins;
  const std::string actual = data.prv.spec ? data.prv.spec->actual : std::string();
  if (!actual.empty()) {
    if (Error err = Client->Get({ns, actual}, ins, stop)) {
      if (!kube::IsNotFound(err)) {
        return Errorf("unable to find actual instance %s/%s: %w", ns, actual, err);
      }
      ins = v1::Instance{};
    }
  }
  if (ins.uid.empty()) {
    auto listed = listOfProvision<v1::InstanceList>(*this, stop, ns, uid);
    if (!listed) return Errorf("unable to lookup actual instance: %w", listed.error());
    if (listed->items.size() == 1) ins = std::move(listed->items.front());
  }
  if (ins.uid.empty()) {
    data.log.Warn("no instance of the provision found, tearing down without companion");
  } else {
    v1::Config cnf;
    if (Error err = Client->Get({ins.namespace_, ins.name}, cnf, stop)) {
      if (!kube::IsNotFound(err)) return Errorf("unable to fetch config: %w", err);
    } else {
      data.cnf = cnf;
      data.cnfBefore = std::move(cnf);
    }
    if (Error err = recordedCompanion(*this, stop, data, ins)) return err;
    data.ins = ins;
    data.insBefore = std::move(ins);
  }

  // The Clusters, and the Nodes and Endpoints of each; those of no Cluster that exists go with
  // an empty one.
  auto clusters = listOfProvision<v1::ClusterList>(*this, stop, ns, uid);
  if (!clusters) return Errorf("unable to lookup actual clusters: %w", clusters.error());
  for (v1::Cluster& cls : clusters->items) {
    const ClusterKey key = data.cls.size();
    data.clusters[cls.name] = key;
    clusterWork& work = data.cls[key];
    work.clsBefore = cls;
    work.cluster = std::move(cls);
  }
  auto workOf = [&data](const std::string& cluster) -> clusterWork& {
    auto it = data.clusters.find(cluster);
    if (it != data.clusters.end()) return data.cls[it->second];
    // One past the Clusters: the work of everything whose Cluster is gone.
    return data.cls[data.clusters.size()];
  };
  auto nodes = listOfProvision<v1::NodeList>(*this, stop, ns, uid);
  if (!nodes) return Errorf("unable to lookup actual nodes: %w", nodes.error());
  for (v1::Node& node : nodes->items) {
    workOf(node.spec ? node.spec->cluster : std::string()).nodes.push_back(std::move(node));
  }
  auto endpoints = listOfProvision<v1::EndpointList>(*this, stop, ns, uid);
  if (!endpoints) return Errorf("unable to lookup actual endpoints: %w", endpoints.error());
  for (v1::Endpoint& ep : endpoints->items) {
    workOf(ep.spec ? ep.spec->cluster : std::string()).endpoints.push_back(std::move(ep));
  }
  return {};
}

}  // namespace tessaly::controllers::service
