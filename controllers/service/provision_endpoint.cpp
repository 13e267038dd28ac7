// Step 17 of a Provision pass: an Endpoint and a DNS record object for every provided endpoint of
// every cluster, their builders, the write of a DNS record object shared with the nodes, and the
// teardown of DNS record objects.
#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apis/meta/v1/time.h"
#include "apis/record/named.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/node.h"
#include "controllers/service/common_dns.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_element.h"
#include "controllers/service/provision_influence.h"
#include "kube/client/client.h"
#include "reconciler/owner.h"
#include "utils/conv/raw_json.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace kubefed = ::tessaly::kubefed::v1alpha1;

namespace {

// "qel-system/<name>": a DNS record object as the texts name it.
std::string dnsRecordKey(const std::string& name) {
  return std::string(kDNSNamespace) + "/" + name;
}

}  // namespace

std::string compactRawJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

namespace {

// Whether merging `record` into `spec` would change nothing: the one record of its DNS name
// already has its type and time to live (the merge keeps the targets and labels it holds).
bool holdsRecord(const kubefed::DNSEndpointSpec& spec, const kubefed::Endpoint& record) {
  const kubefed::Endpoint* found = nullptr;
  for (const auto& held : spec.endpoints) {
    if (!held || held->dns_name != record.dns_name) continue;
    if (found != nullptr) return false;  // two of one name: left to the merge
    found = &*held;
  }
  return found != nullptr && found->record_type == record.record_type &&
         found->record_ttl == record.record_ttl;
}

// Whether the pass would leave a DNS record object read by its recorded name as it is: it holds
// its record, and `labels` with the same values (the element label aside); it has no element
// label (which an object read so loses) and the element label `element`, laid over the labels
// and taken off again, passes the label check.
bool settledRecord(const kubefed::DNSEndpoint& dns, const LabelMap& labels,
                   const std::string& dns_domain, const std::string& element) {
  if (dns.name.empty() || dns.labels.contains(v1::LabelElement)) return false;
  if (!holdsRecord(dns.spec, recordOf(dns.name, dns_domain))) return false;
  for (const auto& [key, value] : labels) {
    if (key == v1::LabelElement) continue;
    auto held = dns.labels.find(key);
    if (held == dns.labels.end() || held->second != value) return false;
  }
  return !labelFaultOf(v1::LabelElement, element);
}

}  // namespace

Error applyDNSEndpointSpec(kubefed::DNSEndpoint& dns, const LabelMap& labels,
                           const std::string& dns_domain, const LabelMap* stored,
                           const std::optional<std::string>& element) {
  if (!dns.name.empty()) {
    kubefed::Endpoint record = recordOf(dns.name, dns_domain);
    if (!holdsRecord(dns.spec, record)) {
      kubefed::DNSEndpointSpec expected;
      expected.endpoints.push_back(std::move(record));
      if (Error err = mergeInto(dns.spec, expected)) return err;
    }
  }
  // The pass's labels over the object's; also before it is named: a new object must be findable
  // by its labels.
  eachLabel(labels, element,
            [&](const std::string& key, const std::string& value) { dns.labels[key] = value; });
  return checkObjectLabels(
      "dnsendpoint " + dnsRecordKey(dns.name.empty() ? dns.generate_name : dns.name), dns.labels,
      stored);
}

namespace {

// An Endpoint's parts for the builder skeleton: the spec fields of its definition, the Cluster and
// the DNS record object, and the entry's flag values as written.
struct endpointKind {
  static constexpr const char* kFlags = "endpoint";
  static const std::string& Label() { return v1::LabelEndpoint; }

  const v1::EndpointDefinition& def;
  const v1::EndpointProvision& entry;
  v1::EndpointConfig& cnf;
  const provisionStepData& data;
  const v1::Cluster& cluster;
  const kubefed::DNSEndpoint& dns;

  Error Content(v1::EndpointSpec& spec) const {
    spec.cluster = cluster.name;
    spec.name = def.name;
    spec.network = def.network;
    spec.filter = def.filter;
    spec.service_spec = def.service_spec;
    spec.dns_endpoint = dns.name;
    return {};
  }
  // The entry's flag values go to the Endpoint as written (member order kept, whitespace dropped).
  void Flags(std::vector<v1::NodeFlag>& flags) const {
    std::map<std::string, std::string> raw_values;
    for (const auto& flag : entry.flags) {
      if (flag) raw_values[flag->key] = compactRawJson(flag->value.view());
    }
    for (v1::NodeFlag& flag : flags) {
      if (auto it = raw_values.find(flag.key); it != raw_values.end() && !it->second.empty()) {
        flag.value = v1::RawJson(it->second);
      }
    }
  }
  static std::string Describe(const v1::Endpoint& ep) {
    return "endpoint " + ep.namespace_ + "/" + ep.name;
  }
};

}  // namespace

Error applyEndpointSpec(v1::Endpoint& ep, const provisionStepData& data, const endpointParts& parts,
                        const clusterWork& work, const kubefed::DNSEndpoint& dns,
                        const applyRule& rule) {
  endpointKind kind{parts.def, parts.entry, parts.cnf, data, work.cluster, dns};
  return buildElement(ep, data, kind, rule);
}

namespace {

// Deletes the record read as `dns` when it is the Provision's own; else a warn record names it.
Error teardownOwnDNSEndpoint(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const log::Logger& log, const kubefed::DNSEndpoint& dns,
                             const std::string& provision_uid) {
  auto owner = dns.labels.find(v1::LabelProvision);
  if (owner == dns.labels.end() || owner->second != provision_uid) {
    log.Warn("dnsendpoint not torn down, it is not the provision's own", "dnsendpoint",
             dnsRecordKey(dns.name), "owner",
             owner == dns.labels.end() ? std::string() : owner->second);
    return {};
  }
  if (Error err = rec.Delete(stop, dns); err && !kube::IsNotFound(err)) {
    return objerror::NewObjectError("unable to teardown", dns, err);
  }
  return {};
}

}  // namespace

Error teardownDNSEndpointRef(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const log::Logger& log, const std::string& name,
                             const std::string& provision_uid) {
  if (name.empty()) return {};
  kubefed::DNSEndpoint dns;
  if (Error err = rec.Client->Get(kube::ObjectKey{kDNSNamespace, name}, dns, stop)) {
    if (kube::IsNotFound(err)) return {};
    dns.namespace_ = kDNSNamespace;
    dns.name = name;
    return objerror::NewObjectError("unable to teardown", dns, err);
  }
  return teardownOwnDNSEndpoint(rec, stop, log, dns, provision_uid);
}

Error teardownDNSEndpointsOf(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const log::Logger& log, const std::string& provision_uid) {
  if (provision_uid.empty()) return {};
  kubefed::DNSEndpointList list;
  kube::ListOptions options;
  options.namespace_ = kDNSNamespace;
  options.labels = {{v1::LabelProvision, provision_uid}};
  if (Error err = rec.Client->List(list, options, stop)) {
    return Errorf("unable to list dnsendpoints of the provision: %w", err);
  }
  for (const kubefed::DNSEndpoint& dns : list.items) {
    if (Error err = teardownOwnDNSEndpoint(rec, stop, log, dns, provision_uid)) return err;
  }
  return {};
}

namespace {

// Takes out of `names` those the DNS record member of a listed object (a Node, an Endpoint) names.
template <class L>
Error dropNamed(const reconciler::CommonReconciler& rec, std::stop_token stop,
                const kube::ListOptions& options, std::set<std::string>& names) {
  L list;
  if (Error err = rec.Client->List(list, options, stop)) return err;
  for (const auto& item : list.items) {
    if (item.spec) names.erase(item.spec->dns_endpoint);
  }
  return {};
}

}  // namespace

Error deleteUnnamedDNSEndpoints(const reconciler::CommonReconciler& rec, std::stop_token stop,
                                const log::Logger& log, const std::string& ns,
                                const std::string& provision_uid,
                                const std::set<std::string>& used) {
  if (provision_uid.empty()) return {};
  kubefed::DNSEndpointList list;
  kube::ListOptions options;
  options.namespace_ = kDNSNamespace;
  options.labels = {{v1::LabelProvision, provision_uid}};
  options.parts = identityParts();
  if (Error err = rec.Client->List(list, options, stop)) {
    return Errorf("unable to list dnsendpoints of the provision: %w", err);
  }
  std::set<std::string> unnamed;
  for (const kubefed::DNSEndpoint& dns : list.items) {
    if (!used.contains(dns.name)) unnamed.insert(dns.name);
  }
  if (unnamed.empty()) return {};
  kube::ListOptions owners;
  owners.namespace_ = ns;
  owners.labels = {{v1::LabelProvision, provision_uid}};
  owners.parts = {{"spec", "dnsEndpoint"}};
  if (Error err = dropNamed<v1::NodeList>(rec, stop, owners, unnamed)) {
    return Errorf("unable to list nodes of the provision: %w", err);
  }
  if (Error err = dropNamed<v1::EndpointList>(rec, stop, owners, unnamed)) {
    return Errorf("unable to list endpoints of the provision: %w", err);
  }
  for (const std::string& name : unnamed) {
    log.Info("deleting a dnsendpoint no node or endpoint of the provision names", "dnsendpoint",
             dnsRecordKey(name));
    if (Error err = teardownDNSEndpointRef(rec, stop, log, name, provision_uid)) return err;
  }
  return {};
}

namespace {

// Names tried for a new DNS record object before the pass gives up: as many as the server tries.
constexpr int kNameAttempts = 8;

// Creates the new DNS record object `dns` (its labels built, its generateName set) under a name
// of the form the server would give it, so that the create carries the record of that name:
// `build` lays the record of the name over the object. A name taken is followed by another.
Error createNamed(const ProvisionReconciler& r, std::stop_token stop, kubefed::DNSEndpoint& dns,
                  kubefed::DNSEndpoint& snapshot, const std::function<Error()>& build) {
  for (int attempt = 1;; ++attempt) {
    dns.name = generatedName(dns.generate_name, r.NameRandom);
    dns.spec.endpoints.clear();  // the record of a name taken before
    if (Error err = build()) return err;
    Error err = r.Create(stop, dns, snapshot);
    if (!err) return {};
    if (!kube::IsAlreadyExists(err)) return err;
    if (attempt == kNameAttempts) {
      dns.name.clear();
      dns.spec.endpoints.clear();
      return Errorf("unable to create dnsendpoint %s: the %d names tried are taken: %w",
                    dnsRecordKey(dns.generate_name), kNameAttempts, err);
    }
  }
}

// Names the new DNS record object `dns` (its generateName set) as the server would, passing over
// the names the cache holds, and builds it for that name; it is made later (awaitedRecord). The
// draws come from `seed` (unless the reconciler's NameRandom is set): a pass that stops before its
// Provision records the name, and before its Node or Endpoint is made, leaves nothing that holds
// the name, and the next one must name the element (and the Operations of its hooks) alike.
Error nameUnmade(const ProvisionReconciler& r, std::stop_token stop, kubefed::DNSEndpoint& dns,
                 const std::string& seed, const std::function<Error()>& build) {
  std::seed_seq sequence(seed.begin(), seed.end());  // the same draws in every process
  std::mt19937_64 engine(sequence);
  const std::function<std::uint64_t()> seeded = [&engine] { return engine(); };
  const std::function<std::uint64_t()>& draw = r.NameRandom ? r.NameRandom : seeded;
  for (int attempt = 1;; ++attempt) {
    dns.name = generatedName(dns.generate_name, draw);
    kubefed::DNSEndpoint held;
    Error err = r.Client->Get({kDNSNamespace, dns.name}, held, stop);
    if (kube::IsNotFound(err)) break;
    if (err) return err;
    if (attempt == kNameAttempts) {
      dns.name.clear();
      return Errorf("unable to name dnsendpoint %s: the %d names tried are taken",
                    dnsRecordKey(dns.generate_name), kNameAttempts);
    }
  }
  dns.spec.endpoints.clear();
  return build();
}

// How much longer the record read by its recorded name as `held` keeps its element label, built as
// `dns`: while nothing but that label would go, it has no target yet and it is younger than
// `limit` (on the paced clock), the first write of its targets by its Node or Endpoint takes the
// label off with them.
std::optional<std::chrono::seconds> elementWaitsForTargets(const kubefed::DNSEndpoint& dns,
                                                           const kubefed::DNSEndpoint& held,
                                                           std::chrono::seconds limit,
                                                           const meta::v1::Time& now) {
  if (limit.count() <= 0 || !held.labels.contains(v1::LabelElement)) return std::nullopt;
  if (held.creation_timestamp.IsZero()) return std::nullopt;
  for (const auto& record : held.spec.endpoints) {
    if (record.has_value() && !record->targets.empty()) return std::nullopt;
  }
  auto built = dns.labels;
  auto stored = held.labels;
  built.erase(v1::LabelElement);
  stored.erase(v1::LabelElement);
  if (dns.spec != held.spec || built != stored || dns.annotations != held.annotations) {
    return std::nullopt;
  }
  const std::chrono::seconds age = pacedAge(held.creation_timestamp, now);
  if (age >= limit) return std::nullopt;
  return limit - age;
}

}  // namespace

template <class T>
Result<std::optional<T>> recordedServer(const ProvisionReconciler& r, std::stop_token stop,
                                        const provisionStepData& data, const std::string& name) {
  if (name.empty()) return std::optional<T>();
  T held;
  if (Error err = r.Client->Get({data.prvLabels.Namespace(), name}, held, stop)) {
    if (kube::IsNotFound(err)) return std::optional<T>();
    return Fail(err);
  }
  if (beingDeleted(held)) return std::optional<T>();
  return std::optional<T>(std::move(held));
}

template Result<std::optional<v1::Node>> recordedServer<v1::Node>(const ProvisionReconciler&,
                                                                  std::stop_token,
                                                                  const provisionStepData&,
                                                                  const std::string&);
template Result<std::optional<v1::Endpoint>> recordedServer<v1::Endpoint>(
    const ProvisionReconciler&, std::stop_token, const provisionStepData&, const std::string&);

namespace {

// The record recorded as `element.ref` that is not there while its Node or Endpoint is: named with
// that one and not made yet (or deleted by hand). It is made under that name with the addresses
// the Node or Endpoint shows as its targets, and that one's own UID label, once it shows any or
// once RecordTargetsWait from its creation is over; until then the pass goes on with it unmade
// (no UID) and runs again when the wait is over. None: the record is there, or its Node or
// Endpoint is not, and the usual lookup follows.
std::optional<Result<kubefed::DNSEndpoint>> awaitedRecord(const ProvisionReconciler& r,
                                                          std::stop_token stop,
                                                          provisionStepData& data,
                                                          const clusterWork& work,
                                                          const dnsRecordElement& element) {
  if (element.ref.empty() || !element.server) return std::nullopt;
  kubefed::DNSEndpoint dns;
  if (!kube::IsNotFound(r.Client->Get({kDNSNamespace, element.ref}, dns, stop))) {
    return std::nullopt;
  }
  Result<std::optional<recordServer>> server = element.server();
  if (!server) return Fail(server.error());
  if (!*server) return std::nullopt;
  dns = kubefed::DNSEndpoint{};
  dns.name = element.ref;
  dns.namespace_ = kDNSNamespace;
  if (Error err = applyDNSEndpointSpec(dns, work.labels, r.DNSDomain)) {
    return Fail(builderError(false, err, "unable to apply expected dnsendpoint fields: %w"));
  }
  dns.labels.erase(v1::LabelElement);  // recorded already
  dns.labels[(*server)->own_label] = (*server)->uid;
  if (!dns.spec.endpoints.empty() && dns.spec.endpoints.front()) {
    dns.spec.endpoints.front()->targets = (*server)->targets;
  }
  if ((*server)->targets.empty() && r.RecordTargetsWait.count() > 0) {
    const std::chrono::seconds age = pacedAge((*server)->created, r.Now());
    if (age < r.RecordTargetsWait) {
      const std::chrono::seconds left = r.RecordTargetsWait - age;
      sooner(data.retryAfter, left);
      return dns;
    }
  }
  if (Error err = r.stopWhenDeletionRequested(stop, data)) return Fail(err);
  kubefed::DNSEndpoint snapshot;
  Error err = r.Create(stop, dns, snapshot);
  if (kube::IsAlreadyExists(err)) {
    // Most likely made by an earlier pass whose create the cache has not shown yet: the next pass
    // reads it by its name (and refuses it if it is another Provision's).
    data.log.Debug("recorded dnsendpoint exists already, read again later", "dnsendpoint",
                   dnsRecordKey(dns.name));
    const std::chrono::seconds again(1);
    sooner(data.retryAfter, again);
    return dns;
  }
  if (err) return Fail(err);
  return dns;
}

}  // namespace

Result<kubefed::DNSEndpoint> upsertDNSEndpoint(const ProvisionReconciler& r, std::stop_token stop,
                                               provisionStepData& data, const clusterWork& work,
                                               const dnsRecordElement& element) {
  const bool deleting = beingDeleted(data.prv);
  if (!deleting) {
    if (auto awaited = awaitedRecord(r, stop, data, work, element)) return std::move(*awaited);
  }
  elementQuery q;
  q.name = element.ref;
  q.namespace_ = kDNSNamespace;
  const LabelMap lookup = adoptionLabels(data, work);
  q.labels = &lookup;
  q.element = element.element;
  q.deleting = deleting;
  q.make_again = true;
  q.log = &data.log;
  q.kind = std::string(element.kind) + " dnsendpoint";
  kubefed::DNSEndpoint dns;
  kubefed::DNSEndpoint snapshot;
  const std::string recorded = dnsRecordKey(element.ref);
  q.read_error = [&](const Error& err) {
    return Errorf("unable to find actual %s dnsendpoint %s: %w", element.kind, recorded, err);
  };
  q.lookup_error = [&](const Error& err) {
    return Errorf("unable to lookup dnsendpoint for %s %v in cluster %s: %w", element.kind,
                  element.element, work.cluster.name, err);
  };
  // A settled record is neither built nor compared: the pass would write nothing of it.
  auto source = findElement<kubefed::DNSEndpoint, kubefed::DNSEndpointList>(
      r, stop, q, dns, snapshot, [&](const kubefed::DNSEndpoint& held) {
        return settledRecord(held, work.labels, r.DNSDomain, element.element);
      });
  if (!source) return Fail(source.error());
  // The namespace is shared by every Provision: a recorded name must not capture another's record.
  if (*source == elementSource::kRecorded || *source == elementSource::kSettled) {
    auto owner = dns.labels.find(v1::LabelProvision);
    if (owner != dns.labels.end() && owner->second != data.prv.uid) {
      return Fail(
          reconciler::ErrPermanent(Errorf("dnsendpoint %s belongs to another provision (%s %s)",
                                          recorded, v1::LabelProvision, owner->second)));
    }
    if (*source == elementSource::kSettled) return dns;
  }
  if (*source == elementSource::kNew) {
    if (!deleting) {
      if (Error err = r.stopWhenDeletionRequested(stop, data)) return Fail(err);
    }
    dns.generate_name =
        elementNamePrefix(data.def.spec ? data.def.spec->name : "", element.element_name);
    dns.namespace_ = kDNSNamespace;
    if (Error err = checkName("dnsendpoint", dns.generate_name, true)) return Fail(err);
  }
  // The cluster's labels with the element label, which an object read by its recorded name loses.
  const std::optional<std::string> with_element = element.element;
  const auto build = [&] {
    return builderError(
        deleting,
        applyDNSEndpointSpec(dns, work.labels, r.DNSDomain, &snapshot.labels, with_element),
        "unable to apply expected dnsendpoint fields: %w");
  };
  if (Error err = build()) return Fail(err);
  const bool by_record = *source == elementSource::kRecorded;
  if (by_record && !deleting) {
    if (std::optional<std::chrono::seconds> left =
            elementWaitsForTargets(dns, snapshot, r.ElementLabelWait, r.Now())) {
      sooner(data.retryAfter, *left);
      return dns;
    }
  }
  if (by_record) dns.labels.erase(v1::LabelElement);
  if (*source == elementSource::kNew && !deleting) {
    // Made by a later pass with its Node's or Endpoint's addresses (awaitedRecord).
    if (element.server && r.RecordTargetsWait.count() > 0) {
      const std::string seed = data.prv.uid + "/" + work.cluster.uid + "/" +
                               std::string(element.kind) + "/" + element.element;
      if (Error err = nameUnmade(r, stop, dns, seed, build)) return Fail(err);
      return dns;
    }
    if (Error err = createNamed(r, stop, dns, snapshot, build)) return Fail(err);
    return dns;
  }
  // A new one while the Provision is being deleted is neither named nor written.
  if (!deleting) {
    if (Error err = r.Upsert(stop, dns, snapshot)) return Fail(err);
  }
  return dns;
}

Result<kubefed::DNSEndpoint> upsertDNSEndpointForEndpoint(const ProvisionReconciler& r,
                                                          std::stop_token stop,
                                                          provisionStepData& data,
                                                          const clusterWork& work,
                                                          const endpointParts& parts) {
  const v1::EndpointProvision& entry = parts.entry;
  // The recorded Endpoint: the addresses its status shows are its record's targets.
  const auto server = [&]() -> Result<std::optional<recordServer>> {
    auto found = recordedServer<v1::Endpoint>(r, stop, data, entry.actual);
    if (!found) return Fail(found.error());
    if (!*found) return std::optional<recordServer>();
    const v1::Endpoint& held = **found;
    recordServer s{
        .own_label = v1::LabelEndpoint, .uid = held.uid, .created = held.creation_timestamp};
    if (held.status) {
      for (const auto& address : held.status->addresses) {
        if (address && !address->ip.empty()) s.targets.push_back(address->ip);
      }
    }
    std::sort(s.targets.begin(), s.targets.end());
    return std::optional<recordServer>(std::move(s));
  };
  return upsertDNSEndpoint(
      r, stop, data, work,
      dnsRecordElement{.kind = "endpoint",
                       .element = parts.def.name,
                       .ref = entry.dns_name.empty() ? entry.actual : entry.dns_name,
                       .element_name = parts.def.name,
                       .server = server});
}

Result<v1::Endpoint> upsertEndpointForCluster(const ProvisionReconciler& r, std::stop_token stop,
                                              provisionStepData& data, const clusterWork& work,
                                              const endpointParts& parts) {
  const bool deleting = beingDeleted(data.prv);
  const std::string& ns = data.prvLabels.Namespace();
  const v1::EndpointDefinition& def = parts.def;
  auto dns = upsertDNSEndpointForEndpoint(r, stop, data, work, parts);
  if (!dns) return Fail(Errorf("unable to create dns entry for endpoint: %w", dns.error()));
  elementQuery q;
  q.name = parts.entry.actual;
  q.namespace_ = ns;
  const LabelMap lookup = adoptionLabels(data, work);
  q.labels = &lookup;
  q.element = def.name;
  q.deleting = deleting;
  q.make_again = true;
  q.log = &data.log;
  q.kind = "endpoint";
  v1::Endpoint ep;
  v1::Endpoint snapshot;
  const std::string recorded = ns + "/" + q.name;
  q.read_error = [&](const Error& err) {
    return Errorf("unable to find actual endpoint %s: %w", recorded, err);
  };
  q.lookup_error = [&](const Error& err) {
    return Errorf("unable to lookup actual endpoint element %v for cluster %s: %w", def.name,
                  work.cluster.name, err);
  };
  auto source = findElement<v1::Endpoint, v1::EndpointList>(r, stop, q, ep, snapshot);
  if (!source) return Fail(source.error());
  if (*source == elementSource::kNew) {
    if (!deleting) {
      if (Error err = r.stopWhenDeletionRequested(stop, data)) return Fail(err);
    }
    ep.name = dns->name;
    ep.namespace_ = ns;
    ep.spec.emplace();
    if (Error err = reconciler::SetControllerReference(data.prv, ep, *r.Scheme)) {
      return Fail(Errorf("unable to set controller reference for endpoint %s: %w", dns->name, err));
    }
  }
  const applyRule rule{configMode(data), work.labels, &snapshot.labels, def.name};
  if (Error err = builderError(deleting, applyEndpointSpec(ep, data, parts, work, *dns, rule),
                               "unable to apply expected endpoint fields: %w")) {
    return Fail(err);
  }
  if (*source == elementSource::kRecorded) ep.labels.erase(v1::LabelElement);
  if (!deleting) {
    if (Error err = r.Upsert(stop, ep, snapshot)) return Fail(err);
  }
  return ep;
}

Error ProvisionReconciler::stepUpsertEndpoints(std::stop_token stop,
                                               provisionStepData& data) const {
  const bool deleting = beingDeleted(data.prv);
  for (auto& [key, work] : data.cls) {
    v1::ClusterConfig& ccnf = *work.clsCnf;
    std::set<std::string> claimed;
    for (const auto& ep_entry : work.clsPrv->endpoints) {
      if (ep_entry && !ep_entry->actual.empty()) claimed.insert(ep_entry->actual);
    }
    for (auto& ep_entry : work.clsPrv->endpoints) {
      if (!ep_entry) continue;
      const v1::EndpointDefinition* provided =
          record::FindByName(work.def->provides, ep_entry->name);
      if (provided == nullptr) continue;
      if (ep_entry->actual.empty() && !deleting && !work.cluster.uid.empty()) {
        auto found = adoptableElement<v1::Endpoint, v1::EndpointList>(
            *this, stop,
            {data.prvLabels.Namespace(), adoptionLabels(data, work), provided->name, claimed},
            [&](const v1::Endpoint& ep) { return ep.spec && ep.spec->name == provided->name; });
        if (!found) {
          return Errorf("unable to lookup actual endpoint element %v for cluster %s: %w",
                        provided->name, work.cluster.name, found.error());
        }
        if (*found) {
          adoptRecorded(data.log, "endpoint", **found, *ep_entry);
          claimed.insert(ep_entry->actual);
        }
      }
      v1::EndpointConfig* ecnf = nullptr;
      for (auto& c : ccnf.endpoints) {
        if (c && c->actual == ep_entry->actual) {
          ecnf = c.get();
          break;
        }
      }
      if (ecnf == nullptr) {
        ccnf.endpoints.push_back(v1::EndpointConfig{});
        ecnf = ccnf.endpoints.back().get();
      }
      ecnf->name = provided->name;
      auto ep = upsertEndpointForCluster(*this, stop, data, work,
                                         endpointParts{*provided, *ep_entry, *ecnf});
      if (!ep) return ep.error();
      recordDNSName(*ep, *ep_entry);
      ep_entry->actual = ep->name;
      ecnf->actual = ep->name;
      work.endpoints.push_back(std::move(*ep));
    }
  }
  data.prvUnwritten = true;
  return {};
}

}  // namespace tessaly::controllers::service
