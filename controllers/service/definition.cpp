#include "controllers/service/definition.h"

#include "apis/service/v1/definition.h"
#include "apis/service/v1/settings.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error DefinitionReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager).For<v1::Definition>().Owns<v1::Settings>().Complete(
      *this);
}

Result<kube::ReconcileResult> DefinitionReconciler::Reconcile(const kube::Request& request,
                                                              std::stop_token stop) {
  v1::Definition def;
  v1::Definition before;
  return fetchObject(*this, request, stop, def, before);
}

}  // namespace tessaly::controllers::service
