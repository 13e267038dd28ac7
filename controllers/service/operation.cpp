/*
 * Labels an Operation with the UID, namespace and name of the operator Instance that is to handle
 * it. A pass fetches the Operation into an operationStepData shared by the steps, gives it a first
 * status, then goes from the Operation's labels to its Instance and through that Instance's
 * dependencies to the first one whose Settings have an operator entry. The labels are written only
 * when this whole chain resolves. An already answered Operation takes a separate path that writes
 * no status, and is deleted there if its Provision is gone. Watches on Provisions and Instances
 * bring Operations back when these change.
 */
#include "controllers/service/operation.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/meta/v1/labels.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/task/v1/task.h"
#include "controllers/service/common.h"
#include "controllers/service/common_dns.h"
#include "kube/manager/controller.h"
#include "reconciler/watch.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;
namespace task = ::tessaly::task::v1;
using meta::v1::LabelOf;

Error OperationReconciler::SetupWithManager(kube::Manager& manager) {
  const auto operations = std::make_shared<const v1::OperationList>();
  // A Provision's Operations: those labelled with its UID in its namespace, then those labelled
  // with its name anywhere; an Operation that both select is requested once.
  const std::vector<std::shared_ptr<const reconciler::WatchMapper>> by_provision = {
      std::make_shared<const reconciler::UIDLabelWatchHandler>(*this, operations,
                                                               v1::LabelProvision, kNamespaced),
      std::make_shared<const reconciler::LabelWatchHandler>(*this, operations,
                                                            v1::LabelProvisionName, kAllNamespaces),
  };
  return kube::NewControllerManagedBy(manager)
      .For<v1::Operation>()
      .Watches<v1::Provision>(reconciler::MapFuncOf(
          std::make_shared<const reconciler::CombinedWatchHandler>(by_provision)))
      .Watches<v1::Instance>(
          uidLabelMapper<v1::OperationList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Instance>(
          uidLabelMapper<v1::OperationList>(*this, v1::LabelOperator, kNamespaced))
      // An Operation not yet addressed carries only its Provision's UID (the instance labels are
      // written with the operator labels): the change of its Instance that records where the
      // operator's Instance is must reach it as well.
      .Watches<v1::Instance>(labelMapper<v1::OperationList>(*this, v1::LabelProvision, kNamespaced))
      .Complete(*this);
}

namespace {

// The labels by which an Operation finds its Instance, in the order they are tried.
const std::string* const kInstanceLabels[] = {&v1::LabelInstance, &v1::LabelProvision,
                                              &v1::LabelProvisionName};

}  // namespace

// Splits on the Operation as fetched: an answered one goes to reconcileAnswered, any other through
// the three steps in order. The status comes first, so an Operation shows a phase even while its
// operator cannot be found.
Result<kube::ReconcileResult> OperationReconciler::Reconcile(const kube::Request& request,
                                                             std::stop_token stop) {
  operationStepData data;
  data.log = Log.With("Operation", request.String());
  if (auto ended = FetchObject(stop, request, data.op, data.opBefore)) {
    // The pass ends here, so the key's entry in the shared map is dropped; otherwise it would
    // outlive a deleted Operation.
    noteUnaddressed(request.String(), data, {});
    return *ended;
  }
  if (Answered(data.opBefore)) return reconcileAnswered(stop, request, data);
  Result<kube::ReconcileResult> result =
      runSteps(*this, stop, data, data.op,
               {&OperationReconciler::stepInitializeStatus, &OperationReconciler::stepInitOperation,
                &OperationReconciler::stepEnrichOperatorLabel});
  // Settings that are not there yet are retried after SettingsRetry instead of being returned as a
  // failed pass.
  if (!result && data.settingsMissing) return kube::ReconcileResult{.requeue_after = SettingsRetry};
  return result;
}

// An error phase counts as an answer only when the agent label is set. Without that label the
// Operation runs through the normal steps again, so an error met before any agent took it can
// still clear.
bool OperationReconciler::Answered(const v1::Operation& op) {
  if (!op.IsTerminalPhase()) return false;
  return op.status->phase != v1::StatusPhaseError || !LabelOf(op, v1::LabelOperationAgent).empty();
}

// True only for an ownerless Operation of one of the four evict or removed events whose Provision
// no longer exists. Whatever leaves that in doubt yields false or an error, because the caller
// deletes on true.
Result<bool> OperationReconciler::leftByTeardown(std::stop_token stop,
                                                 const v1::Operation& op) const {
  // Those of a Provision's own life are owned by it and go with it.
  if (!op.owner_references.empty()) return false;
  const std::string& event = LabelOf(op, v1::LabelOperationEvent);
  if (event != task::ProcedureEvictService && event != task::ProcedureEvictNode &&
      event != task::ProcedureRemovedNode && event != task::ProcedureRemovedService) {
    return false;
  }
  const std::string& uid = LabelOf(op, v1::LabelProvision);
  if (uid.empty()) return false;
  const std::string& name = LabelOf(op, v1::LabelProvisionName);
  if (!name.empty()) {
    v1::Provision prv;
    if (Error err = Client->Get({op.namespace_, name}, prv, stop)) {
      if (kube::IsNotFound(err)) return true;
      return Fail(std::move(err));
    }
    // A Provision made again under the same name has another UID: an Operation labelled "u1" is
    // left over when the name now belongs to "u2".
    return prv.uid != uid;
  }
  // Without a name label the UID cannot be fetched directly, so the namespace's Provisions are
  // searched for it.
  v1::ProvisionList list;
  kube::ListOptions options;
  options.namespace_ = op.namespace_;
  if (Error err = Client->List(list, options, stop)) return Fail(std::move(err));
  for (const v1::Provision& prv : list.items) {
    if (prv.uid == uid) return false;
  }
  return true;
}

Result<kube::ReconcileResult> OperationReconciler::reconcileAnswered(
    std::stop_token stop, const kube::Request& request, operationStepData& data) const {
  log::Trace("reconcile started", data.log);
  Result<bool> left = leftByTeardown(stop, data.opBefore);
  if (!left) return Fail(Errorf("unable to look up the operation's provision: %w", left.error()));
  if (*left) {
    // The teardown deletes its Operations after its Provision was released; one whose delete
    // failed then is answered and read by no one.
    data.log.Info("answered operation of a provision that is gone, deleting it");
    noteUnaddressed(request.String(), data, {});
    if (Error err = Delete(stop, data.opBefore); err && !kube::IsNotFound(err)) {
      return Fail(std::move(err));
    }
    return kube::ReconcileResult{};
  }
  // The steps are called directly rather than through runSteps, each only if the one before
  // succeeded, and stepInitializeStatus is left out since an answered Operation has its status.
  Error err = stepInitOperation(stop, data);
  if (!err) err = stepEnrichOperatorLabel(stop, data);
  noteUnaddressed(request.String(), data, err);
  if (!err) {
    log::Trace("reconcile finished successful", data.log);
    return kube::ReconcileResult{.requeue_after = Requeue};
  }
  log::Trace("reconcile finished with error", data.log);
  // Retried as an unanswered Operation's pass would be, only without the status.
  if (reconciler::IsWaiting(err) || reconciler::IsPermanent(err)) return kube::ReconcileResult{};
  if (data.settingsMissing) return kube::ReconcileResult{.requeue_after = SettingsRetry};
  return Fail(std::move(err));
}

// Keeps one log line per distinct failure: the map holds the resource version and message last
// logged for each key, and the same pair again is silent. An empty error erases the entry, so a
// later failure is logged anew. The lock is needed as the map is shared between passes. A caller
// passing an error must have a status in opBefore, which the log line reads.
void OperationReconciler::noteUnaddressed(const std::string& key, const operationStepData& data,
                                          const Error& err) const {
  std::lock_guard lock(unaddressed_->mu);
  if (!err) {
    unaddressed_->last.erase(key);
    return;
  }
  std::string seen = data.opBefore.resource_version + "\n" + err.Message();
  auto [it, added] = unaddressed_->last.try_emplace(key, seen);
  if (!added) {
    if (it->second == seen) return;
    it->second = std::move(seen);
  }
  data.log.Debug("answered operation not addressed to its operator yet", "phase",
                 data.opBefore.status->phase, "error", err);
}

// Acts only on an Operation fetched without a status, so a phase already reported is not set back
// to waiting.
Error OperationReconciler::stepInitializeStatus(std::stop_token stop,
                                                operationStepData& data) const {
  if (data.opBefore.status.has_value()) return {};
  v1::OperationStatus& status = data.op.status.emplace();
  status.phase = v1::StatusPhaseWaiting;
  status.reason = "for agent to pick up";
  return UpdateStatus(stop, data.op, data.opBefore);
}

Error OperationReconciler::stepInitOperation(std::stop_token /*stop*/,
                                             operationStepData& data) const {
  // The labels map is always there; an Operation created without a spec gets an empty one, written
  // with the operator labels.
  if (!data.op.spec.has_value()) data.op.spec.emplace();
  return {};
}

// Runs after stepInitOperation, whose empty spec goes out with this Update. Each failure before
// the write puts the copied labels back, so data.op never carries instance labels without operator
// labels.
Error OperationReconciler::stepEnrichOperatorLabel(std::stop_token stop,
                                                   operationStepData& data) const {
  if (data.op.labels.contains(v1::LabelOperator)) return {};
  // The labels findInstance copies are written only together with the operator labels.
  const std::map<std::string, std::string> labels = data.op.labels;
  if (Error err = findInstance(stop, data)) {
    data.op.labels = labels;
    return err;
  }
  if (Error err = findOperator(stop, data)) {
    data.op.labels = labels;
    return err;
  }
  const v1::Instance& op_ins = *data.operator_;
  // The reference is longer than either name and may be no label the server takes: the
  // Operation then fails for good, naming key and value, where the update would be refused
  // without a status.
  const std::string reference = Sprintf("%s_%s", op_ins.namespace_, op_ins.name);
  if (Error err = checkObjectLabels({}, {{v1::LabelOperatorReference, reference}})) {
    data.op.labels = labels;
    return err;
  }
  data.op.labels[v1::LabelOperator] = op_ins.uid;
  data.op.labels[v1::LabelOperatorReference] = reference;
  return Update(stop, data.op, data.opBefore);
}

// Takes the first non-empty label in kInstanceLabels order and lists the Instances of the
// Operation's namespace with the same value. Exactly one must match; none or several is an error.
Error OperationReconciler::findInstance(std::stop_token stop, operationStepData& data) const {
  const std::string* key = nullptr;
  for (const std::string* candidate : kInstanceLabels) {
    if (!LabelOf(data.op, *candidate).empty()) {
      key = candidate;
      break;
    }
  }
  if (key == nullptr) {
    return Errorf("%w operator: %s", objerror::ErrUnableToLookup, "no suitable label provided");
  }
  v1::InstanceList list;
  kube::ListOptions options;
  options.namespace_ = data.op.namespace_;
  options.labels = {{*key, LabelOf(data.op, *key)}};
  if (Error err = Client->List(list, options, stop)) {
    return objerror::JoinErrors(objerror::ErrUnableToLookup, err);
  }
  if (list.items.empty()) {
    return Errorf("%w: %s", objerror::ErrUnableToLookup,
                  Errorf("instance %w", objerror::ErrNotFound).Message());
  }
  if (list.items.size() > 1) {
    return objerror::JoinErrors(objerror::ErrUnableToLookup, objerror::NotSingleResult(list));
  }
  data.ins = std::move(list.items.front());
  // The found Instance's values replace the Operation's for all three keys, so an Operation that
  // came with only a Provision label can afterwards be selected by its Instance's label too.
  for (const std::string* label : kInstanceLabels) {
    data.op.labels[*label] = LabelOf(*data.ins, *label);
  }
  return {};
}

// Needs data.ins from findInstance. The first dependency in key order whose Settings have an
// operator wins, and later ones are not looked at.
Error OperationReconciler::findOperator(std::stop_token stop, operationStepData& data) const {
  const v1::Instance& ins = *data.ins;
  if (ins.spec.has_value()) {
    // std::map: the walk goes in key order, so passes are repeatable.
    for (const auto& [key, entry] : ins.spec->dependencies) {
      // A dependency without a recorded actual name has no Instance to fetch yet.
      if (!entry.has_value() || entry->actual.empty()) continue;
      const std::string& ns = entry->namespace_.empty() ? ins.namespace_ : entry->namespace_;
      v1::Instance dep;
      if (Error err = Client->Get({ns, entry->actual}, dep, stop)) {
        // A missing Instance only rules out this dependency; any other error ends the walk, since
        // skipping it could pick a later operator by accident.
        if (kube::IsNotFound(err)) {
          data.log.Warn("error fetching instance looking for operator", "error", err);
          continue;
        }
        return Errorf("looking for operator instance: %w", err);
      }
      Result<v1::Settings> settings = findSettings(stop, dep);
      if (!settings) {
        if (kube::IsNotFound(settings.error())) {
          data.log.Warn("error fetching settings looking for operator", "instance",
                        dep.namespace_ + "/" + dep.name, "error", settings.error());
          continue;
        }
        // Tells both callers to use the timed retry.
        data.settingsMissing = Is(settings.error(), objerror::ErrNotFound);
        return Errorf("looking for operator settings: %w", settings.error());
      }
      if (settings->spec.has_value() && settings->spec->operator_.has_value()) {
        data.operator_ = std::move(dep);
        return {};
      }
    }
  }
  // Also reached when the Instance has no spec or no dependencies.
  return reconciler::ErrWaiting(Error::New("for operator instance"));
}

// The vendor label of the Instance is the namespace searched, and its definition name and version
// must both match. One result is required.
Result<v1::Settings> OperationReconciler::findSettings(std::stop_token stop,
                                                       const v1::Instance& ins) const {
  v1::SettingsList list;
  kube::ListOptions options;
  options.namespace_ = LabelOf(ins, v1::LabelDefinitionVendor);
  options.labels = {{v1::LabelSpecName, LabelOf(ins, v1::LabelDefinitionName)},
                    {v1::LabelSpecVersion, LabelOf(ins, v1::LabelDefinitionVersion)}};
  if (Error err = Client->List(list, options, stop)) return Fail(std::move(err));
  if (list.items.size() == 1) return std::move(list.items.front());
  if (list.items.size() > 1) {
    return Fail(objerror::JoinErrors(objerror::ErrUnableToLookup, objerror::NotSingleResult(list)));
  }
  // Both errors are wrapped with %w, so findOperator can still recognise ErrNotFound through the
  // outer lookup error.
  return Fail(
      Errorf("%w: %w", objerror::ErrUnableToLookup, Errorf("settings %w", objerror::ErrNotFound)));
}

}  // namespace tessaly::controllers::service
