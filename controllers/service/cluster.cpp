#include "controllers/service/cluster.h"

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error ClusterReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Cluster>()
      .Owns<core::v1::ConfigMap>()
      .Watches<v1::Instance>(uidLabelMapper<v1::ClusterList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<v1::Endpoint>(labelMapper<v1::ClusterList>(*this, v1::LabelCluster, kNamespaced))
      .Watches<v1::Node>(labelMapper<v1::ClusterList>(*this, v1::LabelCluster, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> ClusterReconciler::Reconcile(const kube::Request& request,
                                                           std::stop_token stop) {
  v1::Cluster cls;
  v1::Cluster before;
  return fetchObject(*this, request, stop, cls, before);
}

}  // namespace tessaly::controllers::service
