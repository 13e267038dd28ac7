// The reconciler of Nodes: a controller for Node that owns its updatable pod and watches DNS record
// objects (by their node label, all namespaces), its Cluster and its Instance (by UID, in their
// namespace).
//
// A pass labels the Node with its own UID and those of its Cluster and Instance, writes its
// updatable pod (labels, annotations and spec rebuilt from instance, cluster and node on every
// pass; only the pod's node name and its node name label are kept), points the Node's DNS record
// at the pod's IP and rebuilds the Node's status from the pod: "waiting" with the first thing the
// pod still lacks (a minion, the Running phase, an IP, a FQDN, ready containers), else "ok". A new
// Node (no status yet) gets none from the pass that makes its pod: the pod's creation brings the
// next pass, which finds the pod as far as it has come; while the pod is not bound to a minion,
// the first status waits up to FirstStatusWait for the pass the bind brings. A record named as the
// Node that its Provision has not made yet (it makes it with the address the Node's status shows)
// is read as it will be made in DNSDomain (readServedRecord, common_dns.h) and not written.
//
// A Node its Provision has not recorded yet, still with the element label, keeps its own labels
// unwritten for up to RecordWait (recordWaits, common.h) and is looked at again meanwhile: the pass
// after the record writes them together with the label's removal. The pod of a Node a Provision
// controls is made without the element label (dropElementLabel, common.h).
//
// A Node being deleted gets no new pod (in a deletion in the foreground the collector takes the
// pod at once, and would take each one made again); without one, its DNS record and status stay
// as they are. A pass over a Node being deleted that the teardown finalizer holds for a Provision
// that is gone releases it and ends (releaseFromGoneProvision, common.h).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/upod/v1/upod.h"
#include "base/log/log.h"
#include "controllers/service/common.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// "unspecified": neither the cluster nor the node gives a limit every pod needs.
inline const Error ErrUnspecified = Error::New("unspecified");

// The updatable pod's fixed parts.
inline constexpr const char* kAnnotationRootFSQuota = "x-vyn-rootfs-quota";
inline constexpr const char* kVolumeServiceCluster = "qel-servicecluster";
inline constexpr const char* kMountServiceCluster = "/var/lib/qel/servicecluster";
inline constexpr const char* kVolumeService = "qel-service";
inline constexpr const char* kMountService = "/var/lib/qel/service";

// The working set of one pass over one Node.
struct nodeStepData {
  log::Logger log;
  ::tessaly::service::v1::Node node;
  ::tessaly::service::v1::Node nodeBefore;  // as read; refreshed by every write
  ::tessaly::service::v1::Cluster cluster;
  ::tessaly::service::v1::Instance instance;
  kubefed::v1alpha1::DNSEndpoint dns;  // empty while the Node names none
  // The record is not made yet: `dns` is read as its Provision will make it (readServedRecord).
  bool dnsAwaited = false;
  // The cluster's, in listing order; only their specs are read (a cached list leaves out the rest).
  std::vector<::tessaly::service::v1::Endpoint> endpoints;
  // Set by stepUpsertUpod; none while the Node is being deleted without one.
  std::optional<upod::v1::UpdatablePod> upod;
  // stepUpsertUpod made the pod in this pass.
  bool upodMade = false;
  // stepStableReference removed the element label, as the Node's Provision records its name.
  bool elementServed = false;
  // Set when the Node's own labels wait for its Provision to record its name (recordWaits): the
  // pass runs again after this long.
  std::optional<std::chrono::nanoseconds> retryAfter;
};

class NodeReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit NodeReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  // How long the Node's own labels wait for its Provision to record its name (recordWaits); zero:
  // they are written at once.
  std::chrono::nanoseconds RecordWait = std::chrono::seconds(10);
  // How long a Node without a status waits for its first one while its pod is not bound to a
  // minion yet: the bind brings the next pass, which writes the pod as far as it has come then
  // (often "ok" at once). Past this (later by what the client's requests waited for its rate
  // limit meanwhile, kube/client/pace.h) the status says that the pod waits to be scheduled.
  // Zero: at once.
  std::chrono::nanoseconds FirstStatusWait = std::chrono::seconds(5);
  recordWaits::Clock::time_point (*Now)() = &recordWaits::Clock::now;
  // The cluster's DNS domain, in which the Provision reconciler names the records: a Node named
  // after a record that is not made yet reads it as it will be made (readServedRecord). Empty: a
  // record not there fails the pass.
  std::string DNSDomain;

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The steps, in this order.
  Error stepInitNode(std::stop_token stop, nodeStepData& data) const;
  Error stepGetCluster(std::stop_token stop, nodeStepData& data) const;
  Error stepGetInstance(std::stop_token stop, nodeStepData& data) const;
  Error stepStableReference(std::stop_token stop, nodeStepData& data) const;
  Error stepGetDNS(std::stop_token stop, nodeStepData& data) const;
  Error stepFindEndpoints(std::stop_token stop, nodeStepData& data) const;
  Error stepUpsertUpod(std::stop_token stop, nodeStepData& data) const;
  Error stepUpdateDNS(std::stop_token stop, nodeStepData& data) const;
  Error stepUpdateNode(std::stop_token stop, nodeStepData& data) const;

  // Sets the expected labels, annotations and spec on `pod`; on an error the pod is unchanged.
  Error applyUpodSpec(upod::v1::UpdatablePod& pod, const nodeStepData& data) const;

 private:
  std::shared_ptr<recordWaits> recordWaits_ = std::make_shared<recordWaits>();
  // Since when each Node without a status has waited for its pod (FirstStatusWait).
  std::shared_ptr<settleWaits> firstStatus_ = std::make_shared<settleWaits>();
};

}  // namespace tessaly::controllers::service
