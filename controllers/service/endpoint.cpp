#include "controllers/service/endpoint.h"

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/upod/v1/upod.h"
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error EndpointReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Endpoint>()
      .Owns<core::v1::Service>()
      .Watches<kubefed::v1alpha1::DNSEndpoint>(
          labelMapper<v1::EndpointList>(*this, v1::LabelEndpoint, kAllNamespaces))
      .Watches<v1::Cluster>(uidLabelMapper<v1::EndpointList>(*this, v1::LabelCluster, kNamespaced))
      .Watches<v1::Instance>(
          uidLabelMapper<v1::EndpointList>(*this, v1::LabelInstance, kNamespaced))
      .Watches<core::v1::Service>(
          labelMapper<v1::EndpointList>(*this, v1::LabelEndpoint, kNamespaced))
      .Watches<upod::v1::UpdatablePod>(
          labelMapper<v1::EndpointList>(*this, v1::LabelCluster, kNamespaced))
      .Watches<core::v1::Endpoints>(
          labelMapper<v1::EndpointList>(*this, v1::LabelEndpoint, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> EndpointReconciler::Reconcile(const kube::Request& request,
                                                            std::stop_token stop) {
  v1::Endpoint ep;
  v1::Endpoint before;
  return fetchObject(*this, request, stop, ep, before);
}

}  // namespace tessaly::controllers::service
