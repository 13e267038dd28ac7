#include "controllers/service/instance.h"

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/state.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error InstanceReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Instance>()
      .Owns<v1::State>()
      .Watches<v1::Cluster>(labelMapper<v1::InstanceList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Node>(labelMapper<v1::InstanceList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Endpoint>(labelMapper<v1::InstanceList>(*this, v1::LabelInstance, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> InstanceReconciler::Reconcile(const kube::Request& request,
                                                            std::stop_token stop) {
  v1::Instance ins;
  v1::Instance before;
  return fetchObject(*this, request, stop, ins, before);
}

}  // namespace tessaly::controllers::service
