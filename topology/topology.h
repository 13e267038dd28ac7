// The topology queries of a Cluster: each query selects core pods by scope and flag labels, every
// selected pod must be running, ready and resolvable under its DNS name, and the selection becomes
// a small value in one of five formats ("array", "bool", "dict", "entry", "fqdn"), optionally
// grouped by up to three flags. All answers of a cluster form one YAML document keyed by query
// name, the "topology.yaml" of the cluster's config map.
//
// Answers are all or nothing: a query that selects no pod or any unhealthy pod withholds the whole
// document; the problems come back as one error carrying ErrUnhealthyQueryResults.
//
// Pods are selected by their labels only: a flag that a pod carries only as an annotation does not
// select it. A flag value that decodes to nothing (null, invalid JSON) selects by the empty text.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/instance.h"
#include "kube/client/client.h"
#include "resolver/query_all.h"
#include "resolver/resolver.h"
#include "utils/error/error.h"

namespace tessaly::topology {

inline const Error ErrUnknown = Error::New("unknown");
inline const Error ErrEmptyMatch = Error::New("empty match");
inline const Error ErrNotReady = Error::New("not ready");
inline const Error ErrNotResolvable = Error::New("not resolvable");
inline const Error ErrUnhealthyQueryResults = Error::New("unhealthy query results");
inline const Error ErrOnlyOneResultAllowed = Error::New("only one result allowed");
inline const Error ErrUnknownFormat = Error::New("unknown format");
inline const Error ErrNotSupported = Error::New("not supported");

// The answer to one query: the query and its selected pods, sorted by name.
struct result {
  ::tessaly::service::v1::TopologyQuery query;
  std::vector<core::v1::Pod> pods;

  // The query's answer, grouped and formatted (a JSON value).
  Result<nlohmann::json> Data() const;
};

// The answers of a cluster's queries, in query order.
struct results : std::vector<result> {
  // The YAML document: a mapping from query name to answer (a later equal name wins).
  Result<std::string> Data() const;
};

// The query executor of one pass. Holds nothing between calls: the names of one `Query` are
// looked up side by side, each distinct name once, within the deadline of `Lookups`, and a name
// whose lookup did not answer in time does not resolve for that call.
class Lookuper {
 public:
  // Only its pod listing is used; not owned.
  kube::Reader* Client = nullptr;
  std::shared_ptr<resolver::Resolver> Resolver;
  resolver::QueryAllOptions Lookups;

  // Answers every query of the cluster; `instance` is the cluster's own Instance.
  Result<results> Query(std::stop_token stop, const ::tessaly::service::v1::Instance& instance,
                        const ::tessaly::service::v1::Cluster& cluster) const;

  // The pods one query selects, in listing order.
  Result<std::pair<::tessaly::service::v1::TopologyQuery, std::vector<core::v1::Pod>>> list(
      std::stop_token stop, const ::tessaly::service::v1::TopologyQuery& query,
      const ::tessaly::service::v1::Instance& instance,
      const ::tessaly::service::v1::Cluster& cluster) const;

  // Whether the pod's fqdn label resolves (type A) to exactly one record holding the pod's IP.
  bool isFQDNReady(std::stop_token stop, const core::v1::Pod& pod) const;
};

// Running, with an IP, at least one condition and every condition "True".
bool isHealthy(const core::v1::Pod& pod);

// The value of one group of pods in one format.
Result<nlohmann::json> transform(const std::vector<const core::v1::Pod*>& pods,
                                 const ::tessaly::service::v1::TopologyFormat& format);
// The "array" value: the fqdn labels and the IPs, each list sorted by itself.
nlohmann::json toArray(const std::vector<const core::v1::Pod*>& pods);

}  // namespace tessaly::topology
