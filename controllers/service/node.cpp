#include "controllers/service/node.h"

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/upod/v1/upod.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error NodeReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Node>()
      .Owns<upod::v1::UpdatablePod>()
      .Watches<kubefed::v1alpha1::DNSEndpoint>(
          labelMapper<v1::NodeList>(*this, v1::LabelNode, kAllNamespaces))
      .Watches<v1::Cluster>(uidLabelMapper<v1::NodeList>(*this, v1::LabelCluster, kNamespaced))
      .Watches<v1::Instance>(uidLabelMapper<v1::NodeList>(*this, v1::LabelInstance, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> NodeReconciler::Reconcile(const kube::Request& request,
                                                        std::stop_token stop) {
  v1::Node node;
  v1::Node before;
  return fetchObject(*this, request, stop, node, before);
}

}  // namespace tessaly::controllers::service
