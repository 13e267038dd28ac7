#include "controllers/service/state.h"

#include "apis/core/v1/core.h"
#include "apis/service/v1/state.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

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
  v1::State state;
  v1::State before;
  return fetchObject(*this, request, stop, state, before);
}

}  // namespace tessaly::controllers::service
