// The reconciler of Instances: a controller for Instance that owns its State and watches the
// Clusters, Nodes and Endpoints that carry its instance label, in their namespace.
//
// Each pass labels the Instance with its own UID, rebuilds its snapshot (the Instance, its
// dependencies, its Clusters with their Nodes and Endpoints, each reduced to its identity and
// status) into the State of the same name, sets the State's phase "ok" and the Instance's phase
// "ok". A new State is made once StateWriteInterval has passed since the first pass that would
// make it, with what is known of the Instance then; while the Instance is coming up (it, or one of
// its Clusters, Nodes and Endpoints, shows no phase yet or "waiting") the State, new or changed,
// waits longer, up to StateSettleWait, for the pass their phases bring.
//
// A State found in phase "error" (its config map could not be written) is set back to "ok" only
// after a delay of its own, growing from the manager's first retry delay up to the requeue period
// with every error in a row, so that a lasting failure of the State reconciler does not ping-pong
// between the two controllers as fast as the API allows; the pass asks to run again when the
// delay ends. The count is forgotten once the State has stayed "ok" longer than its last delay.
//
// An Instance being deleted gets no new State (in a deletion in the foreground the collector
// takes it at once, and would take each one made again). A pass over an Instance being deleted
// that the teardown finalizer holds for a Provision that is gone releases it and ends
// (releaseFromGoneProvision, common.h).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/state.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// The working set of one pass over one Instance.
struct instanceStepData {
  log::Logger log;
  ::tessaly::service::v1::Instance ins;
  ::tessaly::service::v1::Instance insBefore;
  ::tessaly::service::v1::State state;        // found or made by stepGetState
  ::tessaly::service::v1::State stateBefore;  // as read; an empty State when new
  // Set when the State's return to "ok" or its snapshot is held back: the pass runs again after
  // this long.
  std::optional<std::chrono::nanoseconds> retryAfter;
};

// Clock of the State error delays; tests replace it.
using SteadyNow = std::chrono::steady_clock::time_point (*)();

class InstanceReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit InstanceReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  // The first delay before a State in "error" is set back to "ok" (doubled with every error in a
  // row, at most the requeue period).
  std::chrono::nanoseconds StateErrorBaseDelay = std::chrono::milliseconds(5);
  // How long a State set back to "ok" must stay so before its errors are forgotten, at the least:
  // the next delay when that is longer. A State reconciler that fails again within it, however
  // slowly the process runs, keeps the delay growing.
  std::chrono::nanoseconds StateErrorForgetAfter = std::chrono::seconds(1);
  // How long a change of a State's snapshot waits, from the first pass that finds it, before it
  // is written with whatever else changed meanwhile; zero: every change at once. A new State
  // waits the same, from the first pass that would make it. So two writes
  // of a snapshot are at least this far apart. While an Instance comes up its Nodes, Endpoints
  // and Cluster change in bursts (a pod's address reaches its Node and its Endpoint one after the
  // other), and each write of the State is copied into its config map: two seconds take a burst
  // in one write.
  std::chrono::nanoseconds StateWriteInterval = std::chrono::seconds(2);
  // How long, from the first pass that finds it, a change past StateWriteInterval still waits
  // while the Instance is coming up: the snapshot shows the Instance, a Cluster, a Node or an
  // Endpoint without a phase or in phase "waiting". Each of those writes its phase soon, and the
  // write brings a pass of its own (the watches above), so the State is written once with what
  // they came up to; one that stays waiting is written at the end of this, later by what the
  // client's requests waited for its rate limit meanwhile (kube/client/pace.h). A new State does
  // not wait for it: the pods mount its config map. At most StateWriteInterval: no such wait.
  std::chrono::nanoseconds StateSettleWait = std::chrono::seconds(10);
  SteadyNow Now = &std::chrono::steady_clock::now;

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The steps, in this order.
  Error stepGetState(std::stop_token stop, instanceStepData& data) const;
  Error stepStableReference(std::stop_token stop, instanceStepData& data) const;
  Error stepGetResourceStates(std::stop_token stop, instanceStepData& data) const;
  Error stepUpsertState(std::stop_token stop, instanceStepData& data) const;
  Error stepUpdateInstance(std::stop_token stop, instanceStepData& data) const;

  // Fills `out` for one dependency entry; a dependency Instance that does not exist (or is not
  // provisioned yet: empty `actual`) leaves only the entry's own fields.
  Error getDependencyState(std::stop_token stop, const std::string& ns,
                           const ::tessaly::service::v1::InstanceDependency& dep,
                           ::tessaly::service::v1::DependencyState& out) const;
  Result<std::vector<::tessaly::service::v1::Cluster>> findClusters(
      std::stop_token stop, const ::tessaly::service::v1::Instance& ins) const;
  Result<std::vector<::tessaly::service::v1::Node>> findNodes(
      std::stop_token stop, const ::tessaly::service::v1::Cluster& cluster) const;
  Result<std::vector<::tessaly::service::v1::Endpoint>> findEndpoints(
      std::stop_token stop, const ::tessaly::service::v1::Cluster& cluster) const;

 private:
  // Whether a State found in "error" may be set back to "ok" now; else how long until it may.
  std::optional<std::chrono::nanoseconds> holdStateError(const std::string& key) const;
  // A State found in another phase: forgets its errors once it stayed "ok" long enough.
  void noteStateFine(const std::string& key) const;
  std::chrono::nanoseconds stateErrorDelay(int errors) const;
  // How long a changed snapshot of the State still waits before it is written; nullopt: not at
  // all. The first call for a change starts its wait; `coming_up`: what it shows is coming up.
  std::optional<std::chrono::nanoseconds> holdSnapshot(const std::string& key,
                                                       bool coming_up) const;
  // The snapshot is as stored (written, or unchanged): no change waits.
  void noteSnapshotWritten(const std::string& key) const;

  struct stateErrors {
    int errors = 0;                                                  // in a row
    std::optional<std::chrono::steady_clock::time_point> releaseAt;  // while held back
    std::chrono::steady_clock::time_point okSince;
  };
  // Shared by the copies a manager may make of the reconciler; one worker uses it at a time.
  struct stateErrorTable {
    std::mutex mu;
    std::map<std::string, stateErrors> byState;
    // When a pass first found the snapshot changed from the stored one, while it waits.
    std::map<std::string, std::chrono::steady_clock::time_point> snapshotChangedAt;
  };
  std::shared_ptr<stateErrorTable> stateErrors_ = std::make_shared<stateErrorTable>();
};

}  // namespace tessaly::controllers::service
