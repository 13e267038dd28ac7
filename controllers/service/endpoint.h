// The reconciler of Endpoints: a controller for Endpoint that owns its core service and watches, in
// this order, DNS record objects (by their endpoint label, all namespaces), its Cluster and its
// Instance (by UID), core services (by their endpoint label), updatable pods (by their cluster
// label) and core Endpoints (by their endpoint label), each but the first in the changed object's
// namespace.
//
// A "loadbalanced" Endpoint gets a core service (same name, owned by the Endpoint) made from its
// template and merged onto the existing one every pass; its DNS record points at the service's
// cluster IP and its status shows that address and the backends Kubernetes lists for the service.
// A "direct" Endpoint selects its cluster's updatable pods by the template's selector; its DNS
// record points at their IPs and its status shows their addresses. Both end "ok" with at least one
// address, else "waiting". A record named as the Endpoint that its Provision has not made yet (it
// makes it with the addresses the Endpoint's status shows) is read as it will be made in DNSDomain
// (readServedRecord, common_dns.h) and not written.
//
// An Endpoint its Provision records by name loses the element label with the write of its own
// labels. One not recorded yet keeps its own labels unwritten for up to RecordWait (recordWaits,
// common.h) and is looked at again meanwhile: the pass after the record writes them together with
// the label's removal, and the Endpoint's first status with them. The core service of an Endpoint a
// Provision controls is made without the element label (dropElementLabel, common.h).
//
// A "direct" Endpoint whose selected pods are not all addressed yet (their pods are made and
// addressed one after another), or, before its first status, are not made yet, holds back, for up
// to AddressWait from the first pass that held it, a first status, a status that only adds
// addresses (same phase and reason) and DNS record targets that only add to those it holds: the
// pass the last address's pod brings writes each once with all of them. Anything else goes at once,
// and once the wait has passed what is known is written, until every selected pod has an address.
//
// An Endpoint being deleted gets no new core service (in a deletion in the foreground the
// collector takes the service at once, and would take each one made again); without one, its DNS
// record and status stay as they are. A pass over an Endpoint being deleted that the teardown
// finalizer holds for a Provision that is gone releases it and ends (releaseFromGoneProvision,
// common.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/meta.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/upod/v1/upod.h"
#include "base/log/log.h"
#include "controllers/service/common.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::merge {
template <class T>
struct Inherited;
}  // namespace tessaly::merge

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// The working set of one pass over one Endpoint.
struct endpointStepData {
  log::Logger log;
  ::tessaly::service::v1::Endpoint endpoint;
  ::tessaly::service::v1::Endpoint endpointBefore;  // as read; refreshed by every write
  ::tessaly::service::v1::Cluster cluster;
  ::tessaly::service::v1::Instance instance;
  kubefed::v1alpha1::DNSEndpoint dns;  // empty while the Endpoint names none
  // The record is not made yet: `dns` is read as its Provision will make it (readServedRecord).
  bool dnsAwaited = false;
  std::optional<core::v1::Service> service;  // "loadbalanced": set by stepUpsertService
  // "loadbalanced" and being deleted without its Service, which is not made again: the DNS
  // record and the status stay as they are.
  bool serviceGone = false;
  std::optional<core::v1::Endpoints> backends;  // "loadbalanced": the service's core Endpoints
  // "direct": the selected pods, in listing order; only their FQDN labels and statuses are read (a
  // cached list leaves out the rest).
  std::vector<upod::v1::UpdatablePod> upods;
  // Set when the Endpoint's own labels wait for its Provision to record its name (recordWaits):
  // the pass runs again after this long.
  std::optional<std::chrono::nanoseconds> retryAfter;
  // "direct": how many of the selected pods have no address yet.
  std::size_t unaddressed = 0;
  // Set when the status or the DNS record's targets wait for the rest of the pods' addresses
  // (AddressWait): the pass runs again after this long.
  std::optional<std::chrono::nanoseconds> addressesAfter;
};

class EndpointReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  explicit EndpointReconciler(reconciler::CommonReconciler common)
      : CommonReconciler(std::move(common)) {}

  // How long the Endpoint's own labels wait for its Provision to record its name (recordWaits);
  // zero: they are written at once.
  std::chrono::nanoseconds RecordWait = std::chrono::seconds(10);
  // How long a "direct" Endpoint's status and DNS record targets wait for the rest of its pods'
  // addresses (settleWaits), while some of the selected pods have none yet: a first status, or one
  // that only adds addresses with the same phase and reason, targets that only add to those held;
  // zero: written at once.
  std::chrono::nanoseconds AddressWait = std::chrono::seconds(5);
  recordWaits::Clock::time_point (*Now)() = &recordWaits::Clock::now;
  // The cluster's DNS domain, in which the Provision reconciler names the records: an Endpoint
  // named after a record that is not made yet reads it as it will be made (readServedRecord).
  // Empty: a record not there fails the pass.
  std::string DNSDomain;

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The steps, in this order.
  Error stepInitEndpoint(std::stop_token stop, endpointStepData& data) const;
  Error stepGetCluster(std::stop_token stop, endpointStepData& data) const;
  Error stepGetInstance(std::stop_token stop, endpointStepData& data) const;
  Error stepStableReference(std::stop_token stop, endpointStepData& data) const;
  Error stepGetDNS(std::stop_token stop, endpointStepData& data) const;
  Error stepUpsertService(std::stop_token stop, endpointStepData& data) const;
  Error stepGetNodes(std::stop_token stop, endpointStepData& data) const;
  Error stepUpdateDNS(std::stop_token stop, endpointStepData& data) const;
  Error stepGetServiceEndpoints(std::stop_token stop, endpointStepData& data) const;
  Error stepUpdateEndpoint(std::stop_token stop, endpointStepData& data) const;

  // Merges the expected service onto `service`; on an error the service is unchanged.
  Error applyServiceSpec(core::v1::Service& service, const endpointStepData& data) const;

 private:
  // Whether a write that shows only a part of the selected pods' addresses waits (AddressWait):
  // some have none yet, a Node of the cluster has no pod yet, or, for a `first` status, none is
  // selected yet; when it does, sets `data.addressesAfter`. Once every one is there, the wait is
  // over (a later partial write waits again).
  bool holdsPartial(std::stop_token stop, endpointStepData& data, bool first) const;
  // Whether a Node of the Endpoint's Cluster has no updatable pod yet (a failed read: none).
  bool nodeWithoutPod(std::stop_token stop, const endpointStepData& data) const;

  std::shared_ptr<recordWaits> recordWaits_ = std::make_shared<recordWaits>();
  std::shared_ptr<settleWaits> addressWaits_ = std::make_shared<settleWaits>();
};

// Labels and annotations of instance, cluster and endpoint merged in that order (a later
// non-empty value wins); on an error, what was built so far with the error.
merge::Inherited<meta::v1::ObjectMeta> inheritEndpointMeta(
    const ::tessaly::service::v1::Instance& instance,
    const ::tessaly::service::v1::Cluster& cluster,
    const ::tessaly::service::v1::Endpoint& endpoint);

// Labels the record object with the Endpoint's UID and sets its first record's targets: the
// selected pods' IPs in byte order ("direct"), the service's cluster IP ("loadbalanced"), none for
// any other mode.
void applyDNSEndpointSpec(kubefed::v1alpha1::DNSEndpoint& dns, const endpointStepData& data);

}  // namespace tessaly::controllers::service
