/*
 * Turns an Endpoint object into reachable addresses and publishes them in a DNS record and in the
 * Endpoint's own status. Each pass fills one endpointStepData, which the steps share: the lookups
 * of cluster, instance, DNS record, Service and pods come first, and the writes of DNS targets and
 * status use what they left there. In "direct" mode the addresses are the pods' IPs; in
 * "loadbalanced" mode it is the cluster IP of a Service built from the Endpoint's template. State
 * kept across passes lies in recordWaits_ and addressWaits_, which let a pass put off a write and
 * come back later.
 */
#include "controllers/service/endpoint.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apis/meta/v1/labels.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/node.h"
#include "controllers/service/common.h"
#include "controllers/service/common_dns.h"
#include "kube/manager/controller.h"
#include "reconciler/owner.h"
#include "utils/conv/join.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/inherit.h"
#include "utils/merge/rules.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;
using meta::v1::LabelOf;
using nlohmann::json;

// The label-based watches rest on the UIDs that stepStableReference writes into the Endpoint's
// labels. DNS records are matched across namespaces, the other watched kinds within their own.
// Pods are matched by the cluster label, so a change to one pod can wake several Endpoints of the
// same cluster.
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

// The order of the steps is a dependency chain: the instance's name comes from the cluster, the
// labels need both UIDs, and the DNS targets need the Service or the pods read before them. The
// status comes last because it sums up what the earlier steps found.
Result<kube::ReconcileResult> EndpointReconciler::Reconcile(const kube::Request& request,
                                                            std::stop_token stop) {
  endpointStepData data;
  data.log = Log.With("Endpoint", request.String());
  if (auto ended = FetchObject(stop, request, data.endpoint, data.endpointBefore)) {
    if (*ended) {  // the Endpoint is gone
      // Both wait tables are keyed by the request's text and outlive a pass. Without this, a new
      // Endpoint of the same name could inherit the waits of the deleted one.
      recordWaits_->Forget(request.String());
      addressWaits_->Done(request.String());
    }
    return *ended;
  }
  if (auto ended =
          releaseFromGoneProvision(*this, stop, data.log, data.endpoint, data.endpointBefore)) {
    return *ended;
  }
  Result<kube::ReconcileResult> result = runSteps(
      *this, stop, data, data.endpoint,
      {&EndpointReconciler::stepInitEndpoint, &EndpointReconciler::stepGetCluster,
       &EndpointReconciler::stepGetInstance, &EndpointReconciler::stepStableReference,
       &EndpointReconciler::stepGetDNS, &EndpointReconciler::stepUpsertService,
       &EndpointReconciler::stepGetNodes, &EndpointReconciler::stepUpdateDNS,
       &EndpointReconciler::stepGetServiceEndpoints, &EndpointReconciler::stepUpdateEndpoint});
  // A step that puts off a write reports no error, so its delay is brought into the result here.
  // Without these two calls the put-off write would depend on some other event to start a pass.
  requeueWithin(result, data.retryAfter);
  requeueWithin(result, data.addressesAfter);
  return result;
}

namespace {

// An Endpoint without a spec reads as one with an empty spec, so callers need no check of their
// own. The shared default is static, which keeps the returned reference valid; otherwise it points
// into `ep` and lives no longer than that.
const v1::EndpointSpec& specOf(const v1::Endpoint& ep) {
  static const v1::EndpointSpec kNone;
  return ep.spec.has_value() ? *ep.spec : kNone;
}

bool isMode(const v1::Endpoint& ep, const v1::NetworkMode& mode) {
  return specOf(ep).network == mode;
}

// A member of the service template that holds another JSON type than the one it must hold.
Error templateFieldError(const std::string& field, const json& value, const char* wanted) {
  return Errorf("service template: %s is %s, not %s", field, jsonKindOf(value), wanted);
}

// Whether a port of the template takes its own port number as target port: when it has none, or
// one that reads as 0 (a number, or a text by its decimal reading, the empty text included). A
// named target port ("http") is kept: the Service resolves it against the pods' container ports,
// and a port number in its place would route to the wrong port.
bool takesServicePort(const json& port) {
  const auto it = port.find("targetPort");
  if (it == port.end() || it->is_null()) return true;
  // Covers signed and unsigned numbers alike. A fraction, a boolean, a list or an object falls
  // through to the next line and is replaced by the port number.
  if (it->is_number_integer()) return it->get<std::int64_t>() == 0;
  if (!it->is_string()) return true;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return true;
  std::int64_t n = 0;
  // The whole text must be consumed to count as a number: "0" and "00" give 0 and are replaced,
  // "8080" is kept, and "0x" stops at the x and is kept. A number too large for 64 bits sets an
  // error code, so it is kept too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  const bool decimal = ec == std::errc() && end == text.data() + text.size();
  return decimal && n == 0;
}

}  // namespace

Error EndpointReconciler::stepInitEndpoint(std::stop_token /*stop*/, endpointStepData& data) const {
  data.endpoint.labels.MarkPresent();
  return {};
}

// Has to run before stepGetInstance, which takes the instance's name from the cluster read here,
// and before the steps that select pods by the cluster's UID.
Error EndpointReconciler::stepGetCluster(std::stop_token stop, endpointStepData& data) const {
  return getNamed(*Client, stop, "cluster", data.endpoint.namespace_, specOf(data.endpoint).cluster,
                  data.cluster);
}

Error EndpointReconciler::stepGetInstance(std::stop_token stop, endpointStepData& data) const {
  // A cluster without a spec gives the empty name. The conditional yields a temporary string,
  // which the const reference keeps alive to the end of the function.
  const std::string& name = data.cluster.spec.has_value() ? data.cluster.spec->instance : "";
  return getNamed(*Client, stop, "instance", data.endpoint.namespace_, name, data.instance);
}

Error EndpointReconciler::stepStableReference(std::stop_token stop, endpointStepData& data) const {
  // The labels carry UIDs, not names, so a cluster deleted and made again under the same name does
  // not match the old label.
  data.endpoint.labels[v1::LabelEndpoint] = data.endpoint.uid;
  data.endpoint.labels[v1::LabelCluster] = data.cluster.uid;
  data.endpoint.labels[v1::LabelInstance] = data.instance.uid;
  const elementOutcome element = settleElementLabel(
      *Client, stop, data.endpoint, provisionEntry::kEndpoint, *recordWaits_, RecordWait, Now());
  // The labels stay set in memory but are not written yet. The pass goes on: stepUpdateDNS and
  // stepUpdateEndpoint look at retryAfter to keep from writing what belongs to the put-off update.
  if (element.wait) {
    data.retryAfter = element.wait;
    return {};
  }
  return Update(stop, data.endpoint, data.endpointBefore);
}

Error EndpointReconciler::stepGetDNS(std::stop_token stop, endpointStepData& data) const {
  return readServedRecord(*Client, stop, data.endpoint.name, specOf(data.endpoint).dns_endpoint,
                          DNSDomain, data.dns, data.dnsAwaited);
}

// Makes the Service or brings it up to date, in "loadbalanced" mode alone. `snapshot` is the state
// before the changes: empty for a new Service, a copy of the one read otherwise, and Upsert is
// given both. The Service is left in data.service, where the DNS and status steps read its cluster
// IP.
Error EndpointReconciler::stepUpsertService(std::stop_token stop, endpointStepData& data) const {
  const v1::Endpoint& ep = data.endpoint;
  if (!isMode(ep, v1::NetworkModeLoadbalanced)) return {};
  core::v1::Service found;
  core::v1::Service snapshot;
  if (Error err = Client->Get({ep.namespace_, ep.name}, found, stop)) {
    if (!kube::IsNotFound(err)) {
      return Errorf("unable to fetch service %s/%s: %w", ep.namespace_, ep.name, err);
    }
    // An Endpoint being deleted gets no new Service: in a deletion in the foreground the
    // collector has taken it, and would take each one made again.
    Result<bool> deleting = beingDeletedNow(*this, stop, ep);
    if (!deleting) return Errorf("unable to fetch endpoint: %w", deleting.error());
    if (*deleting) {
      // Tells stepUpdateDNS and stepUpdateEndpoint to write nothing, so the record and status of
      // an Endpoint on its way out are not emptied for want of a Service.
      data.serviceGone = true;
      return {};
    }
    core::v1::Service& service = data.service.emplace();
    service.api_version = "v1";
    service.kind = "Service";
    service.name = ep.name;
    service.namespace_ = ep.namespace_;
    if (Error owner_err = reconciler::SetControllerReference(ep, service, *Scheme)) {
      return owner_err;
    }
  } else {
    // The copy must be taken before the move, which leaves `found` without its content.
    snapshot = found;
    data.service = std::move(found);
  }
  core::v1::Service& service = *data.service;
  service.labels.MarkPresent();
  service.annotations.MarkPresent();
  if (Error err = applyServiceSpec(service, data)) {
    return objerror::NewObjectError("unable to apply expected fields", service, err);
  }
  return Upsert(stop, service, snapshot);
}

// Computes the expected labels, annotations and spec, checks them, then merges them into the
// Service. `service` is the same object as *data.service, and it is assigned at the very end, so
// an error on the way leaves it as it was.
Error EndpointReconciler::applyServiceSpec(core::v1::Service& service,
                                           const endpointStepData& data) const {
  const v1::Endpoint& ep = data.endpoint;
  const v1::EndpointSpec& ep_spec = specOf(ep);
  auto [meta, meta_err] = inheritEndpointMeta(data.instance, data.cluster, ep);
  if (meta_err) return meta_err;
  record::Map<std::string> labels = std::move(meta.labels);
  record::Map<std::string> annotations = std::move(meta.annotations);
  dropElementLabel(labels, ep);

  // The record is checked as this pass leaves it: the targets a "direct" pass wrote give way to
  // the cluster IP, so an Endpoint switched to "loadbalanced" is not stopped by them.
  kubefed::v1alpha1::DNSEndpoint dns = data.dns;
  // This works on the copy; data.dns itself changes in stepUpdateDNS. data.service is not merged
  // yet here, so a Service about to be created has no cluster IP and the copy ends up with no
  // targets.
  if (!ep_spec.dns_endpoint.empty()) applyDNSEndpointSpec(dns, data);
  if (Error err = mustSetDNSLabels(&dns, labels)) return err;

  if (!ep_spec.service_spec.has_value()) {
    return Errorf("no service template (servicespec) for network mode %s", ep_spec.network.str());
  }
  // A copy, because the selector and ports are rewritten below and the Endpoint's own template
  // must not change with them.
  core::v1::ServiceSpec spec = *ep_spec.service_spec;
  json& object = spec.MutableObject();
  if (!object.is_object()) return templateFieldError("servicespec", object, "an object");
  // A headless Service has no address of its own: "None" would be published as the endpoint's
  // address and DNS target.
  if (const auto ip = object.find("clusterIP"); ip != object.end() && *ip == "None") {
    return Error::New(
        "service template: clusterIP is None, a headless service has no address to publish");
  }

  // Indexing adds a null member when there is none, so a missing selector and an explicit null
  // both become an empty object.
  json& selector = object["selector"];
  if (selector.is_null()) selector = json::object();
  if (!selector.is_object()) return templateFieldError("selector", selector, "an object");
  // Written after the template's entries, so a template cannot point the Service at another
  // cluster's pods by setting this label itself. The filter entries follow, and replace a template
  // entry with the same prefixed key.
  selector[v1::LabelCluster] = data.cluster.uid;
  for (const auto& entry : ep_spec.filter) {
    if (!entry.has_value()) continue;
    std::optional<std::string_view> raw;
    // An absent value stays nullopt, which keeps it apart from a value that is present but empty.
    // The view borrows from the Endpoint's spec, which outlives this loop.
    if (entry->value.present()) raw = entry->value.view();
    selector[v1::FlagPrefix + entry->key] = conv::LabelString(conv::RawMessageToIntf(raw));
  }
  // A plain text map of the finished selector, in the form that checkLabels takes below. Building
  // it also rejects template values that are not text, such as a bare number or true.
  std::map<std::string, std::string> selected;
  for (const auto& [key, value] : selector.items()) {
    if (!value.is_string()) return templateFieldError("selector." + key, value, "a text");
    selected.emplace(key, value.get<std::string>());
  }

  if (json& ports = object["ports"]; !ports.is_null()) {
    if (!ports.is_array()) return templateFieldError("ports", ports, "a list");
    std::size_t index = 0;
    for (json& port : ports) {
      if (!port.is_object()) {
        return templateFieldError(Sprintf("ports[%d]", index), port, "an object");
      }
      // For example, port 80 without a targetPort gets 80, and so does port 80 with targetPort
      // "0", while "http" or 8080 stays. If the port number itself is missing or not an integer,
      // the target becomes 0.
      if (takesServicePort(port)) {
        const auto number = port.find("port");
        port["targetPort"] =
            number != port.end() && number->is_number_integer() ? number->get<std::int64_t>() : 0;
      }
      ++index;
    }
  } else {
    // The lookup above has added a null "ports" if there was none. It is taken out again so that
    // the merge does not meet a null list.
    object.erase("ports");
  }

  if (Error err = checkLabels(labels, "label")) return err;
  if (Error err = checkLabels(selected, "selector")) return err;

  // What the expected service sets replaces or joins the service's; what the server filled in and
  // entries others added stay.
  core::v1::Service merged = service;
  if (Error err = structmerge::Merge(&merged.labels, labels, &merge::MergeOptions)) return err;
  if (Error err = structmerge::Merge(&merged.annotations, annotations, &merge::MergeOptions)) {
    return err;
  }
  // The three merges go into a copy, so a failure in this last one does not leave a Service with
  // new labels and an old spec.
  if (Error err = structmerge::Merge(&merged.spec, spec, &merge::MergeOptions)) return err;
  service = std::move(merged);
  return {};
}

// Merges from the widest object to the narrowest: instance, cluster, Endpoint. With these merge
// options a later source replaces an earlier one, so a label set to "a" on the instance and "b" on
// the Endpoint comes out as "b". On an error the value holds just a part of the merge, so callers
// must check `err` before using it.
merge::Inherited<meta::v1::ObjectMeta> inheritEndpointMeta(const v1::Instance& instance,
                                                           const v1::Cluster& cluster,
                                                           const v1::Endpoint& endpoint) {
  merge::Inherited<meta::v1::ObjectMeta> out;
  meta::v1::ObjectMeta& meta = out.value;
  meta.labels.MarkPresent();
  meta.annotations.MarkPresent();
  // The casts to the common base give the braced list one element type; three different pointer
  // types would not compile.
  for (const meta::v1::ObjectMeta* from : {static_cast<const meta::v1::ObjectMeta*>(&instance),
                                           static_cast<const meta::v1::ObjectMeta*>(&cluster),
                                           static_cast<const meta::v1::ObjectMeta*>(&endpoint)}) {
    if ((out.err =
             structmerge::Merge(&meta.annotations, from->annotations, &merge::MergeOptions))) {
      return out;
    }
  }
  for (const meta::v1::ObjectMeta* from : {static_cast<const meta::v1::ObjectMeta*>(&instance),
                                           static_cast<const meta::v1::ObjectMeta*>(&cluster),
                                           static_cast<const meta::v1::ObjectMeta*>(&endpoint)}) {
    if ((out.err = structmerge::Merge(&meta.labels, from->labels, &merge::MergeOptions))) {
      return out;
    }
  }
  return out;
}

// Fills data.upods and data.unaddressed for "direct" mode; in other modes both keep their initial
// values. An error in the selector ends the step before the list, since a selector read in part
// would match too many pods.
Error EndpointReconciler::stepGetNodes(std::stop_token stop, endpointStepData& data) const {
  const v1::Endpoint& ep = data.endpoint;
  if (!isMode(ep, v1::NetworkModeDirect)) return {};
  kube::ListOptions options;
  options.namespace_ = ep.namespace_;
  if (const auto& tmpl = specOf(ep).service_spec; tmpl.has_value()) {
    const json& spec = tmpl->Get();
    const auto selector = spec.is_object() ? spec.find("selector") : spec.end();
    if (spec.is_object() && selector != spec.end() && !selector->is_null()) {
      if (!selector->is_object()) return templateFieldError("selector", *selector, "an object");
      for (const auto& [key, value] : selector->items()) {
        if (!value.is_string()) return templateFieldError("selector." + key, value, "a text");
        options.labels[key] = value.get<std::string>();
      }
    }
  }
  // Set after the template's labels, so that the list stays within this cluster whatever the
  // template's selector says.
  options.labels[v1::LabelCluster] = data.cluster.uid;
  // Only the pods' FQDN labels and IPs are read.
  options.parts = {{"metadata", "labels", v1::LabelDNSFQDN}, {"status"}};
  upod::v1::UpdatablePodList list;
  if (Error err = Client->List(list, options, stop)) {
    return Errorf("unable to lookup nodes for endpoint %v: %w", ep.name, err);
  }
  data.upods = std::move(list.items);
  // Pods without an IP stay in data.upods but are left out of targets and addresses. Their count
  // tells holdsPartial that more addresses are still to come.
  data.unaddressed = static_cast<std::size_t>(std::ranges::count_if(
      data.upods, [](const upod::v1::UpdatablePod& pod) { return pod.status.PodIP().empty(); }));
  return {};
}

// Compares the whole cluster by name, without the template's selector, because a pod that does not
// exist yet has no labels to select by.
bool EndpointReconciler::nodeWithoutPod(std::stop_token stop, const endpointStepData& data) const {
  kube::ListOptions options;
  options.namespace_ = data.endpoint.namespace_;
  options.labels = {{v1::LabelCluster, data.cluster.uid}};
  options.parts = {{"metadata", "name"}};  // a Node's pod is named after it
  v1::NodeList nodes;
  upod::v1::UpdatablePodList pods;
  // A failed list counts as "no Node is missing a pod": an error here must not hold back addresses
  // that are already known.
  if (Client->List(nodes, options, stop) || Client->List(pods, options, stop)) return false;
  return std::ranges::any_of(nodes.items, [&](const v1::Node& node) {
    return std::ranges::none_of(
        pods.items, [&](const upod::v1::UpdatablePod& pod) { return pod.name == node.name; });
  });
}

// Tells the caller whether to put off a write that would show just some of the addresses. Three
// pods of which one has no IP make the set partial; the write is then held until the set is
// complete or the wait runs out. `first` is true when the Endpoint has no status yet. The DNS and
// status steps use the same key, so they share one wait.
bool EndpointReconciler::holdsPartial(std::stop_token stop, endpointStepData& data,
                                      bool first) const {
  if (!isMode(data.endpoint, v1::NetworkModeDirect) || DryRun || AddressWait.count() <= 0) {
    return false;
  }
  // Before its pods are made, a first status would show none of their addresses; while a Node of
  // the cluster has no pod yet, a write would show a part of them.
  const bool partial =
      data.unaddressed > 0 || (first && data.upods.empty()) || nodeWithoutPod(stop, data);
  if (!partial) {
    // Ends the wait, so that a later scale-up starts with a full AddressWait and not with the rest
    // of this one.
    addressWaits_->Done(kube::KeyOf(data.endpoint).String());
    return false;
  }
  const std::optional<std::chrono::nanoseconds> left =
      addressWaits_->Hold(kube::KeyOf(data.endpoint).String(), AddressWait, Now());
  // The wait has run out: the caller writes the addresses there are, so one pod that gets no IP
  // cannot block the others for good.
  if (!left) return false;
  sooner(data.addressesAfter, *left);
  return true;
}

namespace {

// Whether `now` keeps every item of `shown` (in any order).
template <class L>
bool keepsAll(const L& shown, const L& now) {
  // Tests presence, not count: an empty `shown` passes, and a duplicate in it needs one match in
  // `now`. The search is quadratic, for short lists.
  return std::ranges::all_of(
      shown, [&](const auto& item) { return std::ranges::find(now, item) != now.end(); });
}

// Whether the first record's targets of `now` add to those of `before` and change nothing else
// of them.
bool addsTargets(const kubefed::v1alpha1::DNSEndpoint& now,
                 const kubefed::v1alpha1::DNSEndpoint& before) {
  const auto& records = now.spec.endpoints;
  const auto& held = before.spec.endpoints;
  if (records.empty() || !records.front().has_value()) return false;
  if (held.empty() || !held.front().has_value()) return false;
  // From {A} to {A, B} is an addition. From {A} to {B, C} is not, since A is gone, and such a
  // change is written without waiting. An empty former list counts as kept, so first targets are
  // an addition.
  return records.front()->targets.size() > held.front()->targets.size() &&
         keepsAll(held.front()->targets, records.front()->targets);
}

// Whether `now` shows only more addresses than `shown`: the same phase, reason, ports and
// backends, and every address shown kept. Nothing shown yet counts as fewer addresses.
bool addsAddresses(const record::Opt<v1::EndpointStatusWithVo>& shown,
                   const v1::EndpointStatusWithVo& now) {
  if (!shown.has_value()) return true;
  // The joined texts of FQDNs and IPs are not compared, as they follow from `addresses`. A step
  // from waiting to ok changes the phase, so it is not taken for a mere addition and is written at
  // once. Equal statuses are ruled out too, which leaves them to UpdateStatus.
  return shown->phase == now.phase && shown->reason == now.reason && shown->ports == now.ports &&
         shown->ports_vo == now.ports_vo && shown->backends == now.backends &&
         shown->backends_vo == now.backends_vo && *shown != now &&
         keepsAll(shown->addresses, now.addresses);
}

}  // namespace

// Replaces the targets of the first record and leaves any further records alone. The old targets
// are cleared before the mode is looked at, so addresses from a former mode do not survive a
// switch; with no address known the list ends up empty.
void applyDNSEndpointSpec(kubefed::v1alpha1::DNSEndpoint& dns, const endpointStepData& data) {
  const v1::Endpoint& ep = data.endpoint;
  dns.labels.MarkPresent();
  dns.labels[v1::LabelEndpoint] = ep.uid;
  auto& records = dns.spec.endpoints;
  if (records.empty()) return;
  if (!records.front().has_value()) return;
  auto& targets = records.front()->targets;
  targets.clear();
  if (isMode(ep, v1::NetworkModeDirect)) {
    std::vector<std::string> ips;
    for (const upod::v1::UpdatablePod& pod : data.upods) {
      if (std::string ip = pod.status.PodIP(); !ip.empty()) ips.push_back(std::move(ip));
    }
    // The order in which pods are listed may vary between passes; sorting keeps that from looking
    // like a change. The order is that of text, so an IP ending in .10 comes before the same one
    // ending in .9.
    std::sort(ips.begin(), ips.end());
    for (std::string& ip : ips) targets.push_back(std::move(ip));
  } else if (isMode(ep, v1::NetworkModeLoadbalanced) && data.service.has_value()) {
    if (std::string ip = data.service->spec.ClusterIP(); !ip.empty()) targets.push_back(ip);
  }
}

// Runs after stepUpsertService and stepGetNodes, whose results become the targets. Where the write
// is put off, data.dns goes back to the snapshot, so that it again matches what is stored.
Error EndpointReconciler::stepUpdateDNS(std::stop_token stop, endpointStepData& data) const {
  if (specOf(data.endpoint).dns_endpoint.empty() || data.serviceGone) return {};
  // Not made yet: the Provision makes it with the addresses that the Endpoint's status shows.
  if (data.dnsAwaited) return {};
  kubefed::v1alpha1::DNSEndpoint snapshot = data.dns;
  applyDNSEndpointSpec(data.dns, data);
  if (!dnsTargetsToWrite(data.dns, snapshot)) return {};
  // While the Endpoint's own labels wait for its Provision's record (retryAfter), so do the
  // targets of a record of that Provision that still carries the element label: the pass after the
  // record takes the label off with them.
  if (data.retryAfter && data.dns.labels.contains(v1::LabelElement) &&
      LabelOf(data.dns, v1::LabelProvision) == LabelOf(data.endpoint, v1::LabelProvision)) {
    data.dns = std::move(snapshot);
    return {};
  }
  // The cheap comparison comes first, because holdsPartial may list Nodes and pods. Removed or
  // replaced targets go straight to the write: holding them would leave stale addresses in DNS.
  if (addsTargets(data.dns, snapshot) && holdsPartial(stop, data, false)) {
    data.log.Debug("dns targets of a part of the pods, written later");
    data.dns = std::move(snapshot);
    return {};
  }
  // Recorded with the Endpoint's name (the Endpoint is named after it), when the record is the
  // Endpoint's Provision's: its element label has served, and goes with this write.
  if (data.dns.labels.contains(v1::LabelElement) &&
      LabelOf(data.dns, v1::LabelProvision) == LabelOf(data.endpoint, v1::LabelProvision) &&
      recordedByItsProvision(*Client, stop, data.endpoint, provisionEntry::kEndpoint)) {
    data.dns.labels.erase(v1::LabelElement);
  }
  return Upsert(stop, data.dns, snapshot);
}

// Reads the Endpoints object that Kubernetes keeps under the Service's own name. It may not exist
// yet for a new Service; that is no error and gives an empty list of backends.
Error EndpointReconciler::stepGetServiceEndpoints(std::stop_token stop,
                                                  endpointStepData& data) const {
  if (!isMode(data.endpoint, v1::NetworkModeLoadbalanced) || !data.service.has_value()) return {};
  core::v1::Endpoints& backends = data.backends.emplace();
  if (Error err = Client->Get({data.service->namespace_, data.service->name}, backends, stop)) {
    // Drops whatever the failed read may have put into the object, so the status step sees no
    // half-read subsets.
    backends = core::v1::Endpoints{};
    if (!kube::IsNotFound(err)) return Errorf("unable to fetch backends: %w", err);
  }
  return {};
}

// Builds the status anew from this pass's data and writes it if nothing holds it back. Lists are
// sorted before they are stored, so that the order in which the server returns things does not
// count as a change.
Error EndpointReconciler::stepUpdateEndpoint(std::stop_token stop, endpointStepData& data) const {
  if (data.serviceGone) return {};
  v1::Endpoint& ep = data.endpoint;
  // Labels that wait are not this write's: it compares the status alone. An Endpoint without a
  // status yet gets its first one from the pass that writes them, shortly after.
  if (data.retryAfter) {
    if (!data.endpointBefore.status.has_value()) return {};
    ep.labels = data.endpointBefore.labels;
  }
  const v1::EndpointSpec& spec = specOf(ep);
  // Replaces the old status as a whole, so nothing from a former pass, such as a reason, lingers.
  // The former one is still in data.endpointBefore for the comparison below.
  v1::EndpointStatusWithVo& status = ep.status.emplace();
  status.phase = v1::StatusPhaseWaiting;

  std::vector<v1::EndpointAddress> addresses;
  std::vector<v1::EndpointBackend> backends;
  if (spec.network == v1::NetworkModeDirect) {
    for (const upod::v1::UpdatablePod& pod : data.upods) {
      std::string ip = pod.status.PodIP();
      if (ip.empty()) continue;
      addresses.push_back({.ip = std::move(ip), .fqdn = LabelOf(pod, v1::LabelDNSFQDN)});
    }
  } else if (spec.network == v1::NetworkModeLoadbalanced && data.service.has_value()) {
    addresses.push_back(
        {.ip = data.service->spec.ClusterIP(), .fqdn = LabelOf(*data.service, v1::LabelDNSFQDN)});
    if (data.backends.has_value()) {
      const auto by_node = [](const v1::EndpointBackend& a, const v1::EndpointBackend& b) {
        return a.node < b.node;
      };
      for (const core::v1::EndpointSubset& subset : data.backends->subsets) {
        for (const auto* list : {&subset.addresses, &subset.not_ready_addresses}) {
          const bool ready = list == &subset.addresses;
          for (const core::v1::EndpointAddress& a : *list) {
            // Addresses that do not stand for a pod are skipped. The pod's name serves as the
            // Node's name, since a Node's pod is named after it.
            if (!a.target_ref.has_value() || a.target_ref->kind != "Pod") continue;
            backends.push_back({.node = a.target_ref->name, .ready = ready});
          }
        }
        // Stable, so entries for the same Node keep the order they were added in: within one
        // subset, ready before not ready.
        std::stable_sort(backends.begin(), backends.end(), by_node);
      }
    }
  }
  // Pods without an FQDN label have equal, empty keys and keep their listed order among
  // themselves.
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const auto& a, const auto& b) { return a.fqdn < b.fqdn; });

  std::vector<v1::ProtoPort> ports;
  if (spec.service_spec.has_value()) {
    for (const core::v1::PortInfo& p : spec.service_spec->DeclaredPorts()) {
      ports.push_back({.name = p.name, .protocol = p.protocol, .port = p.port});
    }
  }
  // Sorted by number: a template with 443 before 80 shows 80 first. Ports with the same number,
  // such as 53 for TCP and for UDP, keep the template's order.
  std::stable_sort(ports.begin(), ports.end(),
                   [](const auto& a, const auto& b) { return a.port < b.port; });

  if (!addresses.empty()) {
    status.phase = v1::StatusPhaseOk;
  } else {
    status.reason = "for readiness of at least one endpoint address";
  }

  std::vector<std::string> ports_vo;
  std::vector<std::string> fqdns_vo;
  std::vector<std::string> ips_vo;
  std::vector<std::string> backends_vo;
  // The joined texts are made from the sorted lists before the moves below, which empty the texts
  // inside the elements. Ports 80 and 443 over TCP read "TCP/80,TCP/443".
  for (const v1::ProtoPort& p : ports) ports_vo.push_back(Sprintf("%v/%v", p.protocol, p.port));
  for (const v1::EndpointAddress& a : addresses) {
    // Each address adds one entry to both lists, an empty FQDN included, so the same position in
    // both means the same address.
    fqdns_vo.push_back(a.fqdn);
    ips_vo.push_back(a.ip);
  }
  for (const v1::EndpointBackend& b : backends) backends_vo.push_back(b.node);
  status.ports_vo = conv::Join(ports_vo, ",");
  status.fqdns_vo = conv::Join(fqdns_vo, ",");
  status.ips_vo = conv::Join(ips_vo, ",");
  status.backends_vo = conv::Join(backends_vo, ",");
  for (v1::EndpointAddress& a : addresses) status.addresses.push_back(std::move(a));
  for (v1::ProtoPort& p : ports) status.ports.push_back(std::move(p));
  for (v1::EndpointBackend& b : backends) status.backends.push_back(std::move(b));
  if (addsAddresses(data.endpointBefore.status, status) &&
      holdsPartial(stop, data, !data.endpointBefore.status.has_value())) {
    data.log.Debug("addresses of a part of the pods, written later");
    // Puts the former status back, absent if there was none, so the object in memory does not
    // claim addresses that were not written. holdsPartial has already set the time of the next
    // try.
    ep.status = data.endpointBefore.status;
    return {};
  }
  return UpdateStatus(stop, ep, data.endpointBefore);
}

}  // namespace tessaly::controllers::service
