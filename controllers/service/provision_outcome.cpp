// The end of a Provision pass: the companion hears that the service is up (step 19), the Config
// and the final status are written (step 20), and a Provision being deleted is torn down and
// released (step 21).
#include <memory>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_internal.h"
#include "controllers/service/provision_node.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace {

// The Cluster of a cluster entry of the pass, or null when none was found or prepared.
const v1::Cluster* clusterOf(const provisionStepData& data, ClusterKey key) {
  if (!data.prv.spec || key >= data.prv.spec->clusters.size()) return nullptr;
  const auto& entry = data.prv.spec->clusters[key];
  if (!entry) return nullptr;
  return data.ClusterNamed(entry->actual);
}

// What the service hooks see: every Cluster of the pass, and the Nodes of those that exist.
struct serviceView {
  companion::ClusterList clusters;
  companion::NodeList nodes;
};

serviceView viewOf(const provisionStepData& data) {
  serviceView view;
  for (const auto& [name, key] : data.clusters) view.clusters.push_back(*data.ClusterNamed(name));
  for (const auto& [key, work] : data.cls) {
    const v1::Cluster* cluster = clusterOf(data, key);
    if (cluster == nullptr || cluster->uid.empty()) continue;
    view.nodes.insert(view.nodes.end(), work.nodes.begin(), work.nodes.end());
  }
  return view;
}

const v1::Instance& instanceOf(const provisionStepData& data) {
  static const v1::Instance kNoInstance;
  return data.ins ? *data.ins : kNoInstance;
}

}  // namespace

Error ProvisionReconciler::stepEnrichInstance(std::stop_token stop, provisionStepData& data) const {
  if (beingDeleted(data.prv)) return {};
  const serviceView view = viewOf(data);
  return companionCall(data,
                       data.companion->ServiceUpAfter(stop, data.def, data.prv, instanceOf(data),
                                                      view.clusters, view.nodes));
}

Error ProvisionReconciler::stepUpdateProvision(std::stop_token stop,
                                               provisionStepData& data) const {
  if (beingDeleted(data.prv)) return {};
  v1::ProvisionStatus& status = data.prv.status.Ensure();
  status = v1::ProvisionStatus{};
  status.init_complete = true;
  status.phase = v1::StatusPhaseOk;
  applyProgressText(status, provisionProgress(data).Calculate());
  if (Error err = upsertConfig(stop, data)) {
    status.phase = v1::StatusPhaseError;
    status.reason = err.Message();
  }
  return UpdateStatus(stop, data.prv, data.prvBefore);
}

Error ProvisionReconciler::stepTeardownProvision(std::stop_token stop,
                                                 provisionStepData& data) const {
  if (!beingDeleted(data.prv)) return {};
  data.nodeQueue.Clear();
  const serviceView view = viewOf(data);
  const v1::Instance& ins = instanceOf(data);
  if (Error err =
          companionCall(data, data.companion->ServiceDownBefore(stop, data.def, data.prv, ins,
                                                                view.clusters, view.nodes))) {
    return err;
  }

  for (const auto& [key, work] : data.cls) {
    const v1::Cluster* cluster = clusterOf(data, key);
    for (const v1::Node& node : work.nodes) {
      auto gone = std::make_shared<nodeData>();
      gone->cur = node;
      gone->cIns = cluster;
      teardownNodeForCluster(*this, stop, data, gone);
    }
  }
  if (Error err = queueRemovedNodes(*this, stop, data)) return err;
  if (Error err = handleQueueErrors(data.nodeQueue.Run())) return err;

  for (const auto& [key, work] : data.cls) {
    for (const v1::Endpoint& ep : work.endpoints) {
      if (ep.uid.empty()) continue;
      if (Error err = Delete(stop, ep); err && !kube::IsNotFound(err)) {
        return objerror::NewObjectError("unable to teardown", ep, err);
      }
      const std::string& dns = ep.spec ? ep.spec->dns_endpoint : std::string();
      if (Error err = teardownDNSEndpointRef(*this, stop, data.log, dns, data.prv.uid)) return err;
    }
  }

  if (Error err =
          companionCall(data, data.companion->ServiceDownAfter(stop, data.def, data.prv, ins))) {
    return err;
  }

  // DNS record objects have no owner that would take them along: those of entries removed from
  // the Provision earlier, or whose Node or Endpoint was gone, would stay for good.
  if (Error err = teardownDNSEndpointsOf(*this, stop, data.log, data.prv.uid)) return err;

  std::erase(data.prv.finalizers, FinalizerProvision);
  return Update(stop, data.prv, data.prvBefore);
}

}  // namespace tessaly::controllers::service
