#include "controllers/service/state.h"

#include "apis/core/v1/core.h"
#include "apis/service/v1/state.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"
#include "utils/yaml.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error StateReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::State>()
      .Owns<core::v1::ConfigMap>()
      .Complete(*this);
}

Result<kube::ReconcileResult> StateReconciler::Reconcile(const kube::Request& request,
                                                         std::stop_token stop) {
  stateStepData data;
  data.log = Log.With("State", request.String());
  if (auto ended = FetchObject(stop, request, data.state, data.stateBefore)) return *ended;
  return runSteps(*this, stop, data, data.state, {&StateReconciler::stepUpsertConfigMap});
}

Error StateReconciler::stepUpsertConfigMap(std::stop_token stop, stateStepData& data) const {
  // The Instance reconciler makes a State and writes its phase next: a pass in between waits for
  // the phase, which brings a pass of its own, so the config map is not made empty first and
  // written again with "state.yaml" at once.
  if (!data.state.status.has_value()) return {};
  core::v1::ConfigMap before;
  if (Error err = getOwnedConfigMap(*this, stop, data.state, data.cm, before)) return err;
  // A State being deleted gets no new config map (the collector would take it).
  if (data.cm.uid.empty()) {
    Result<bool> deleting = beingDeletedNow(*this, stop, data.state);
    if (!deleting) return Errorf("unable to fetch state: %w", deleting.error());
    if (*deleting) return {};
  }
  if (Error err = applyConfigMapData(data.cm, data)) {
    return Errorf("unable to apply expected configmap fields: %w", err);
  }
  return Upsert(stop, data.cm, before);
}

Error StateReconciler::applyConfigMapData(core::v1::ConfigMap& cm, const stateStepData& data) {
  if (!data.state.status.has_value() || data.state.status->phase != v1::StatusPhaseOk) return {};
  Result<std::string> yaml = data.state.instance.has_value()
                                 ? utils::K8sYAMLMarshal(*data.state.instance)
                                 : utils::K8sYAMLMarshalJSON("null");
  if (!yaml) return yaml.error();
  // The server refuses larger data as an invalid object, which the pass would only retry without
  // a word in the State's status; say it here and keep the config map as it is.
  std::size_t size = std::string_view("state.yaml").size() + yaml->size();
  for (const auto& [k, v] : cm.data) {
    if (k != "state.yaml") size += k.size() + v.size();
  }
  for (const auto& [k, v] : cm.binary_data) size += k.size() + v.view().size();
  if (size > kMaxConfigMapDataBytes) {
    return Errorf("the config map data would be %d bytes, more than the limit of %d bytes", size,
                  kMaxConfigMapDataBytes);
  }
  cm.data["state.yaml"] = std::move(*yaml);
  return {};
}

}  // namespace tessaly::controllers::service
