/*
 * Turns a cluster's topology queries into one YAML document in two stages. Lookuper::Query lists
 * the pods of every query, resolves the names of the healthy ones in one batch and then judges pod
 * by pod; it hands out results only if no problem was found. results::Data and result::Data then
 * work on those results alone: they group the pods by flag labels, shape each group with transform
 * and nest the values by group key. They do not check health again, so a result built by hand is
 * formatted as it stands.
 */
#include "topology/topology.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "apis/meta/v1/labels.h"
#include "apis/service/v1/group.h"
#include "errlist/errlist.h"
#include "utils/conv/raw_json.h"
#include "utils/yaml.h"

namespace tessaly::topology {

namespace v1 = ::tessaly::service::v1;
using meta::v1::LabelOf;

namespace {

const std::string& fqdnOf(const core::v1::Pod& pod) { return LabelOf(pod, v1::LabelDNSFQDN); }

// These formats describe a single pod, so transform refuses a second one instead of picking
// between them.
bool singleOnly(const v1::TopologyFormat& format) {
  return format == v1::TopologyFormatBool || format == v1::TopologyFormatEntry ||
         format == v1::TopologyFormatFQDN;
}

// The error text in result::Data spells this number out, so the two have to change together.
constexpr std::size_t kMaxGroupBy = 3;

// Whether a lookup of the pod's name gave exactly one record, holding the pod's IP.
bool resolvesTo(const Result<std::vector<resolver::Record>>& answer, const core::v1::Pod& pod) {
  // Two records fail even when both hold the right IP, and a CNAME fails because its data is a
  // name.
  return answer && answer->size() == 1 && answer->front().data == pod.status.PodIP();
}

}  // namespace

bool isHealthy(const core::v1::Pod& pod) {
  if (pod.status.Phase() != "Running" || pod.status.PodIP().empty()) return false;
  const std::vector<core::v1::PodCondition> conditions = pod.status.Conditions();
  // all_of holds for an empty range, so without this line a pod that reports no conditions would
  // count as healthy.
  if (conditions.empty()) return false;
  return std::ranges::all_of(conditions,
                             [](const core::v1::PodCondition& c) { return c.status == "True"; });
}

Result<results> Lookuper::Query(std::stop_token stop, const v1::Instance& instance,
                                const v1::Cluster& cluster) const {
  // Every query's pods first; then the names of all healthy pods are looked up together, each
  // distinct name once for the pass; then every pod is tested in query and name order.
  std::vector<std::pair<v1::TopologyQuery, std::vector<core::v1::Pod>>> selections;
  if (cluster.spec.has_value()) {
    for (const record::Opt<v1::TopologyQuery>& entry : cluster.spec->topology_queries) {
      if (!entry.has_value()) continue;
      auto listed = list(stop, *entry, instance, cluster);
      // A failed listing or an unknown scope ends the pass at once, unlike pod problems, which are
      // collected further down.
      if (!listed)
        return Fail(Errorf("error while querying for %s: %w", entry->name, listed.error()));
      // Names sort as bytes, so pod-10 comes before pod-9. The sort is stable because the global
      // scope can select pods of equal name from different namespaces, which then keep their
      // listing order.
      std::ranges::stable_sort(listed->second, {},
                               [](const core::v1::Pod& p) -> const std::string& { return p.name; });
      selections.push_back(std::move(*listed));
    }
  }
  std::vector<std::string> names;
  for (const auto& [query, pods] : selections) {
    for (const core::v1::Pod& pod : pods) {
      if (isHealthy(pod) && !fqdnOf(pod).empty()) names.push_back(fqdnOf(pod));
    }
  }
  resolver::Answers answers;
  // Without a resolver the answers stay empty, and each healthy pod is reported as not resolvable
  // below.
  if (Resolver != nullptr && !names.empty()) {
    answers = resolver::QueryAll(*Resolver, names, resolver::kTypeA, stop, Lookups);
  }

  results out;
  Error problems;
  for (auto& [query, pods] : selections) {
    if (pods.empty()) {
      problems = errlist::Append(
          problems, Errorf("cluster %s: for %s: %w", cluster.name, query.name, ErrEmptyMatch));
      continue;
    }
    for (const core::v1::Pod& pod : pods) {
      if (!isHealthy(pod)) {
        problems =
            errlist::Append(problems, Errorf("%s pod %v %w", query.name, pod.name, ErrNotReady));
      } else if (const auto answer = answers.find(fqdnOf(pod));
                 answer == answers.end() || !resolvesTo(answer->second, pod)) {
        // Also reached by a healthy pod without an fqdn label: its name was not queued above, so
        // there is no answer to find.
        problems = errlist::Append(
            problems, Errorf("%s pod %v fqdn %w", query.name, pod.name, ErrNotResolvable));
      }
    }
    out.push_back(result{.query = std::move(query), .pods = std::move(pods)});
  }
  // The collected problems go in as text through %s, so callers can match ErrUnhealthyQueryResults
  // but not ErrNotReady or the other causes.
  if (problems) return Fail(Errorf("%w: %s", ErrUnhealthyQueryResults, problems.Message()));
  return out;
}

Result<std::pair<v1::TopologyQuery, std::vector<core::v1::Pod>>> Lookuper::list(
    std::stop_token stop, const v1::TopologyQuery& query, const v1::Instance& instance,
    const v1::Cluster& cluster) const {
  kube::ListOptions options;
  // An empty scope means cluster. The global scope passes through the chain below without adding a
  // namespace or identity labels, which leaves the flags as its sole filter.
  const v1::TopologyScope scope = query.scope.empty() ? v1::TopologyScopeCluster : query.scope;
  if (scope == v1::TopologyScopeCluster) {
    options.namespace_ = instance.namespace_;
    options.labels[v1::LabelInstance] = instance.uid;
    options.labels[v1::LabelCluster] = cluster.uid;
  } else if (scope == v1::TopologyScopeInstance) {
    options.namespace_ = instance.namespace_;
    options.labels[v1::LabelInstance] = instance.uid;
  } else if (scope != v1::TopologyScopeGlobal) {
    return Fail(Errorf("%w topology query scope %v", ErrUnknown, query.scope));
  }
  for (const record::Opt<v1::KeyValue>& flag : query.flags) {
    if (!flag.has_value()) continue;
    std::optional<std::string_view> raw;
    if (flag->value.present()) raw = flag->value.view();
    // Assignment lets a later flag of the same key replace an earlier one: n=4 followed by n=3
    // selects pods labelled 3.
    options.labels[v1::FlagPrefix + flag->key] = conv::LabelString(conv::RawMessageToIntf(raw));
  }
  core::v1::PodList pods;
  if (Error err = Client->List(pods, options, stop)) return Fail(std::move(err));
  return std::pair{query, std::move(pods.items)};
}

bool Lookuper::isFQDNReady(std::stop_token stop, const core::v1::Pod& pod) const {
  const std::string& fqdn = fqdnOf(pod);
  if (fqdn.empty() || Resolver == nullptr) return false;
  return resolvesTo(Resolver->Query(fqdn, resolver::kTypeA, stop), pod);
}

Result<std::string> results::Data() const {
  // Starting from an object makes a cluster without queries an empty mapping rather than null.
  nlohmann::json doc = nlohmann::json::object();
  for (const result& r : *this) {
    Result<nlohmann::json> value = r.Data();
    if (!value) return Fail(value.error());
    doc[r.query.name] = std::move(*value);
  }
  // Texts that are no valid UTF-8 are written with replacement characters rather than throwing.
  return utils::K8sYAMLMarshalJSON(
      doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<nlohmann::json> result::Data() const {
  std::vector<const core::v1::Pod*> all;
  all.reserve(pods.size());
  for (const core::v1::Pod& pod : pods) all.push_back(&pod);
  if (query.group_by.empty()) return transform(all, query.format);

  // Groups in key order, so the same failing group is reported on every pass.
  std::map<std::vector<std::string>, std::vector<const core::v1::Pod*>> groups;
  for (const core::v1::Pod* pod : all) {
    // A pod without one of the flags gets an empty text in that place, so zone z2 without a rack
    // gives the key (z2, ""). All keys have the same length.
    std::vector<std::string> key;
    key.reserve(query.group_by.size());
    for (const std::string& flag : query.group_by)
      key.push_back(LabelOf(*pod, v1::FlagPrefix + flag));
    groups[std::move(key)].push_back(pod);
  }
  // Points at the keys inside groups, which stay in place because the map is not changed after
  // this.
  std::vector<std::pair<const std::vector<std::string>*, nlohmann::json>> values;
  for (const auto& [key, members] : groups) {
    Result<nlohmann::json> value = transform(members, query.format);
    if (!value) return Fail(value.error());
    values.emplace_back(&key, std::move(*value));
  }
  // Checked after the groups were formatted, so a format error in a group is reported ahead of too
  // many flags.
  if (query.group_by.size() > kMaxGroupBy) {
    return Fail(Errorf("more than 3 GroupBy entries are %w yet", ErrNotSupported));
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : values) {
    nlohmann::json* at = &out;
    // Each step descends one level, and operator[] turns a null value into an object on the way:
    // the key (z1, r1) ends at out["z1"]["r1"]. Equal key lengths keep a finished value from being
    // stepped into.
    for (const std::string& part : *key) at = &(*at)[part];
    *at = std::move(value);
  }
  return out;
}

Result<nlohmann::json> transform(const std::vector<const core::v1::Pod*>& pods,
                                 const v1::TopologyFormat& format) {
  // Runs per group when the query is grouped, so two pods in different groups pass while two in
  // the same group fail.
  if (pods.size() > 1 && singleOnly(format)) {
    return Fail(Errorf("%w for format %v", ErrOnlyOneResultAllowed, format));
  }
  if (format == v1::TopologyFormatBool) return nlohmann::json(true);
  if (format == v1::TopologyFormatDict) {
    nlohmann::json out = nlohmann::json::object();
    // Pods that share an fqdn, or have none, fall on the same key, and the last one in the list
    // wins.
    for (const core::v1::Pod* pod : pods) out[fqdnOf(*pod)] = pod->status.PodIP();
    return out;
  }
  if (format == v1::TopologyFormatFQDN) {
    return nlohmann::json(pods.empty() ? std::string() : fqdnOf(*pods.front()));
  }
  if (format == v1::TopologyFormatArray) return toArray(pods);
  if (format == v1::TopologyFormatEntry) {
    nlohmann::json out = nlohmann::json::object();
    out["fqdn"] = pods.empty() ? std::string() : fqdnOf(*pods.front());
    out["ip"] = pods.empty() ? std::string() : pods.front()->status.PodIP();
    return out;
  }
  return Fail(Errorf("%w %v", ErrUnknownFormat, format));
}

nlohmann::json toArray(const std::vector<const core::v1::Pod*>& pods) {
  std::vector<std::string> fqdns;
  std::vector<std::string> ips;
  for (const core::v1::Pod* pod : pods) {
    fqdns.push_back(fqdnOf(*pod));
    ips.push_back(pod->status.PodIP());
  }
  std::ranges::sort(fqdns);
  std::ranges::sort(ips);
  nlohmann::json out = nlohmann::json::object();
  out["fqdn"] = std::move(fqdns);
  out["ip"] = std::move(ips);
  return out;
}

}  // namespace tessaly::topology
