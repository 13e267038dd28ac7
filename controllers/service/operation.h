// The reconciler of Operations: gives an Operation without status its first status (waiting "for
// agent to pick up") and addresses it to its operator instance: the dependency Instance, of the
// Instance the Operation belongs to, whose Settings declare an operator. The operator's UID goes
// under service.qel.vorn/operator and "<namespace>_<name>" under
// service.qel.vorn/operatorreference. It never touches the procedure, arguments, cancel flag or
// result values. Once the agent has answered (see Answered), nothing it wrote is written over: a
// pass only adds the operator labels, and a pass that cannot add them yet ends without a status
// write (logged at debug, once per change of the Operation or of the failure). An answered
// Operation a teardown left behind once its Provision went (leftByTeardown) is deleted.
//
// Watches: Provisions (the Operations carrying the Provision's UID under the provision label in its
// namespace, then those carrying its provision name label in any namespace, each Operation once)
// and Instances three times (by UID under the instance label, and under the operator label, and by
// their own provision label under the provision label, each in the Instance's namespace). No
// watch leads from Settings to the Operations that read them: a pass that finds no Settings for a
// dependency Instance comes again after SettingsRetry, however often it failed so before, rather
// than after the manager's growing back-off.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "apis/service/v1/instance.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/settings.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// The working set of one pass over one Operation.
struct operationStepData {
  log::Logger log;
  ::tessaly::service::v1::Operation op;
  ::tessaly::service::v1::Operation opBefore;                 // as read; refreshed by every write
  std::optional<::tessaly::service::v1::Instance> ins;        // set by findInstance
  std::optional<::tessaly::service::v1::Instance> operator_;  // set by findOperator
  bool settingsMissing = false;  // findOperator found no Settings for a dependency Instance
};

class OperationReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit OperationReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // True once the outside agent has answered the Operation: phase "done" or "cancelled" (which
  // only the agent writes), or "error" with the agent label set (a failed step of this reconciler
  // writes "error" too, on an Operation no agent has picked up).
  static bool Answered(const ::tessaly::service::v1::Operation& op);

  // When a pass that found no Settings for a dependency Instance comes again (they come with the
  // pass of that Instance's Definition).
  std::chrono::nanoseconds SettingsRetry = std::chrono::seconds(10);

  // The steps, in this order.
  Error stepInitializeStatus(std::stop_token stop, operationStepData& data) const;
  Error stepInitOperation(std::stop_token stop, operationStepData& data) const;
  Error stepEnrichOperatorLabel(std::stop_token stop, operationStepData& data) const;

  // The Operation's Instance, by the first of its instance, provision and provision name labels
  // that is set; copies those three labels of the Instance onto the Operation.
  Error findInstance(std::stop_token stop, operationStepData& data) const;
  // The first dependency Instance of `ins`, in key order, whose Settings declare an operator.
  Error findOperator(std::stop_token stop, operationStepData& data) const;
  // The Settings of an Instance's definition, by its definition labels.
  Result<::tessaly::service::v1::Settings> findSettings(
      std::stop_token stop, const ::tessaly::service::v1::Instance& ins) const;

  // Whether the Operation is one a teardown left behind: an event of the teardown (evict_service,
  // evict_node, removed_node, removed_service) made without owner for a Provision being deleted (it
  // carries that Provision's UID label), whose Provision (by its name label when it has one, else
  // by UID in its namespace) no longer exists.
  Result<bool> leftByTeardown(std::stop_token stop,
                              const ::tessaly::service::v1::Operation& op) const;

 private:
  // The pass of an answered Operation: the operator labels when they can be found, no status.
  Result<kube::ReconcileResult> reconcileAnswered(std::stop_token stop,
                                                  const kube::Request& request,
                                                  operationStepData& data) const;
  // Logs at debug why the answered Operation `key` (namespace/name) is not addressed yet, unless
  // the same version of it was logged with the same failure; forgets it when `err` is empty.
  void noteUnaddressed(const std::string& key, const operationStepData& data,
                       const Error& err) const;

  // By namespace/name: the version and failure last logged for an answered Operation. Shared by
  // the copies of the reconciler.
  struct unaddressedLog {
    std::mutex mu;
    std::map<std::string, std::string> last;
  };
  std::shared_ptr<unaddressedLog> unaddressed_ = std::make_shared<unaddressedLog>();
};

}  // namespace tessaly::controllers::service
