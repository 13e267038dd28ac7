// The reconciler of Endpoints: a controller for Endpoint that owns its core service and watches, in
// this order, DNS record objects (by their endpoint label, all namespaces), its Cluster and its
// Instance (by UID), core services (by their endpoint label), updatable pods (by their cluster
// label) and core Endpoints (by their endpoint label), each but the first in the changed object's
// namespace.
#pragma once

#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

class EndpointReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit EndpointReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
