/*
 * Converts service resources into the records a task request carries. Each single-object converter
 * fills a fresh record in a fixed order: identity first, then labels and annotations, then
 * whatever the object's status adds. For instances, clusters and nodes the labels and annotations
 * come from a merge that can fail, so those converters return a Result; the definition copies its
 * own and cannot fail that way. The list converters call the single ones per element and give
 * either a complete list or the first error.
 */
#include "companion/request.h"

#include <string>
#include <utility>

#include "apis/record/named.h"
#include "utils/merge/inherit.h"
#include "utils/objerror/objerror.h"

namespace tessaly::companion {

namespace v1 = ::tessaly::service::v1;

namespace {

// Labels and annotations stay empty here; the caller fills them in afterwards.
task::v1::Metadata identity(const meta::v1::ObjectMeta& meta) {
  return task::v1::Metadata{.name = meta.name, .namespace_ = meta.namespace_, .uid = meta.uid};
}

// The request's labels and annotations are the inherited ones, not the object's own.
Error inherited(task::v1::Metadata& out, merge::Inherited<meta::v1::ObjectMeta> meta) {
  // The error is checked before anything is moved, so a failed merge leaves the record's labels
  // and annotations untouched.
  if (meta.err) return meta.err;
  out.labels = std::move(meta.value.labels);
  out.annotations = std::move(meta.value.annotations);
  return {};
}

}  // namespace

task::v1::ServiceDefinition toEventTaskDefinition(const v1::Definition& def) {
  task::v1::ServiceDefinition out;
  // Assigns the whole Metadata part of the record, labels and annotations included, so it has to
  // come before those two are set.
  static_cast<task::v1::Metadata&>(out) = identity(def);
  out.labels = def.labels;
  out.annotations = def.annotations;
  return out;
}

Result<task::v1::Service> toEventTaskService(const v1::Instance& ins) {
  task::v1::Service out;
  static_cast<task::v1::Metadata&>(out) = identity(ins);
  if (Error err = inherited(out, merge::InheritInstanceMeta(ins))) return Fail(std::move(err));
  return out;
}

Result<task::v1::Cluster> toEventTaskCluster(const v1::Instance& ins, const v1::Cluster& cluster) {
  task::v1::Cluster out;
  static_cast<task::v1::Metadata&>(out) = identity(cluster);
  if (Error err = inherited(out, merge::InheritClusterMeta(ins, cluster))) {
    return Fail(std::move(err));
  }
  if (cluster.status.has_value()) {
    for (const auto& [name, group] : cluster.status->endpoints) {
      // The entry is created before the addresses are looked at, so a group without addresses
      // still appears under its name with no targets.
      task::v1::Endpoints& endpoints = out.endpoints[name].Ensure();
      endpoints.targets.reserve(group.addresses.size());
      for (const record::Opt<v1::EndpointAddress>& address : group.addresses) {
        // A target is appended even for an absent address, which keeps positions aligned: three
        // addresses with the second absent give three targets, the second one blank.
        task::v1::Endpoint& target = endpoints.targets.emplace_back().Ensure();
        if (address.has_value()) {
          target.fqdn = address->fqdn;
          target.ip = address->ip;
        }
      }
    }
  }
  return out;
}

Result<record::List<task::v1::Cluster>> toEventTaskClusters(
    const v1::Instance& ins,
    const std::vector<std::reference_wrapper<const v1::Cluster>>& clusters) {
  record::List<task::v1::Cluster> out;  // present, so no clusters is [] on the wire
  out.MarkPresent();
  out.reserve(clusters.size());
  for (const v1::Cluster& cluster : clusters) {
    Result<task::v1::Cluster> one = toEventTaskCluster(ins, cluster);
    // One failing cluster ends the call, and the records built so far are dropped.
    if (!one) return Fail(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<task::v1::Node> toEventTaskNode(const v1::Instance& ins, const v1::Cluster& cluster,
                                       const v1::Node& node) {
  task::v1::Node out;
  static_cast<task::v1::Metadata&>(out) = identity(node);
  if (Error err = inherited(out, merge::InheritNodeMeta(ins, cluster, node))) {
    return Fail(std::move(err));
  }
  // Without a status the endpoint stays unset, rather than being present with blank members.
  if (node.status.has_value()) {
    out.endpoint.emplace(task::v1::Endpoint{.fqdn = node.status->fqdn, .ip = node.status->ip});
  }
  return out;
}

Result<record::List<task::v1::Node>> toEventTaskNodes(
    const v1::Instance& ins, const std::vector<std::reference_wrapper<const v1::Cluster>>& clusters,
    const std::vector<std::reference_wrapper<const v1::Node>>& nodes) {
  record::List<task::v1::Node> out;  // present, so no nodes is [] on the wire
  out.MarkPresent();
  out.reserve(nodes.size());
  for (const v1::Node& node : nodes) {
    // The conditional yields a temporary string whose life the reference extends to the end of
    // this iteration. A node without a spec looks for an empty cluster name.
    const std::string& cluster_name = node.spec.has_value() ? node.spec->cluster : std::string();
    const v1::Cluster* match = nullptr;
    for (const v1::Cluster& cluster : clusters) {
      if (cluster.name == cluster_name) {
        match = &cluster;
        break;
      }
    }
    // A node without a match fails the whole list instead of being skipped.
    if (match == nullptr) {
      return Fail(Errorf("%w cluster %s for node %s found", objerror::ErrInconsistent, cluster_name,
                         node.name));
    }
    Result<task::v1::Node> one = toEventTaskNode(ins, *match, node);
    if (!one) return Fail(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace tessaly::companion
