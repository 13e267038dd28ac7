// The task request records of one lifecycle event, filled from the resources a hook receives (the
// Provision itself contributes nothing). Names, namespaces and UIDs are the objects' own; cluster
// endpoints come from the Cluster's status groups, a node's address from the Node's status.
#pragma once

#include <functional>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/task/v1/task.h"
#include "utils/error/error.h"

namespace tessaly::companion {

// The Definition's name, namespace, UID, labels and annotations as they are; no version.
task::v1::ServiceDefinition toEventTaskDefinition(const service::v1::Definition& def);

// The Instance's identity; never any endpoints.
Result<task::v1::Service> toEventTaskService(const service::v1::Instance& ins);

// The Cluster's identity and, when it has a status, one `Endpoints` per status endpoint group
// under the group's name, whose targets are the group's addresses in list order (an absent address
// gives a target with both members empty).
Result<task::v1::Cluster> toEventTaskCluster(const service::v1::Instance& ins,
                                             const service::v1::Cluster& cluster);
// One record per Cluster in the given order; always a list.
Result<record::List<task::v1::Cluster>> toEventTaskClusters(
    const service::v1::Instance& ins,
    const std::vector<std::reference_wrapper<const service::v1::Cluster>>& clusters);

// The Node's identity and, when it has a status, its FQDN and IP.
Result<task::v1::Node> toEventTaskNode(const service::v1::Instance& ins,
                                       const service::v1::Cluster& cluster,
                                       const service::v1::Node& node);
// One record per Node in the given order, each with the first given Cluster named by its spec;
// a Node whose cluster is not among them fails with "inconsistent cluster <c> for node <n> found"
// (wrapping ErrInconsistent).
Result<record::List<task::v1::Node>> toEventTaskNodes(
    const service::v1::Instance& ins,
    const std::vector<std::reference_wrapper<const service::v1::Cluster>>& clusters,
    const std::vector<std::reference_wrapper<const service::v1::Node>>& nodes);

}  // namespace tessaly::companion
