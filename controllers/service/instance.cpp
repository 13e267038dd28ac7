/*
 * Mirrors an Instance and the Clusters, Nodes and Endpoints found under it into one State of the
 * same name, then marks both as ok. A pass runs its steps in a fixed order over one
 * instanceStepData: read or prepare the State, label the Instance, build the snapshot, write the
 * State, write the Instance's status. Writes of the State are paced, and a State in error is set
 * back to ok after a growing delay. Both waits outlive a pass in stateErrors_, under its mutex and
 * keyed by namespace and name; a step that waits leaves the remaining time in retryAfter.
 */
#include "controllers/service/instance.h"

#include <algorithm>

#include "apis/compare/compare.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/state.h"
#include "controllers/service/common.h"
#include "kube/client/pace.h"
#include "kube/manager/controller.h"
#include "reconciler/owner.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

// Clusters, Nodes and Endpoints are matched through the LabelInstance label rather than by
// ownership, which is why stepStableReference puts that label on the Instance itself too.
Error InstanceReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Instance>()
      .Owns<v1::State>()
      .Watches<v1::Cluster>(labelMapper<v1::InstanceList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Node>(labelMapper<v1::InstanceList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Endpoint>(labelMapper<v1::InstanceList>(*this, v1::LabelInstance, kNamespaced))
      .Complete(*this);
}

// The release from a gone Provision comes before the steps, and when it ends the pass no State is
// read or written.
Result<kube::ReconcileResult> InstanceReconciler::Reconcile(const kube::Request& request,
                                                            std::stop_token stop) {
  instanceStepData data;
  data.log = Log.With("Instance", request.String());
  // A failed read ends the pass as well, but with an error in *ended, and then the waits are kept
  // for the retry.
  if (auto ended = FetchObject(stop, request, data.ins, data.insBefore)) {
    if (*ended) {  // the Instance is gone: so is what was kept of its State's failures
      std::lock_guard lock(stateErrors_->mu);
      // The State carries the Instance's name and namespace, so this key has to match the
      // "namespace/name" that stepUpsertState builds, or the entries would stay behind.
      stateErrors_->byState.erase(request.String());
      stateErrors_->snapshotChangedAt.erase(request.String());
    }
    return *ended;
  }
  if (auto ended = releaseFromGoneProvision(*this, stop, data.log, data.ins, data.insBefore)) {
    return *ended;
  }
  Result<kube::ReconcileResult> result =
      runSteps(*this, stop, data, data.ins,
               {&InstanceReconciler::stepGetState, &InstanceReconciler::stepStableReference,
                &InstanceReconciler::stepGetResourceStates, &InstanceReconciler::stepUpsertState,
                &InstanceReconciler::stepUpdateInstance});
  // A held write raises no event when its wait ends, so the pass itself has to come back by then.
  requeueWithin(result, data.retryAfter);
  return result;
}

// A State that is not found is prepared in memory and not written here. Its empty uid is what
// tells stepUpsertState that it has yet to be created.
Error InstanceReconciler::stepGetState(std::stop_token stop, instanceStepData& data) const {
  if (Error err =
          GetWithCopy(stop, {data.ins.namespace_, data.ins.name}, data.state, data.stateBefore)) {
    if (!kube::IsNotFound(err)) return Errorf("unable to fetch state: %w", err);
    data.state = v1::State{};
    data.state.name = data.ins.name;
    data.state.namespace_ = data.ins.namespace_;
    if (Error owner = reconciler::SetControllerReference(data.ins, data.state, *Scheme)) {
      return owner;
    }
    data.stateBefore = v1::State{};
  }
  return {};
}

// The value is the uid and not the name, so an Instance made again under an old name does not take
// over the Clusters labelled for its predecessor. This runs before the snapshot because
// findClusters selects by the same value.
Error InstanceReconciler::stepStableReference(std::stop_token stop, instanceStepData& data) const {
  data.ins.labels[v1::LabelInstance] = data.ins.uid;
  return Update(stop, data.ins, data.insBefore);
}

namespace {

// Keeps the order of a listing from showing up as a change of the snapshot. Absent entries and
// empty fields sort first, and equal ones keep their listed order: "b", "", "a" becomes "", "a",
// "b".
template <class T>
void stableSortBy(record::List<record::Opt<T>>& list, std::string T::*field) {
  std::ranges::stable_sort(list, [field](const record::Opt<T>& a, const record::Opt<T>& b) {
    static const std::string kNone;
    const std::string& x = a.has_value() ? (*a).*field : kNone;
    const std::string& y = b.has_value() ? (*b).*field : kNone;
    return x < y;
  });
}

// Whether the snapshot shows the Instance, or a Cluster, Node or Endpoint of it, without a phase
// or waiting: its reconciler writes the phase it comes to next. The dependencies are other
// Instances', which come up on their own.
bool comingUp(const v1::InstanceState& snapshot) {
  // An empty phase counts as pending because an object without a status leaves it empty in the
  // snapshot.
  const auto pending = [](const v1::StatusPhase& phase) {
    return phase.empty() || phase == v1::StatusPhaseWaiting;
  };
  if (pending(snapshot.phase)) return true;
  for (const auto& cluster : snapshot.clusters) {
    if (!cluster.has_value()) continue;
    if (pending(cluster->phase)) return true;
    for (const auto& node : cluster->nodes) {
      if (node.has_value() && pending(node->phase)) return true;
    }
    for (const auto& endpoint : cluster->endpoints) {
      if (endpoint.has_value() && pending(endpoint->phase)) return true;
    }
  }
  return false;
}

}  // namespace

// Builds the snapshot in a local and moves it into the State at the end, so a failed read or
// listing leaves no half-filled snapshot there.
Error InstanceReconciler::stepGetResourceStates(std::stop_token stop,
                                                instanceStepData& data) const {
  const v1::Instance& ins = data.ins;
  v1::InstanceState snapshot;
  snapshot.actual = ins.name;
  snapshot.uid = ins.uid;
  // Assigns just the status part of the snapshot, so the name and uid set above survive. The
  // status is the one from before stepUpdateInstance, so a new Instance enters its first snapshot
  // without a phase and counts as coming up.
  if (ins.status.has_value()) static_cast<v1::InstanceStatus&>(snapshot) = *ins.status;

  if (ins.spec.has_value()) {
    for (const auto& [key, entry] : ins.spec->dependencies) {
      v1::DependencyState dep;
      if (entry.has_value()) {
        if (Error err = getDependencyState(stop, ins.namespace_, *entry, dep)) return err;
      }
      // The key is kept even for an absent entry or an Instance that was not found, so the
      // snapshot lists every dependency of the spec.
      snapshot.dependencies[key] = std::move(dep);
    }
  }

  Result<std::vector<v1::Cluster>> clusters = findClusters(stop, ins);
  if (!clusters) return clusters.error();
  for (const v1::Cluster& cluster : *clusters) {
    v1::ClusterState cs;
    cs.actual = cluster.name;
    cs.uid = cluster.uid;
    if (cluster.spec.has_value()) cs.name = cluster.spec->name;
    if (cluster.status.has_value()) {
      static_cast<v1::ClusterStatus&>(cs) = static_cast<const v1::ClusterStatus&>(*cluster.status);
    }

    Result<std::vector<v1::Node>> nodes = findNodes(stop, cluster);
    if (!nodes) return nodes.error();
    for (const v1::Node& node : *nodes) {
      v1::NodeState ns;
      ns.actual = node.name;
      ns.uid = node.uid;
      if (node.status.has_value()) static_cast<v1::NodeStatus&>(ns) = *node.status;
      cs.nodes.push_back(std::move(ns));
    }
    // The fqdn comes from the Node's status, so Nodes without one are placed first.
    stableSortBy<v1::NodeState>(cs.nodes, &v1::NodeState::fqdn);

    Result<std::vector<v1::Endpoint>> endpoints = findEndpoints(stop, cluster);
    if (!endpoints) return endpoints.error();
    for (const v1::Endpoint& endpoint : *endpoints) {
      v1::EndpointState es;
      es.actual = endpoint.name;
      es.uid = endpoint.uid;
      if (endpoint.spec.has_value()) es.name = endpoint.spec->name;
      if (endpoint.status.has_value()) {
        static_cast<v1::EndpointStatus&>(es) =
            static_cast<const v1::EndpointStatus&>(*endpoint.status);
      }
      cs.endpoints.push_back(std::move(es));
    }
    stableSortBy<v1::EndpointState>(cs.endpoints, &v1::EndpointState::name);
    snapshot.clusters.push_back(std::move(cs));
  }
  stableSortBy<v1::ClusterState>(snapshot.clusters, &v1::ClusterState::name);
  data.state.instance = std::move(snapshot);
  return {};
}

// A dependency that cannot be found is no error: out then holds the name and namespace but no uid
// or status. Other read failures end the step.
Error InstanceReconciler::getDependencyState(std::stop_token stop, const std::string& ns,
                                             const v1::InstanceDependency& dep,
                                             v1::DependencyState& out) const {
  out.actual = dep.actual;
  out.namespace_ = dep.namespace_;
  // An empty name is a dependency not provisioned yet: as good as not found.
  if (dep.actual.empty()) return {};
  v1::Instance found;
  // An empty namespace means the Instance's own; out still shows it empty, as the spec has it.
  if (Error err =
          Client->Get({dep.namespace_.empty() ? ns : dep.namespace_, dep.actual}, found, stop)) {
    if (kube::IsNotFound(err)) return {};
    return Errorf("unable to fetch instance: %w", err);
  }
  out.uid = found.uid;
  if (found.status.has_value()) static_cast<v1::InstanceStatus&>(out) = *found.status;
  return {};
}

namespace {

template <class L>
Result<decltype(L::items)> listByLabel(kube::Client& client, std::stop_token stop,
                                       const std::string& ns, const std::string& label,
                                       const std::string& value) {
  L list;
  kube::ListOptions options;
  options.namespace_ = ns;
  options.labels = {{label, value}};
  if (Error err = client.List(list, options, stop)) return Fail(std::move(err));
  return std::move(list.items);
}

}  // namespace

Result<std::vector<v1::Cluster>> InstanceReconciler::findClusters(std::stop_token stop,
                                                                  const v1::Instance& ins) const {
  return listByLabel<v1::ClusterList>(*Client, stop, ins.namespace_, v1::LabelInstance, ins.uid);
}

// Nodes hang on their Cluster's uid, not on the Instance's, so a Node labelled for the Instance
// alone starts a pass but is missing from the snapshot.
Result<std::vector<v1::Node>> InstanceReconciler::findNodes(std::stop_token stop,
                                                            const v1::Cluster& cluster) const {
  return listByLabel<v1::NodeList>(*Client, stop, cluster.namespace_, v1::LabelCluster,
                                   cluster.uid);
}

Result<std::vector<v1::Endpoint>> InstanceReconciler::findEndpoints(
    std::stop_token stop, const v1::Cluster& cluster) const {
  return listByLabel<v1::EndpointList>(*Client, stop, cluster.namespace_, v1::LabelCluster,
                                       cluster.uid);
}

// Handles two independent waits: one for writing the snapshot, one for setting a failed State back
// to ok. Returning without an error ends this step alone, so the Instance's status is still
// written after it.
Error InstanceReconciler::stepUpsertState(std::stop_token stop, instanceStepData& data) const {
  // The phase as read, before this pass writes anything.
  const bool in_error =
      data.state.status.has_value() && data.state.status->phase == v1::StatusPhaseError;
  const std::string key = data.state.namespace_ + "/" + data.state.name;
  const bool created = data.state.uid.empty();
  // An Instance being deleted gets no new State: in a deletion in the foreground the collector
  // has taken it, and would take each one made again.
  if (created) {
    Result<bool> deleting = beingDeletedNow(*this, stop, data.ins);
    if (!deleting) return Errorf("unable to fetch instance: %w", deleting.error());
    if (*deleting) return {};
  }
  const bool changed = created || !compare::Equal(data.state, data.stateBefore);
  std::optional<std::chrono::nanoseconds> held;
  if (changed) {
    // A new State waits the interval alone: the pods mount its config map, and cannot start
    // before it is there.
    held = holdSnapshot(
        key, !created && data.state.instance.has_value() && comingUp(*data.state.instance));
  }
  if (held && created) {
    // Made when the wait ends, with what is known of the Instance then: its Clusters, Nodes and
    // Endpoints come up meanwhile, and each write of the State is copied into its config map.
    data.log.Debug("new state, made later", "after", held->count());
    data.retryAfter = held;
    return {};
  }
  if (held) {
    // Written when the wait ends, as it is then; until then the State stays as it is.
    data.log.Debug("state snapshot changed, written later", "after", held->count());
    // Puts the stored snapshot back so that the status update below does not carry the change that
    // is being held.
    data.state.instance = data.stateBefore.instance;
    data.retryAfter = held;
  } else {
    // Compared once: unchanged, there is nothing to write.
    if (changed) {
      // If the write fails, the start of the wait is kept, so the retry finds it already over and
      // writes at once.
      if (Error err = Upsert(stop, data.state, data.stateBefore)) return err;
    }
    noteSnapshotWritten(key);  // written, or as stored: nothing waits
  }
  if (in_error) {
    if (std::optional<std::chrono::nanoseconds> wait = holdStateError(key)) {
      data.log.Debug("state in error, set back to ok later", "after", wait->count());
      // A snapshot may be waiting too, and the earlier of the two times has to win.
      sooner(data.retryAfter, *wait);
      return {};
    }
  } else {
    noteStateFine(key);
  }
  data.state.status = v1::StateStatus{{.phase = v1::StatusPhaseOk}};
  return UpdateStatus(stop, data.state, data.stateBefore);
}

// Runs even when the State is held back or in error, so an ok Instance does not imply an ok State.
Error InstanceReconciler::stepUpdateInstance(std::stop_token stop, instanceStepData& data) const {
  data.ins.status = v1::InstanceStatus{{.phase = v1::StatusPhaseOk}};
  return UpdateStatus(stop, data.ins, data.insBefore);
}

// Doubles the base delay for each error after the first, up to the cap. With a base of 1s and a
// Requeue of 10s, errors 1 to 5 give 1s, 2s, 4s, 8s and 10s. The loop stops at the cap, so a large
// count cannot overflow the delay.
std::chrono::nanoseconds InstanceReconciler::stateErrorDelay(int errors) const {
  std::chrono::nanoseconds delay = StateErrorBaseDelay;
  const std::chrono::nanoseconds cap =
      Requeue.count() > 0 ? Requeue : std::chrono::nanoseconds(std::chrono::seconds(1000));
  for (int i = 1; i < errors && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

// Returns the time left, or nothing once the State may be set back to ok. An error is counted when
// its wait starts, not on each pass that sees it. After the release the count stays, so with a
// base of 1s a relapse waits 2s.
std::optional<std::chrono::nanoseconds> InstanceReconciler::holdStateError(
    const std::string& key) const {
  const auto now = Now();
  std::lock_guard lock(stateErrors_->mu);
  stateErrors& e = stateErrors_->byState[key];
  if (!e.releaseAt) {
    ++e.errors;
    e.releaseAt = now + stateErrorDelay(e.errors);
  }
  if (now < *e.releaseAt) return *e.releaseAt - now;
  e.releaseAt.reset();
  e.okSince = now;
  return std::nullopt;
}

// Returns how long a changed snapshot still has to wait, or nothing when it may be written. An
// interval of zero or less turns the wait off.
std::optional<std::chrono::nanoseconds> InstanceReconciler::holdSnapshot(const std::string& key,
                                                                         bool coming_up) const {
  if (StateWriteInterval.count() <= 0) return std::nullopt;
  const auto now = Now();
  // try_emplace keeps the first time, so later changes cannot push the write out. With an interval
  // of 5s, a change at 0s and another at 3s are written together at 5s; the pass at 3s gets 2s.
  std::lock_guard lock(stateErrors_->mu);
  // The first pass that finds the change starts the wait.
  const auto since = stateErrors_->snapshotChangedAt.try_emplace(key, now).first->second;
  // Worked out anew on each pass from the same start, so once nothing is coming up any more the
  // plain interval applies again.
  const auto due = coming_up ? kube::PacedDue(since, std::max(StateWriteInterval, StateSettleWait))
                             : since + StateWriteInterval;
  if (now >= due) return std::nullopt;
  return due - now;
}

// Belongs after a successful write, or when the snapshot equals the stored one. Erasing earlier
// would start the whole wait again.
void InstanceReconciler::noteSnapshotWritten(const std::string& key) const {
  std::lock_guard lock(stateErrors_->mu);
  stateErrors_->snapshotChangedAt.erase(key);
}

// Forgets the error count of a State that recovered. A release still pending means the error went
// away before its wait ended, and the count goes at once. Otherwise the State must have been fine
// for longer than both the next delay and StateErrorForgetAfter; until then the count stays, so
// that a State failing again soon keeps backing off.
void InstanceReconciler::noteStateFine(const std::string& key) const {
  const auto now = Now();
  std::lock_guard lock(stateErrors_->mu);
  const auto it = stateErrors_->byState.find(key);
  if (it == stateErrors_->byState.end()) return;
  const stateErrors& e = it->second;
  if (e.releaseAt ||
      now - e.okSince > std::max(stateErrorDelay(e.errors + 1), StateErrorForgetAfter)) {
    stateErrors_->byState.erase(it);
  }
}

}  // namespace tessaly::controllers::service
