#include "controllers/service/cluster.h"

#include <algorithm>
#include <chrono>

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "controllers/service/common.h"
#include "errlist/errlist.h"
#include "kube/manager/controller.h"
#include "reconciler/reason.h"
#include "topology/topology.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error ClusterReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Cluster>()
      .Owns<core::v1::ConfigMap>()
      .Watches<v1::Instance>(uidLabelMapper<v1::ClusterList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Endpoint>(labelMapper<v1::ClusterList>(*this, v1::LabelCluster, kNamespaced))
      .Watches<v1::Node>(labelMapper<v1::ClusterList>(*this, v1::LabelCluster, kNamespaced))
      // The pods the topology queries of the cluster and instance scopes select carry their
      // Instance's UID: a change of one reaches the Clusters of that Instance.
      .Watches<core::v1::Pod>(labelMapper<v1::ClusterList>(*this, v1::LabelInstance, kNamespaced))
      .Complete(*this);
}

namespace {

// How soon a Cluster whose topology is unhealthy looks again: what it waits for (a pod of a
// global query, a name the DNS server does not resolve yet) may change without any event here.
constexpr kube::Duration kUnhealthyRequeue = std::chrono::seconds(15);

}  // namespace

Result<kube::ReconcileResult> ClusterReconciler::Reconcile(const kube::Request& request,
                                                           std::stop_token stop) {
  clusterStepData data;
  data.log = Log.With("Cluster", request.String());
  if (auto ended = FetchObject(stop, request, data.cluster, data.clusterBefore)) {
    if (*ended) {  // the Cluster is gone: so is the time of its last status write
      std::lock_guard lock(statuses_->mu);
      statuses_->writtenAt.erase(request.String());
      recordWaits_->Forget(request.String());
      firstStatus_->Done(request.String());
    }
    return *ended;
  }
  if (auto ended =
          releaseFromGoneProvision(*this, stop, data.log, data.cluster, data.clusterBefore)) {
    return *ended;
  }
  Result<kube::ReconcileResult> result =
      runSteps(*this, stop, data, data.cluster,
               {&ClusterReconciler::stepInitCluster, &ClusterReconciler::stepGetInstance,
                &ClusterReconciler::stepStableReference, &ClusterReconciler::stepUpsertTopology,
                &ClusterReconciler::stepFindEndpoints, &ClusterReconciler::stepUpdateCluster});
  if (result && data.errs && result->requeue_after > kUnhealthyRequeue) {
    result->requeue_after = kUnhealthyRequeue;
  }
  requeueWithin(result, data.retryAfter);
  return result;
}

Error ClusterReconciler::stepInitCluster(std::stop_token /*stop*/,
                                         clusterStepData& /*data*/) const {
  // The labels map is a value here: there is always one to write into.
  return {};
}

Error ClusterReconciler::stepGetInstance(std::stop_token stop, clusterStepData& data) const {
  const kube::ObjectKey key{data.cluster.namespace_,
                            data.cluster.spec.has_value() ? data.cluster.spec->instance : ""};
  if (key.name.empty()) {
    return Errorf("unable to fetch instance %s: %w", key.namespace_ + "/",
                  Error::New("the cluster names no instance"));
  }
  if (Error err = Client->Get(key, data.instance, stop)) {
    return Errorf("unable to fetch instance %s: %w", key.namespace_ + "/" + key.name, err);
  }
  return {};
}

Error ClusterReconciler::stepStableReference(std::stop_token stop, clusterStepData& data) const {
  data.cluster.labels[v1::LabelCluster] = data.cluster.uid;
  data.cluster.labels[v1::LabelInstance] = data.instance.uid;
  const elementOutcome element = settleElementLabel(
      *Client, stop, data.cluster, provisionEntry::kCluster, *recordWaits_, RecordWait, Now());
  if (element.wait) {
    data.labelsWait = true;
    data.retryAfter = element.wait;
    return {};
  }
  return Update(stop, data.cluster, data.clusterBefore);
}

Error ClusterReconciler::stepUpsertTopology(std::stop_token stop, clusterStepData& data) const {
  core::v1::ConfigMap cm;
  core::v1::ConfigMap before;
  if (Error err = getOwnedConfigMap(*this, stop, data.cluster, cm, before)) return err;
  const bool is_new = cm.uid.empty();
  // A Cluster being deleted gets no new config map (the collector would take it).
  if (is_new) {
    Result<bool> deleting = beingDeletedNow(*this, stop, data.cluster);
    if (!deleting) return Errorf("unable to fetch cluster: %w", deleting.error());
    if (*deleting) return {};
  }
  // A new config map gets the topology when its queries answer, so it is not written again for
  // it by the pass its creation brings; when they fail it is made without it, as before any
  // query, and that next pass reports what failed. A dry run makes no config map: its passes
  // ask the resolver nothing.
  if (is_new && !DryRun && !applyTopologyData(stop, cm, data, false)) {
    return Upsert(stop, cm, before);
  }
  if (Error err = applyTopologyData(stop, cm, data, is_new)) {
    if (Is(err, topology::ErrUnhealthyQueryResults)) {
      data.errs = errlist::Append(data.errs, err);
      return {};
    }
    return Errorf("unable to apply expected topology data: %w", err);
  }
  return Upsert(stop, cm, before);
}

Error ClusterReconciler::applyTopologyData(std::stop_token stop, core::v1::ConfigMap& cm,
                                           clusterStepData& data, bool is_new) const {
  record::Map<std::string> labels;
  record::Map<std::string> annotations;
  for (const meta::v1::ObjectMeta* meta :
       {static_cast<const meta::v1::ObjectMeta*>(&data.instance),
        static_cast<const meta::v1::ObjectMeta*>(&data.cluster)}) {
    if (Error err = structmerge::Merge(&labels, meta->labels, &merge::MergeOptions)) return err;
    if (Error err = structmerge::Merge(&annotations, meta->annotations, &merge::MergeOptions)) {
      return err;
    }
  }
  std::string document;
  if (!is_new) {
    topology::Lookuper lookuper{.Client = Client, .Resolver = Resolver};
    Result<topology::results> answers = lookuper.Query(stop, data.instance, data.cluster);
    if (!answers) return answers.error();
    Result<std::string> text = answers->Data();
    if (!text) return text.error();
    document = std::move(*text);
  }
  // Nothing changes before every part is known, so a failure leaves the config map as it was.
  if (Error err = structmerge::Merge(&cm.labels, labels, &merge::MergeOptions)) return err;
  if (Error err = structmerge::Merge(&cm.annotations, annotations, &merge::MergeOptions)) {
    return err;
  }
  if (!is_new) cm.data["topology.yaml"] = std::move(document);
  return {};
}

Error ClusterReconciler::stepFindEndpoints(std::stop_token stop, clusterStepData& data) const {
  v1::EndpointList list;
  kube::ListOptions options;
  options.namespace_ = data.cluster.namespace_;
  options.labels = {{v1::LabelCluster, data.cluster.uid}};
  if (Error err = Client->List(list, options, stop)) return err;
  data.endpoints = std::move(list.items);
  return {};
}

Error ClusterReconciler::stepUpdateCluster(std::stop_token stop, clusterStepData& data) const {
  // Labels that wait are not this write's: it compares the status alone. A Cluster without a
  // status yet gets its first one from the pass that writes them, shortly after.
  if (data.labelsWait) {
    if (!data.clusterBefore.status.has_value()) return {};
    data.cluster.labels = data.clusterBefore.labels;
  }
  v1::ClusterStatusWithEndpoints& status = data.cluster.status.emplace();
  status.endpoints.MarkPresent();
  for (const v1::Endpoint& endpoint : data.endpoints) {
    v1::EndpointsGrouped& entry =
        status.endpoints[endpoint.spec.has_value() ? endpoint.spec->name : std::string()];
    if (endpoint.status.has_value()) {
      entry.addresses = endpoint.status->addresses;
      entry.ports = endpoint.status->ports;
    }
  }
  for (auto& [name, entry] : status.endpoints) {
    std::ranges::stable_sort(entry.addresses, [](const auto& a, const auto& b) {
      return (a.has_value() ? a->fqdn : std::string()) < (b.has_value() ? b->fqdn : std::string());
    });
    std::ranges::stable_sort(entry.ports, [](const auto& a, const auto& b) {
      return (a.has_value() ? a->port : 0) < (b.has_value() ? b->port : 0);
    });
  }
  status.phase = v1::StatusPhaseOk;
  status.reason.clear();
  if (data.errs) {
    status.phase = v1::StatusPhaseWaiting;
    status.reason = reconciler::BoundReason(data.errs.Message());
  }
  const std::string key = kube::KeyOf(data.cluster).String();  // as the request names it
  const auto& shown = data.clusterBefore.status;
  const bool changed = !shown.has_value() || *shown != status;
  if (!shown.has_value() && !data.errs && !DryRun &&
      std::ranges::any_of(data.endpoints,
                          [](const v1::Endpoint& ep) { return !ep.status.has_value(); })) {
    if (std::optional<std::chrono::nanoseconds> left =
            firstStatus_->Hold(key, FirstStatusWait, Now())) {
      data.log.Debug("an endpoint without a status yet, first status later");
      data.cluster.status = shown;
      sooner(data.retryAfter, *left);
      return {};
    }
  }
  if (changed && shown.has_value() && addsToEndpoints(*shown, status)) {
    if (std::optional<std::chrono::nanoseconds> held = holdEndpoints(key)) {
      // Written when the interval ends, as it is then; until then the Cluster shows a part of it.
      data.log.Debug("cluster endpoints grew, written later", "after", held->count());
      data.cluster.status = shown;
      sooner(data.retryAfter, *held);
      return {};
    }
  }
  if (Error err = UpdateStatus(stop, data.cluster, data.clusterBefore)) return err;
  if (!shown.has_value()) firstStatus_->Done(key);
  if (changed) noteStatusWritten(key);
  return {};
}

std::optional<std::chrono::nanoseconds> ClusterReconciler::holdEndpoints(
    const std::string& key) const {
  if (EndpointsWriteInterval.count() <= 0) return std::nullopt;
  const auto now = Now();
  std::lock_guard lock(statuses_->mu);
  const auto it = statuses_->writtenAt.find(key);
  if (it == statuses_->writtenAt.end()) return std::nullopt;
  const auto due = it->second + EndpointsWriteInterval;
  if (now >= due) return std::nullopt;
  return due - now;
}

void ClusterReconciler::noteStatusWritten(const std::string& key) const {
  if (EndpointsWriteInterval.count() <= 0) return;
  const auto now = Now();
  std::lock_guard lock(statuses_->mu);
  statuses_->writtenAt[key] = now;
}

bool addsToEndpoints(const v1::ClusterStatusWithEndpoints& shown,
                     const v1::ClusterStatusWithEndpoints& now) {
  if (shown.phase != now.phase || shown.reason != now.reason) return false;
  const auto contains_all = [](const auto& part, const auto& whole) {
    return std::ranges::all_of(
        part, [&](const auto& item) { return std::ranges::find(whole, item) != whole.end(); });
  };
  for (const auto& [name, entry] : shown.endpoints) {
    const auto it = now.endpoints.find(name);
    if (it == now.endpoints.end()) return false;
    if (!contains_all(entry.ports, it->second.ports)) return false;
    if (!contains_all(entry.addresses, it->second.addresses)) return false;
  }
  return true;
}

}  // namespace tessaly::controllers::service
