// The reconciler of States: a controller for State that owns its config map; no other watches.
//
// Each State is published as a file: the config map "<state>-qel", owned by the State, holds the
// State's snapshot as YAML under "state.yaml", written only while the State's phase is exactly "ok"
// (other keys of the config map are left alone). A failed pass writes phase "error" into the
// State's own status, so "state.yaml" stays as it was until the Instance reconciler sets the phase
// back to "ok". A State without a status yet (the Instance reconciler writes its phase right
// after making it) waits for it: its config map is made by the pass its first phase brings. A State
// being deleted gets no new config map (the collector would take it).
#pragma once

#include <cstddef>
#include <stop_token>

#include "apis/core/v1/core.h"
#include "apis/service/v1/state.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// The working set of one pass over one State.
struct stateStepData {
  log::Logger log;
  ::tessaly::service::v1::State state;
  ::tessaly::service::v1::State stateBefore;  // as read; refreshed by every write
  core::v1::ConfigMap cm;                     // found or made by stepUpsertConfigMap
};

// What the API server accepts as the data of one config map: its keys and values together.
inline constexpr std::size_t kMaxConfigMapDataBytes = std::size_t{1} << 20;

class StateReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit StateReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The only step: reads or makes the config map, fills it and writes it when it changed.
  Error stepUpsertConfigMap(std::stop_token stop, stateStepData& data) const;
  // "state.yaml" from the snapshot while the phase is "ok"; nothing otherwise. A config map whose
  // data would pass the API server's limit is refused here, unchanged, with a clear error.
  static Error applyConfigMapData(core::v1::ConfigMap& cm, const stateStepData& data);
};

}  // namespace tessaly::controllers::service
