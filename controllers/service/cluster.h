// The reconciler of Clusters: a controller for Cluster that owns config maps and watches its
// Instance (by UID) and the Endpoints and Nodes that carry its cluster label, each in the changed
// object's namespace.
//
// Each pass labels the Cluster with its own UID and its Instance's UID, keeps the config map
// "<cluster>-qel" (owned by the Cluster, with the Instance's and the Cluster's labels and
// annotations merged onto its own, and the answers of the cluster's topology queries under
// "topology.yaml"), and writes the Cluster's status: its Endpoints' addresses and ports grouped by
// endpoint name, phase "ok", or "waiting" while a queried pod is unhealthy. A config map made in
// this pass gets no topology yet; an unhealthy topology leaves the config map as it is.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "base/log/log.h"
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
};

class ClusterReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  ClusterReconciler(reconciler::CommonReconciler common,
                    std::shared_ptr<resolver::Resolver> dns_resolver)
      : CommonReconciler(std::move(common)), Resolver(std::move(dns_resolver)) {}

  // The process resolver.
  std::shared_ptr<resolver::Resolver> Resolver;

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
  // unless the config map is new.
  Error applyTopologyData(std::stop_token stop, core::v1::ConfigMap& cm, clusterStepData& data,
                          bool is_new) const;
};

}  // namespace tessaly::controllers::service
