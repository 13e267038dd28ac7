// The reconciler of Operations: a controller for service-group Operations, owning nothing, that
// watches Provisions (the Operations carrying the Provision's UID under the provision label in its
// namespace, then those carrying its provision name label in any namespace, each Operation once)
// and Instances twice (by UID under the instance label, and under the operator label, in the
// Instance's namespace).
#pragma once

#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

class OperationReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit OperationReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
