// Steps 1 to 6 of a Provision pass: the provision labels, the refusal while legacy operation
// objects exist, the Definition (which must be ready), the pinned reference with labels and
// finalizer, the Settings object in the current layout, and the merged, completely validated
// Definition.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_internal.h"
#include "utils/conv/raw_json.h"
#include "utils/validate/validate.h"

namespace tessaly::controllers::service {

Error ProvisionReconciler::stepInitProvision(std::stop_token /*stop*/,
                                             provisionStepData& data) const {
  data.prvLabels = provisionLabels(data.prv.namespace_, {{v1::LabelProvision, data.prv.uid},
                                                         {v1::LabelProvisionName, data.prv.name}});
  return {};
}

Result<bool> ProvisionReconciler::hasLegacyOperations(std::stop_token stop,
                                                      const kube::Object& provision) const {
  qel::v1alpha1::OperationList list;
  kube::ListOptions options;
  options.namespace_ = provision.GetObjectMeta().namespace_;
  options.labels[v1::LabelProvision] = provision.GetObjectMeta().uid;
  if (Error err = Client->List(list, options, stop)) {
    if (kube::IsNoMatch(err) || kube::IsNotFound(err) || kube::IsMethodNotSupported(err)) {
      return false;
    }
    return Fail(std::move(err));
  }
  return !list.items.empty();
}

Error ProvisionReconciler::stepCheckLegacyOperations(std::stop_token stop,
                                                     provisionStepData& data) const {
  auto found = hasLegacyOperations(stop, data.prv);
  if (!found) return Errorf("failed to check for legacy operations: %w", found.error());
  if (*found) return reconciler::ErrPermanent(ErrLegacyOperations);
  return {};
}

Error ProvisionReconciler::stepGetDefinition(std::stop_token stop, provisionStepData& data) const {
  if (!data.prv.spec) return reconciler::ErrPermanent(Error::New("provision has no spec"));
  v1::DefinitionReference& ref = *data.prv.spec;
  if (ref.vendor.empty()) ref.vendor = data.prv.namespace_;
  if (!DefinitionMerger) return Error::New("unable to fetch definition: no definition merger");
  auto found = DefinitionMerger->Lookupers.FindByReference(stop, ref);
  if (!found) return Errorf("unable to fetch definition: %w", found.error());
  data.def = std::move(*found);
  if (!data.def.status || data.def.status->phase != v1::StatusPhaseReady) {
    return Errorf("can't use definition reference: %s: %w", ref.Pretty(), ErrDefinitionNotReady);
  }
  if (!data.def.spec) {
    return reconciler::ErrPermanent(
        Errorf("definition %s/%s has no spec", data.def.namespace_, data.def.name));
  }
  return {};
}

Error ProvisionReconciler::stepStableReference(std::stop_token /*stop*/,
                                               provisionStepData& data) const {
  v1::Provision& prv = data.prv;
  const v1::DefinitionSpec& spec = *data.def.spec;  // step 3 made sure there is one
  v1::DefinitionReference& ref = *prv.spec;
  ref.vendor = data.def.namespace_;
  ref.name = spec.name;
  ref.version = spec.version;

  data.prvLabels = data.prvLabels.With(v1::LabelDefinition, data.def.uid)
                       .With(v1::LabelDefinitionVendor, ref.vendor)
                       .With(v1::LabelDefinitionName, ref.name)
                       .With(v1::LabelDefinitionVersion, ref.version);

  // Every label this step sets, in the order it sets them.
  std::vector<std::pair<std::string, std::string>> set;
  if (spec.operator_) {
    set.emplace_back(v1::LabelDependant, "shared");
    set.emplace_back(v1::LabelElement, data.def.namespace_ + "-" + spec.name);
    for (const auto& flag : spec.operator_->flags) {
      if (!flag) continue;
      std::optional<std::string_view> raw;
      if (flag->value.present()) raw = flag->value.view();
      set.emplace_back(v1::FlagPrefix + flag->key, conv::LabelString(conv::RawMessageToIntf(raw)));
    }
  }
  for (const auto& [key, value] : data.prvLabels.Labels()) set.emplace_back(key, value);
  // A label the server would refuse stops the pass for good: retrying cannot mend it.
  for (const auto& [key, value] : set) {
    if (Error err = checkObjectLabels({}, {{key, value}})) return err;
  }
  for (const auto& [key, value] : set) prv.labels[key] = value;

  if (!beingDeleted(prv) && std::find(prv.finalizers.begin(), prv.finalizers.end(),
                                      FinalizerProvision) == prv.finalizers.end()) {
    prv.finalizers.push_back(FinalizerProvision);
  }
  // Written with the Instance's name in step 7, or by the status hook when the pass stops before.
  data.prvUnwritten = true;
  return {};
}

Error ProvisionReconciler::stepGetSettings(std::stop_token stop, provisionStepData& data) const {
  if (Error err =
          Client->Get(kube::ObjectKey{data.def.namespace_, data.def.name}, data.set, stop)) {
    return Errorf("unable to fetch settings: %w", err);
  }
  auto it = data.set.annotations.find(v1::AnnotationSettingsVersion);
  if (it == data.set.annotations.end() || it->second != v1::CurrentSettingsVersion) {
    return reconciler::ErrWaiting(Error::New("definition settings are not updated yet"));
  }
  return {};
}

Error ProvisionReconciler::stepMergedDefinitionValidates(std::stop_token stop,
                                                         provisionStepData& data) const {
  if (Error err = DefinitionMerger->Recursive(stop, &data.def)) {
    return Errorf("unable to merge definition: %w", err);
  }
  if (Error err =
          validate::DefinitionSpec(data.def.spec ? &*data.def.spec : nullptr, {"spec"}, false)) {
    return Errorf("unable to validate resulting definition: %w", err);
  }
  return {};
}

}  // namespace tessaly::controllers::service
