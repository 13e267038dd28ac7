/*
 * Builds and checks the DNS record objects and labels that service objects carry, and words the
 * faults found in them. A record is read by readServedRecord, which makes up a missing one through
 * recordOf; mustSetDNSLabels copies its names onto labels, and dnsTargetsToWrite tells whether the
 * result is worth a write. The label checks share one path: labelFaultOf judges a single entry,
 * firstLabelFault walks a map with it, and checkLabels and checkObjectLabels turn the fault into
 * an error.
 */
#include "controllers/service/common_dns.h"

#include <nlohmann/json.hpp>
#include <random>

#include "apis/service/v1/group.h"
#include "controllers/service/common.h"
#include "kube/client/validation.h"
#include "reconciler/reconciler.h"
#include "utils/conv/join.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error mustSetDNSLabels(const kubefed::v1alpha1::DNSEndpoint* dns,
                       record::Map<std::string>& labels) {
  if (dns == nullptr) return Errorf("%w dns: missing dns endpoint", ErrIncomplete);
  const std::string& name = dns->name;
  if (name.empty()) return Errorf("%w dns: no hostname found", ErrIncomplete);
  const auto& records = dns->spec.endpoints;
  if (records.empty()) return Errorf("%w dns: no records found for %s", ErrIncomplete, name);
  if (records.size() > 1)
    return Errorf("%w dns: multiple addresses found for %s", ErrInvalid, name);
  const auto& record = records.front();
  // A null record counts in the size check above, so two null records are invalid while a single
  // one is incomplete.
  if (!record.has_value() || record->dns_name.empty()) {
    return Errorf("%w dns: no fqdn found for %s", ErrIncomplete, name);
  }
  if (record->targets.size() >= 2) {
    return Errorf("%w dns: multiple targets found for %s", ErrInvalid, name);
  }
  // Both writes stay below the last check: a check added after them could fail with the labels
  // half changed.
  labels[v1::LabelDNSName] = name;
  labels[v1::LabelDNSFQDN] = record->dns_name;
  return {};
}

kubefed::v1alpha1::Endpoint recordOf(const std::string& name, const std::string& domain) {
  kubefed::v1alpha1::Endpoint record;
  record.dns_name = name + "." + domain;
  record.record_type = "A";
  record.record_ttl = kDNSRecordTTL;
  return record;
}

Error readServedRecord(kube::Client& client, std::stop_token stop, const std::string& served,
                       const std::string& name, const std::string& domain,
                       kubefed::v1alpha1::DNSEndpoint& dns, bool& awaited) {
  // Cleared before the read, so that no early return leaves a caller's old true standing.
  awaited = false;
  Error err = getDNSEndpoint(client, stop, name, dns);
  // A successful read leaves here too, with an empty error. Only a missing record named after the
  // reader itself, with a domain known, goes on.
  if (!err || !kube::IsNotFound(err) || name != served || domain.empty()) return err;
  // Starts from a fresh object, so nothing the caller or the failed read left in it survives.
  dns = kubefed::v1alpha1::DNSEndpoint{};
  dns.name = name;
  dns.namespace_ = kDNSNamespace;
  dns.spec.endpoints.push_back(recordOf(name, domain));
  awaited = true;
  return {};
}

bool dnsTargetsToWrite(const kubefed::v1alpha1::DNSEndpoint& dns,
                       const kubefed::v1alpha1::DNSEndpoint& before) {
  // False for an object without a record or with a null one, so such an object is written.
  const auto no_targets = [](const kubefed::v1alpha1::DNSEndpoint& object) {
    const auto& records = object.spec.endpoints;
    return !records.empty() && records.front().has_value() && records.front()->targets.empty();
  };
  // With no target on either side, an equal spec gives false even if labels differ; a changed TTL
  // or a first target gives true.
  return !(no_targets(dns) && no_targets(before) && dns.spec == before.spec);
}

std::optional<labelFault> labelFaultOf(const std::string& key, const std::string& value) {
  // The key is judged first: a label with both parts bad is reported for its key.
  if (std::vector<std::string> errs = kube::LabelKeyErrors(key); !errs.empty()) {
    return labelFault{key, value, true, conv::Join(errs, "; ")};
  }
  if (std::vector<std::string> errs = kube::LabelValueErrors(value); !errs.empty()) {
    return labelFault{key, value, false, conv::Join(errs, "; ")};
  }
  return std::nullopt;
}

std::optional<labelFault> firstLabelFault(const std::map<std::string, std::string>& labels,
                                          const std::map<std::string, std::string>* stored) {
  static const std::map<std::string, std::string> kNone;
  const std::map<std::string, std::string>& server = stored != nullptr ? *stored : kNone;
  // Both maps are in key order: one walk over them.
  auto held = server.begin();
  for (const auto& [key, value] : labels) {
    while (held != server.end() && held->first < key) ++held;
    // The cursor stays on a match; the next, larger key moves it on.
    if (held != server.end() && held->first == key && held->second == value) continue;
    if (auto fault = labelFaultOf(key, value)) return fault;
  }
  return std::nullopt;
}

Error checkLabels(const std::map<std::string, std::string>& labels, std::string_view what) {
  auto fault = firstLabelFault(labels);
  if (!fault) return {};
  if (fault->of_key) return Errorf("invalid %s key %s: %s", what, fault->key, fault->texts);
  return Errorf("invalid %s value of %s: %s", what, fault->key, fault->texts);
}

Error checkObjectLabels(std::string_view object, const std::map<std::string, std::string>& labels,
                        const std::map<std::string, std::string>* stored) {
  const std::optional<labelFault> fault = firstLabelFault(labels, stored);
  if (!fault) return {};
  const std::string named = object.empty() ? std::string() : std::string(object) + ": ";
  if (fault->of_key) {
    return reconciler::ErrPermanent(Errorf("%sinvalid label key %s (value \"%s\"): %s", named,
                                           fault->key, fault->value, fault->texts));
  }
  return reconciler::ErrPermanent(Errorf("%sinvalid value \"%s\" of label %s: %s", named,
                                         fault->value, fault->key, fault->texts));
}

std::string generatedName(std::string_view prefix, const std::function<std::uint64_t()>& random) {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  static constexpr std::size_t kMaxPrefix = 58;
  static constexpr int kSuffix = 5;
  // With the suffix the name has at most 58 + 5 = 63 bytes.
  std::string name(prefix.substr(0, kMaxPrefix));
  for (int i = 0; i < kSuffix; ++i) {
    std::uint64_t draw = 0;
    if (random) {
      draw = random();
    } else {
      thread_local std::mt19937_64 engine{std::random_device{}()};
      draw = engine();
    }
    // The remainder wraps draws over the 27 characters: 26 gives '9', 27 gives 'b' again.
    name += kAlphabet[draw % kAlphabet.size()];
  }
  return name;
}

const char* jsonKindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a bool";
    // Signed, unsigned and floating-point values all end here.
    default:
      return "a number";
  }
}

}  // namespace tessaly::controllers::service
