#include "controllers/service/provision.h"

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
#include "controllers/service/common.h"
#include "kube/manager/controller.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error ProvisionReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager)
      .For<v1::Provision>()
      .Owns<v1::Instance>()
      .Owns<v1::Cluster>()
      .Owns<v1::Node>()
      .Owns<v1::Endpoint>()
      .Owns<kubefed::v1alpha1::DNSEndpoint>()
      .Owns<v1::Operation>()
      .Watches<v1::Definition>(
          uidLabelMapper<v1::ProvisionList>(*this, v1::LabelDefinition, kAllNamespaces))
      .Watches<v1::Config>(labelMapper<v1::ProvisionList>(*this, v1::LabelProvision, kNamespaced))
      .Complete(*this);
}

Result<kube::ReconcileResult> ProvisionReconciler::Reconcile(const kube::Request& request,
                                                             std::stop_token stop) {
  v1::Provision prv;
  v1::Provision before;
  return fetchObject(*this, request, stop, prv, before);
}

}  // namespace tessaly::controllers::service
