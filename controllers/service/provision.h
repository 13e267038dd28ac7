// The reconciler of Provisions: a controller for Provision that owns the objects made for it
// (Instance, Cluster, Node, Endpoint, DNSEndpoint, Operation) and watches Definitions (by the UID
// under the definition label, all namespaces) and Configs (by their provision label, in their
// namespace).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/merge/merge.h"

namespace tessaly::controllers::service {

class ProvisionReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  ProvisionReconciler(reconciler::CommonReconciler common, std::string dns_domain,
                      std::shared_ptr<const merge::Definition> merger)
      : CommonReconciler(std::move(common)),
        DNSDomain(std::move(dns_domain)),
        DefinitionMerger(std::move(merger)) {}

  // The cluster DNS domain of the DNS record names.
  std::string DNSDomain;
  // The shared definition merger.
  std::shared_ptr<const merge::Definition> DefinitionMerger;

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;
};

}  // namespace tessaly::controllers::service
