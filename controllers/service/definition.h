// The reconciler of Definitions: a controller for Definition that owns Settings objects.
#pragma once

#include <memory>
#include <stop_token>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/merge/merge.h"

namespace tessaly::controllers::service {

class DefinitionReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  DefinitionReconciler(reconciler::CommonReconciler common,
                       std::shared_ptr<const merge::Definition> merger)
      : CommonReconciler(std::move(common)), DefinitionMerger(std::move(merger)) {}

  // The shared definition merger.
  std::shared_ptr<const merge::Definition> DefinitionMerger;

  // For Definition, owns Settings; the builder's failure unchanged.
  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
