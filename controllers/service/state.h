// The reconciler of States: a controller for State that owns its config map; no other watches.
#pragma once

#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

class StateReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit StateReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
