// The reconciler of Clusters: a controller for Cluster that owns config maps and watches its
// Instance (by UID) and the Endpoints and Nodes that carry its cluster label, each in the changed
// object's namespace.
#pragma once

#include <memory>
#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "resolver/resolver.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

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
};

}  // namespace tessaly::controllers::service
