#include "controllers/service/operation.h"

#include <memory>
#include <vector>

#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"
#include "reconciler/watch.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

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
      .Complete(*this);
}

Result<kube::ReconcileResult> OperationReconciler::Reconcile(const kube::Request& request,
                                                             std::stop_token stop) {
  v1::Operation op;
  v1::Operation before;
  return fetchObject(*this, request, stop, op, before);
}

}  // namespace tessaly::controllers::service
