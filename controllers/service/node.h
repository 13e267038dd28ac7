// The reconciler of Nodes: a controller for Node that owns its updatable pod and watches DNS record
// objects (by their node label, all namespaces), its Cluster and its Instance (by UID, in their
// namespace).
#pragma once

#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

class NodeReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit NodeReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
