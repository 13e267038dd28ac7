// Steps 1 to 6 of a Provision pass: the provision labels (a name too long for a label value stops
// the pass for good), the refusal while legacy operation objects exist, the Definition (which must
// be ready), the pinned reference with labels and finalizer, the Settings object in the current
// layout, and the merged, completely validated Definition.
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_internal.h"
#include "utils/conv/raw_json.h"
#include "utils/validate/validate.h"

namespace tessaly::controllers::service {

// The Definitions whose merged spec validated, by namespace and name, at the UID and resource
// version they had. A Definition that includes and extends nothing merges from its own document
// alone, so the same document validates the same way again: the passes of all its Provisions
// after the first skip the validation. Bounded: past kLimit Definitions it starts over.
class validatedDefinitions {
 public:
  // Whether `def`, Eligible as read, validated at its UID and resource version.
  bool Holds(const v1::Definition& def) const {
    std::shared_lock lock(mu_);
    const auto it = kept_.find(Key(def));
    return it != kept_.end() && it->second.first == def.uid &&
           it->second.second == def.resource_version;
  }
  // `def` validated; it was Eligible as read.
  void Keep(const v1::Definition& def) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kLimit) kept_.clear();
    kept_.insert_or_assign(Key(def), std::pair(def.uid, def.resource_version));
  }
  // Whether `def` (as read, before the merge) merges from itself alone.
  static bool Eligible(const v1::Definition& def) {
    return def.spec && def.spec->includes.empty() && def.spec->extends.empty() &&
           !def.uid.empty() && !def.resource_version.empty();
  }

 private:
  static constexpr std::size_t kLimit = 4096;
  static std::string Key(const v1::Definition& def) { return def.namespace_ + "/" + def.name; }

  mutable std::shared_mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> kept_;
};

ProvisionReconciler::ProvisionReconciler(reconciler::CommonReconciler common,
                                         std::string dns_domain,
                                         std::shared_ptr<const merge::Definition> merger)
    : CommonReconciler(std::move(common)),
      DNSDomain(std::move(dns_domain)),
      DefinitionMerger(std::move(merger)),
      EventCompanion(newEventCompanion),
      validated_(std::make_shared<validatedDefinitions>()),
      ignored_(std::make_shared<ignoredOutcomes>()) {}

Error ProvisionReconciler::stepInitProvision(std::stop_token /*stop*/,
                                             provisionStepData& data) const {
  data.prvLabels = provisionLabels(data.prv.namespace_, {{v1::LabelProvision, data.prv.uid},
                                                         {v1::LabelProvisionName, data.prv.name}});
  // Every object made for the Provision carries its name as a label value: a name longer than a
  // label value may be (the server takes names of up to 253 characters) stops the pass for good,
  // before anything is looked up or made. A Provision being deleted goes on to its teardown.
  if (beingDeleted(data.prv)) return {};
  return checkObjectLabels({}, {{v1::LabelProvisionName, data.prv.name}});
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

  data.prvLabels = data.prvLabels.With({{v1::LabelDefinition, data.def.uid},
                                        {v1::LabelDefinitionVendor, ref.vendor},
                                        {v1::LabelDefinitionName, ref.name},
                                        {v1::LabelDefinitionVersion, ref.version}});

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
  // Written in step 7 before the Instance is made when the finalizer is new, else with the names of
  // step 18 (or of step 7 while deleting), or by the status hook when the pass stops before.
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
  const bool eligible = validatedDefinitions::Eligible(data.def);
  const bool validated = eligible && validated_->Holds(data.def);
  if (Error err = DefinitionMerger->Recursive(stop, &data.def)) {
    return Errorf("unable to merge definition: %w", err);
  }
  v1::DefinitionSpec* merged = data.def.spec ? &*data.def.spec : nullptr;
  if (validated) {
    if (Error err = validate::AsValidated(merged)) {
      return Errorf("unable to validate resulting definition: %w", err);
    }
    return {};
  }
  if (Error err = validate::DefinitionSpec(merged, {"spec"}, false)) {
    return Errorf("unable to validate resulting definition: %w", err);
  }
  if (eligible) validated_->Keep(data.def);
  return {};
}

}  // namespace tessaly::controllers::service
