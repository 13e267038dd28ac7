// Step 17 of a Provision pass: an Endpoint and a DNS record object for every provided endpoint of
// every cluster, their builders, the teardown of a DNS record object, and the checks of labels and
// names shared by the builders.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_influence.h"
#include "kube/client/client.h"
#include "kube/client/validation.h"
#include "reconciler/owner.h"
#include "structmerge/structmerge.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/rules.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace kubefed = ::tessaly::kubefed::v1alpha1;

namespace {

std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

}  // namespace

Error checkLabels(std::string_view object, const record::Map<std::string>& labels) {
  for (const auto& [key, value] : labels) {
    if (auto errs = kube::LabelKeyErrors(key); !errs.empty()) {
      return reconciler::ErrPermanent(
          Errorf("%s: invalid label key %s (value \"%s\"): %s", object, key, value, joined(errs)));
    }
    if (auto errs = kube::LabelValueErrors(value); !errs.empty()) {
      return reconciler::ErrPermanent(
          Errorf("%s: invalid value \"%s\" of label %s: %s", object, value, key, joined(errs)));
    }
  }
  return {};
}

Error checkName(std::string_view kind, std::string_view name, bool prefix) {
  if (auto errs = kube::NameErrors(name, kube::NameRule::kSubdomain, prefix); !errs.empty()) {
    return reconciler::ErrPermanent(Errorf("invalid %s %s \"%s\": %s", kind,
                                           prefix ? "name prefix" : "name", name, joined(errs)));
  }
  return {};
}

std::string elementNamePrefix(const std::string& spec_name, const std::string& element_name) {
  if (element_name.starts_with(spec_name)) return element_name + "-";
  return spec_name + "-" + element_name + "-";
}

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

Error applyDNSEndpointSpec(kubefed::DNSEndpoint& dns, const LabelMap& labels,
                           const std::string& dns_domain) {
  if (!dns.name.empty()) {
    kubefed::DNSEndpoint expected;
    for (const auto& [key, value] : labels) expected.labels[key] = value;
    kubefed::Endpoint record;
    record.dns_name = dns.name + "." + dns_domain;
    record.record_type = "A";
    record.record_ttl = kDNSRecordTTL;
    expected.spec.endpoints.push_back(std::move(record));
    if (Error err = mergeInto(dns.labels, expected.labels)) return err;
    if (Error err = mergeInto(dns.spec, expected.spec)) return err;
  }
  // Also before the first write: an object the server names must be findable by its labels.
  for (const auto& [key, value] : labels) dns.labels[key] = value;
  return checkLabels(
      "dnsendpoint " + kDNSNamespace + "/" + (dns.name.empty() ? dns.generate_name : dns.name),
      dns.labels);
}

Error applyEndpointSpec(v1::Endpoint& ep, const provisionStepData& data,
                        const v1::EndpointDefinition& def, const v1::EndpointProvision& entry,
                        v1::EndpointConfig& cnf, const v1::ConfigMode& mode,
                        const v1::Cluster& cluster, const kubefed::DNSEndpoint& dns,
                        const LabelMap& labels) {
  v1::Endpoint expected;
  expected.labels.MarkPresent();
  expected.annotations.MarkPresent();
  v1::EndpointSpec& spec = expected.spec.emplace();
  spec.cluster = cluster.name;
  spec.name = def.name;
  spec.network = def.network;
  spec.filter = def.filter;
  spec.service_spec = def.service_spec;
  spec.dns_endpoint = dns.name;

  if (Error err = mergeInto(expected.labels, def.labels)) return err;
  if (Error err = mergeInto(expected.labels, entry.labels)) return err;
  if (Error err = mergeInto(expected.annotations, def.annotations)) return err;
  if (Error err = mergeInto(expected.annotations, entry.annotations)) return err;

  auto settings = entrySettings(data, def.settings, entry.settings, "endpoint");
  if (!settings) return settings.error();
  if (Error err = influenceMapStrIntf(&cnf.settings, &*settings)) return err;

  const std::vector<std::string> required = requiredNames(def.settings);
  // The entry's flag values go to the Endpoint as written (member order kept, whitespace dropped).
  nlohmann::json explicit_values = nlohmann::json::object();
  std::map<std::string, std::string> raw_values;
  for (const auto& flag : entry.flags) {
    if (!flag) continue;
    explicit_values[flag->key] = conv::RawMessageToIntf(flag->value.view());
    raw_values[flag->key] = compactRawJson(flag->value.view());
  }
  auto flags = resolveNodeFlags(def.flags, explicit_values, *settings, data.lookup.env, required);
  if (!flags) return Errorf("unable to resolve endpoint flags: %w", flags.error());
  spec.flags.MarkPresent();
  for (v1::NodeFlag& flag : *flags) {
    if (auto it = raw_values.find(flag.key); it != raw_values.end() && !it->second.empty()) {
      flag.value = v1::RawJson(it->second);
    }
    spec.flags.push_back(std::move(flag));
  }

  if (Error err = influenceMapStrStr(&cnf.annotations, &expected.annotations)) return err;
  if (Error err = influenceMapStrStr(&cnf.labels, &expected.labels)) return err;
  if (Error err = influenceNodeFlags(&cnf.flags, &spec.flags)) return err;

  record::Map<v1::Opt<v1::ExtensionEntry>> extensions;
  if (Error err = mergeInto(extensions, def.extensions)) return err;
  if (Error err = mergeInto(extensions, entry.extensions)) return err;
  if (Error err = influenceExtensions(&cnf.extensions, &extensions)) return err;

  if (Error err = applyExpected(ep, expected, mode, labels, v1::LabelEndpoint)) return err;
  return checkLabels("endpoint " + ep.namespace_ + "/" + ep.name, ep.labels);
}

namespace {

// Deletes the record read as `dns` when it is the Provision's own; else a warn record names it.
Error teardownOwnDNSEndpoint(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const log::Logger& log, const kubefed::DNSEndpoint& dns,
                             const std::string& provision_uid) {
  auto owner = dns.labels.find(v1::LabelProvision);
  if (owner == dns.labels.end() || owner->second != provision_uid) {
    log.Warn("dnsendpoint not torn down, it is not the provision's own", "dnsendpoint",
             kDNSNamespace + "/" + dns.name, "owner",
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

Result<kubefed::DNSEndpoint> upsertDNSEndpointForEndpoint(
    const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
    const LabelMap& labels, const v1::EndpointProvision& entry, const v1::EndpointDefinition& def,
    const v1::Cluster& cluster) {
  const bool deleting = beingDeleted(data.prv);
  const std::string& ref = entry.dns_name.empty() ? entry.actual : entry.dns_name;
  elementQuery q;
  q.name = ref;
  q.namespace_ = kDNSNamespace;
  q.labels = labels;
  q.element = def.name;
  q.deleting = deleting;
  kubefed::DNSEndpoint dns;
  kubefed::DNSEndpoint snapshot;
  const std::string recorded = kDNSNamespace + "/" + ref;
  auto source = findElement<kubefed::DNSEndpoint, kubefed::DNSEndpointList>(
      r, stop, q, dns, snapshot,
      [&](const Error& err) {
        return Errorf("unable to find actual endpoint dnsendpoint %s: %w", recorded, err);
      },
      [&](const Error& err) {
        return Errorf("unable to lookup dnsendpoint for endpoint %v in cluster %s: %w", def.name,
                      cluster.name, err);
      });
  if (!source) return Fail(source.error());
  // The namespace is shared by every Provision: a recorded name must not capture another's record.
  if (*source == elementSource::kRecorded) {
    auto owner = dns.labels.find(v1::LabelProvision);
    if (owner != dns.labels.end() && owner->second != data.prv.uid) {
      return Fail(
          reconciler::ErrPermanent(Errorf("dnsendpoint %s belongs to another provision (%s %s)",
                                          recorded, v1::LabelProvision, owner->second)));
    }
  }
  if (*source == elementSource::kNew) {
    dns.generate_name = elementNamePrefix(data.def.spec->name, def.name);
    dns.namespace_ = kDNSNamespace;
    if (Error err = checkName("dnsendpoint", dns.generate_name, true)) return Fail(err);
  }
  LabelMap apply = labels;
  apply[v1::LabelElement] = def.name;
  const auto build = [&](const LabelMap& with) {
    return builderError(deleting, applyDNSEndpointSpec(dns, with, r.DNSDomain),
                        "unable to apply expected dnsendpoint fields: %w");
  };
  if (Error err = build(apply)) return Fail(err);
  if (!ref.empty()) {
    dns.labels.erase(v1::LabelElement);
    apply.erase(v1::LabelElement);
  }
  if (!deleting) {
    if (Error err = r.Upsert(stop, dns, snapshot)) return Fail(err);
  }
  if (dns.spec.endpoints.empty()) {
    // New: the server has named it with the first write; the record needs that name.
    if (Error err = build(apply)) return Fail(err);
    if (!deleting) {
      if (Error err = r.Upsert(stop, dns, snapshot)) return Fail(err);
    }
  }
  return dns;
}

Result<v1::Endpoint> upsertEndpointForCluster(const ProvisionReconciler& r, std::stop_token stop,
                                              provisionStepData& data, const std::string& ns,
                                              const LabelMap& labels,
                                              const v1::EndpointProvision& entry,
                                              const v1::EndpointDefinition& def,
                                              v1::EndpointConfig& cnf, const v1::Cluster& cluster) {
  const bool deleting = beingDeleted(data.prv);
  auto dns = upsertDNSEndpointForEndpoint(r, stop, data, labels, entry, def, cluster);
  if (!dns) return Fail(Errorf("unable to create dns entry for endpoint: %w", dns.error()));
  elementQuery q;
  q.name = entry.actual;
  q.namespace_ = ns;
  q.labels = labels;
  q.element = def.name;
  q.deleting = deleting;
  v1::Endpoint ep;
  v1::Endpoint snapshot;
  const std::string recorded = ns + "/" + q.name;
  auto source = findElement<v1::Endpoint, v1::EndpointList>(
      r, stop, q, ep, snapshot,
      [&](const Error& err) {
        return Errorf("unable to find actual endpoint %s: %w", recorded, err);
      },
      [&](const Error& err) {
        return Errorf("unable to lookup actual endpoint element %v for cluster %s: %w", def.name,
                      cluster.name, err);
      });
  if (!source) return Fail(source.error());
  if (*source == elementSource::kNew) {
    ep.name = dns->name;
    ep.namespace_ = ns;
    ep.spec.emplace();
    if (Error err = reconciler::SetControllerReference(data.prv, ep, *r.Scheme)) {
      return Fail(Errorf("unable to set controller reference for endpoint %s: %w", dns->name, err));
    }
  }
  LabelMap apply = labels;
  apply[v1::LabelElement] = def.name;
  const v1::ConfigMode mode = data.cnf && data.cnf->data ? data.cnf->data->mode : v1::ConfigMode();
  if (Error err = builderError(
          deleting, applyEndpointSpec(ep, data, def, entry, cnf, mode, cluster, *dns, apply),
          "unable to apply expected endpoint fields: %w")) {
    return Fail(err);
  }
  if (!entry.actual.empty()) ep.labels.erase(v1::LabelElement);
  if (!deleting) {
    if (Error err = r.Upsert(stop, ep, snapshot)) return Fail(err);
  }
  return ep;
}

Error ProvisionReconciler::stepUpsertEndpoints(std::stop_token stop,
                                               provisionStepData& data) const {
  v1::ProvisionSpec& prv = *data.prv.spec;
  const v1::DefinitionSpec& def = *data.def.spec;
  v1::InstanceConfig* cnf = data.cnf ? &data.cnf->data.Ensure() : nullptr;
  for (ClusterKey i = 0; i < prv.clusters.size(); ++i) {
    if (!prv.clusters[i]) continue;
    v1::ClusterProvision& entry = *prv.clusters[i];
    const v1::ClusterDefinition* cdef = nullptr;
    for (const auto& candidate : def.clusters) {
      if (candidate && candidate->name == entry.name) cdef = &*candidate;
    }
    if (cdef == nullptr) continue;
    v1::Cluster cluster;
    if (auto it = data.clusters.find(entry.actual); it != data.clusters.end()) cluster = it->second;
    v1::ClusterConfig* ccnf = nullptr;
    if (cnf != nullptr) {
      for (auto& c : cnf->clusters) {
        if (c && c->actual == entry.actual) {
          ccnf = &*c;
          break;
        }
      }
    }
    if (ccnf == nullptr) {
      if (!data.cnf) continue;  // nothing was prepared (step 14)
      return Errorf("%w: cluster config %s not found", ErrUnableToInfluence, entry.name);
    }
    const LabelMap labels = data.prvLabels.With(v1::LabelCluster, cluster.uid).Labels();
    for (auto& ep_entry : entry.endpoints) {
      if (!ep_entry) continue;
      const v1::EndpointDefinition* provided = nullptr;
      for (const auto& candidate : cdef->provides) {
        if (candidate && candidate->name == ep_entry->name) {
          provided = &*candidate;
          break;
        }
      }
      if (provided == nullptr) continue;
      std::size_t at = ccnf->endpoints.size();
      for (std::size_t k = 0; k < ccnf->endpoints.size(); ++k) {
        if (ccnf->endpoints[k] && ccnf->endpoints[k]->actual == ep_entry->actual) {
          at = k;
          break;
        }
      }
      if (at == ccnf->endpoints.size()) ccnf->endpoints.push_back(v1::EndpointConfig{});
      v1::EndpointConfig& ecnf = *ccnf->endpoints[at];
      ecnf.name = provided->name;
      auto ep = upsertEndpointForCluster(*this, stop, data, data.prvLabels.Namespace(), labels,
                                         *ep_entry, *provided, ecnf, cluster);
      if (!ep) return ep.error();
      ep_entry->actual = ep->name;
      ecnf.actual = ep->name;
      data.endpoints[i].push_back(std::move(*ep));
    }
  }
  return Update(stop, data.prv, data.prvBefore);
}

}  // namespace tessaly::controllers::service
