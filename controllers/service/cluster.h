// The reconciler of Clusters: a controller for Cluster that owns config maps and watches its
// Instance (by UID) and the Endpoints and Nodes that carry its cluster label, each in the changed
// object's namespace.
//
// Each pass labels the Cluster with its own UID and its Instance's UID, keeps the config map
// "<cluster>-qel" (owned by the Cluster, with the Instance's and the Cluster's labels and
// annotations merged onto its own, and the answers of the cluster's topology queries under
// "topology.yaml"), and writes the Cluster's status: its Endpoints' addresses and ports grouped by
// endpoint name, phase "ok", or "waiting" while a queried pod is unhealthy. A config map made in
// this pass gets the topology when its queries answer, else none yet (the pass the new config map
// brings reports the failure); an unhealthy topology leaves an existing config map as it is.
//
// A Cluster its Provision has not recorded yet, still with the element label, keeps its own labels
// unwritten for up to RecordWait (recordWaits, common.h) and is looked at again meanwhile: the pass
// after the record writes them together with the label's removal, and the Cluster's first status
// with them. Its config map is made from the labels as they will be.
//
// A new Cluster (no status yet) gets its first status once each of its Endpoints shows one, or
// after FirstStatusWait: an Endpoint comes up in a burst of writes, and the Cluster's status copies
// its addresses.
//
// A Cluster being deleted gets no new config map (in a deletion in the foreground the collector
// takes it at once, and would take each one made again). A pass over a Cluster being deleted that
// the teardown finalizer holds for a Provision that is gone releases it and ends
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

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "base/log/log.h"
#include "controllers/service/common.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "resolver/resolver.h"
#include "utils/error/error.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// The working set of one pass over one Cluster.
struct clusterStepData {
  log::Logger log;
  Error errs;  // the topology problems found by stepUpsertTopology
  ::tessaly::service::v1::Cluster cluster;
  ::tessaly::service::v1::Cluster clusterBefore;            // as read; refreshed by every write
  ::tessaly::service::v1::Instance instance;                // set by stepGetInstance
  std::vector<::tessaly::service::v1::Endpoint> endpoints;  // set by stepFindEndpoints
  // Set when the status's new endpoint addresses are held back, or the Cluster's own labels wait
  // for its Provision to record its name: the pass runs again after this.
  std::optional<std::chrono::nanoseconds> retryAfter;
  // The Cluster's own labels wait (recordWaits).
  bool labelsWait = false;
};

class ClusterReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  ClusterReconciler(reconciler::CommonReconciler common,
                    std::shared_ptr<resolver::Resolver> dns_resolver)
      : CommonReconciler(std::move(common)), Resolver(std::move(dns_resolver)) {}

  // The process resolver.
  std::shared_ptr<resolver::Resolver> Resolver;
  // The least time between two writes of a status that only adds to the endpoint entries the
  // Cluster shows (the same phase and reason; every entry, port and address shown still there);
  // zero: every change at once. An Endpoint that comes up gets its addresses one by one as its
  // pods are addressed, and against an API server that takes 20 writes a second those of one
  // Endpoint come a second or more apart; any other change of the status is written at once.
  std::chrono::nanoseconds EndpointsWriteInterval = std::chrono::seconds(2);
  // How long the Cluster's own labels wait for its Provision to record its name (recordWaits);
  // zero: they are written at once.
  std::chrono::nanoseconds RecordWait = std::chrono::seconds(10);
  // How long a Cluster's first status waits (settleWaits) while one of its Endpoints has none yet
  // (one "direct" holds its first status until its pods are addressed): that Endpoint's first
  // status brings the pass that writes the Cluster's with its addresses. A first status with a
  // topology problem goes at once; zero: at once.
  std::chrono::nanoseconds FirstStatusWait = std::chrono::seconds(5);
  std::chrono::steady_clock::time_point (*Now)() = &std::chrono::steady_clock::now;

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The steps, in this order.
  Error stepInitCluster(std::stop_token stop, clusterStepData& data) const;
  Error stepGetInstance(std::stop_token stop, clusterStepData& data) const;
  Error stepStableReference(std::stop_token stop, clusterStepData& data) const;
  Error stepUpsertTopology(std::stop_token stop, clusterStepData& data) const;
  Error stepFindEndpoints(std::stop_token stop, clusterStepData& data) const;
  Error stepUpdateCluster(std::stop_token stop, clusterStepData& data) const;

  // Fills the config map in memory: merged labels and annotations, and the topology document
  // unless `is_new` (the labels and annotations alone, with no query).
  Error applyTopologyData(std::stop_token stop, core::v1::ConfigMap& cm, clusterStepData& data,
                          bool is_new) const;

 private:
  // How long a status that only adds endpoint addresses or ports waits; nullopt: not at all.
  std::optional<std::chrono::nanoseconds> holdEndpoints(const std::string& key) const;
  void noteStatusWritten(const std::string& key) const;

  // Shared by the copies a manager may make of the reconciler.
  struct statusTable {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> writtenAt;
  };
  std::shared_ptr<statusTable> statuses_ = std::make_shared<statusTable>();
  std::shared_ptr<recordWaits> recordWaits_ = std::make_shared<recordWaits>();
  std::shared_ptr<settleWaits> firstStatus_ = std::make_shared<settleWaits>();
};

// Whether `now` shows everything `shown` does, with the same phase and reason: every endpoint
// entry, port and address of `shown` is in `now`.
bool addsToEndpoints(const ::tessaly::service::v1::ClusterStatusWithEndpoints& shown,
                     const ::tessaly::service::v1::ClusterStatusWithEndpoints& now);

}  // namespace tessaly::controllers::service
