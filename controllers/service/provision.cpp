#include "controllers/service/provision.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "controllers/service/common.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_internal.h"
#include "kube/manager/controller.h"
#include "kube/manager/manager.h"

namespace tessaly::controllers::service {

Error ProvisionReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Provision>()
      .Owns<v1::Instance>()
      .Owns<v1::Cluster>()
      .Owns<v1::Node>()
      .Owns<v1::Endpoint>()
      .Owns<kubefed::v1alpha1::DNSEndpoint>()
      // A DNS record object has no owner (it lives in the namespace of every record): its change,
      // a deletion by hand among them, reaches its Provision by the Provision's UID label.
      .Watches<kubefed::v1alpha1::DNSEndpoint>(
          labelMapper<v1::ProvisionList>(*this, v1::LabelProvision, kAllNamespaces))
      .Owns<v1::Operation>()
      // The Operations made while the Provision is being deleted have no owner: their change
      // reaches it by its UID label, in its namespace.
      .Watches<v1::Operation>(
          labelMapper<v1::ProvisionList>(*this, v1::LabelProvision, kNamespaced))
      // A dependency Provision wakes the Provisions waiting for it: an own one its owner, a shared
      // one the dependants that name it in a label of their own.
      .Owns<v1::Provision>()
      .Watches<v1::Provision>(
          uidKeyMapper<v1::ProvisionList>(*this, v1::LabelPrefixDependency, kAllNamespaces))
      .Watches<v1::Definition>(
          uidLabelMapper<v1::ProvisionList>(*this, v1::LabelDefinition, kAllNamespaces))
      // A Settings object rewritten for a changed Definition (or a newer settings layout) wakes
      // the Provisions that wait for its version; it carries its Definition's UID label.
      .Watches<v1::Settings>(
          labelMapper<v1::ProvisionList>(*this, v1::LabelDefinition, kAllNamespaces))
      .Watches<v1::Config>(labelMapper<v1::ProvisionList>(*this, v1::LabelProvision, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> ProvisionReconciler::Reconcile(const kube::Request& request,
                                                             std::stop_token stop) {
  provisionStepData data;
  data.log = Log.With("Provision", request.String());
  if (auto ended = tearDownUndecodable(stop, request, data)) return *ended;
  if (auto ended = FetchObject(stop, request, data.prv, data.prvBefore)) {
    ignored_->Forget(request.namespace_, request.name);
    return *ended;
  }
  data.ignored = ignored_.get();
  // A Provision being deleted that no longer carries its finalizer was torn down (or let go by
  // hand): no hook is asked again and the Provision is not written. Only what its teardown still
  // holds is let go, so that the collector can take it.
  if (beingDeleted(data.prvBefore) &&
      std::find(data.prvBefore.finalizers.begin(), data.prvBefore.finalizers.end(),
                FinalizerProvision) == data.prvBefore.finalizers.end()) {
    if (Error err = releaseAfterTeardown(stop, data)) return Fail(std::move(err));
    return kube::ReconcileResult{};
  }
  using R = ProvisionReconciler;
  Result<kube::ReconcileResult> result =
      runSteps(*this, stop, data, data.prv,
               {&R::stepInitProvision, &R::stepCheckLegacyOperations, &R::stepSetUp,
                &R::stepTeardownProvision},
               [this, stop, &data] { return onStatusUpdate(stop, data); });
  requeueWithin(result, data.retryAfter);
  return result;
}

namespace {

// An error that a later pass may not meet again: the server or the connection failed, or the
// view was stale. The pass stops and is retried as with any step.
bool heldByTheServer(const Error& err) {
  return kube::StatusOf(err) != nullptr && !kube::IsNotFound(err) && !kube::IsInvalid(err) &&
         !kube::IsBadRequest(err);
}

}  // namespace

Error ProvisionReconciler::stepSetUp(std::stop_token stop, provisionStepData& data) const {
  using R = ProvisionReconciler;
  static constexpr Error (R::*kSteps[])(std::stop_token, provisionStepData&)
      const = {&R::stepGetDefinition,
               &R::stepStableReference,
               &R::stepGetSettings,
               &R::stepMergedDefinitionValidates,
               &R::stepInitInstance,
               &R::stepInitConfig,
               &R::stepInitialize,
               &R::stepValidateSettings,
               &R::stepResolveInstanceSettings,
               &R::stepUpsertDependencyProvisions,
               &R::stepPersistDependencies,
               &R::stepPrepareInstance,
               &R::stepPrepareClusters,
               &R::stepUpsertInstances,
               &R::stepUpsertEndpoints,
               &R::stepUpsertNodes,
               &R::stepEnrichInstance,
               &R::stepUpdateProvision};
  if (Error err = releaseDeletedByHand(stop, data)) return err;
  for (auto step : kSteps) {
    Error err = (this->*step)(stop, data);
    if (!err) continue;
    // A Provision that is not being deleted stops where the step failed; so does one whose step
    // met a failure of the server, which the next pass may not meet.
    if (!beingDeleted(data.prv) || heldByTheServer(err)) return err;
    data.log.Warn("unable to set up the provision being deleted, tearing down what it recorded",
                  "error", err);
    return setUpFromRecords(stop, data);
  }
  return {};
}

Error ProvisionReconciler::onStatusUpdate(std::stop_token stop, provisionStepData& data) const {
  const int progress = provisionProgress(data).Calculate();
  applyProgressText(data.prv.status.Ensure(), progress);
  // What the steps before recorded in the Provision goes before its status.
  Error flushed = flushProvision(stop, data);
  Error written = upsertConfig(stop, data);
  return flushed ? flushed : written;
}

Error ProvisionReconciler::flushProvision(std::stop_token stop, provisionStepData& data) const {
  if (!data.prvUnwritten) return {};
  // Tried once: a failed write is the error of the step that made it, not tried again by the hook.
  data.prvUnwritten = false;
  return Update(stop, data.prv, data.prvBefore);
}

Error ProvisionReconciler::upsertConfig(std::stop_token stop, provisionStepData& data) const {
  if (data.cnf) {
    if (!data.cnfBefore) data.cnfBefore.emplace();
    // Nothing is made for a Provision being deleted: a Config the collector took stays gone.
    if (beingDeleted(data.prv) && data.cnfBefore->uid.empty()) return {};
    return Upsert(stop, *data.cnf, *data.cnfBefore);
  }
  if (data.ins) {
    data.log.Warn(
        "unable to update config, not readily available, reconcile interrupted too early");
  }
  return {};
}

companionStatus handleCompanionOperationStatus(const companion::ProvisionOperation* outcome) {
  if (outcome == nullptr) return {nullptr, {}};
  companion::OperationStatus s = outcome->Status();
  if (s.error) return {nullptr, Errorf("unable to check operation status: %w", s.error)};
  if (s.status == companion::ProvisionOperationStatusError) {
    return {s.values,
            reconciler::ErrPermanent(Errorf("%w: %s", ErrOperationFailed, s.description))};
  }
  if (s.status == companion::ProvisionOperationStatusSuccess) return {s.values, {}};
  return {s.values, reconciler::ErrWaiting(Error::New(s.description))};
}

Error companionCall(provisionStepData& data, companion::HookResult result, bool acted_on,
                    std::string_view hook) {
  if (!result) return result.error();
  data.ops.push_back(std::move(*result));
  Error err = handleCompanionOperationStatus(data.ops.back().get()).err;
  if (!acted_on) return err;
  if (!err) {
    if (data.ignored != nullptr) data.ignored->Settled(data.prv, hook);
    return {};
  }
  // The pass went on from this hook's success before: a later change of the answer cannot undo
  // what was done on it. Every pass meets it again; it is told once.
  if (data.ignored == nullptr || data.ignored->Changed(data.prv, hook, err.Message())) {
    data.log.Warn("companion outcome changed after it was acted on, ignored", "error", err);
  }
  return {};
}

bool ignoredOutcomes::Changed(const v1::Provision& prv, std::string_view hook,
                              const std::string& outcome) {
  std::lock_guard lock(mu_);
  const std::string key = prv.namespace_ + "/" + prv.name;
  auto it = kept_.find(key);
  if (it == kept_.end()) {
    if (kept_.size() >= kLimit) kept_.clear();
    it = kept_.emplace(key, provisionOutcomes{}).first;
  }
  provisionOutcomes& kept = it->second;
  if (kept.uid != prv.uid) kept = provisionOutcomes{.uid = prv.uid};
  auto at = kept.by_hook.find(hook);
  if (at == kept.by_hook.end()) {
    kept.by_hook.emplace(std::string(hook), outcome);
    return true;
  }
  if (at->second == outcome) return false;
  at->second = outcome;
  return true;
}

void ignoredOutcomes::Settled(const v1::Provision& prv, std::string_view hook) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(prv.namespace_ + "/" + prv.name);
  if (it == kept_.end() || it->second.uid != prv.uid) return;
  auto at = it->second.by_hook.find(hook);
  if (at == it->second.by_hook.end()) return;
  it->second.by_hook.erase(at);
  if (it->second.by_hook.empty()) kept_.erase(it);
}

void ignoredOutcomes::Forget(const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  kept_.erase(ns + "/" + name);
}

bool setUpCompleted(const provisionStepData& data) {
  return data.prv.status.has_value() && data.prv.status->init_complete;
}

}  // namespace tessaly::controllers::service
