// The reconciler of Instances: a controller for Instance that owns its State and watches the
// Clusters, Nodes and Endpoints that carry its instance label, in their namespace.
#pragma once

#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

class InstanceReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit InstanceReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
