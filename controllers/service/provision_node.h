// The nodes of a Provision pass: the sizing check, the presets of an empty node entry and the
// builder of the expected Node. Shared by the node step and its tests. Not for other reconcilers.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_internal.h"
#include "controllers/service/provision_node_queue.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

// The sizing sentinel: every sizing failure of a node entries list wraps it.
inline const Error ErrInvalidSize = Error::New("invalid size");

// The node entries' count against the sizing of the cluster named `cluster`: below `minimum`,
// above `maximum` or off the `increment` steps from `minimum`, each wrapping ErrInvalidSize and
// naming the cluster, the count and the bound it misses.
Error sanityCheckNodes(const v1::ClusterSizing& sizing,
                       const record::List<v1::Opt<v1::NodeProvision>>& entries,
                       std::string_view cluster);

// Fills an empty node entry (no flags, no settings) from the existing Node's value flags or the
// cluster's setup presets.
Error enrichNodeProvision(const provisionStepData& data, nodeData& node);

// The expected Node applied to `node.cur`, named by `dns`; `rule.labels` are the provision, cluster
// and (until the name is recorded) element labels.
Error applyNodeSpec(const provisionStepData& data, nodeData& node,
                    const kubefed::v1alpha1::DNSEndpoint& dns, const applyRule& rule);

}  // namespace tessaly::controllers::service

namespace tessaly::controllers::service {

class ProvisionReconciler;

// Finds or makes, builds and writes the DNS record object of one node of the cluster (element key:
// the node's index).
Result<kubefed::v1alpha1::DNSEndpoint> upsertDNSEndpointForNode(const ProvisionReconciler& r,
                                                                std::stop_token stop,
                                                                provisionStepData& data,
                                                                const clusterWork& work,
                                                                const nodeData& node);
// Prepares one node of the cluster: its DNS record object written, the Node found or made,
// presets, the expected content. The Node itself is written by its upsert task.
Error prepareNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                            provisionStepData& data, const clusterWork& work, nodeData& node);
// Prepares every node entry of the cluster and queues its tasks; queues the teardown of every
// Node of the cluster that no entry accounts for; keeps only the node config entries of listed
// Nodes, whose Nodes join the cluster's work.
Error prepareNodesForCluster(const ProvisionReconciler& r, std::stop_token stop,
                             provisionStepData& data, clusterWork& work);

// Adds the tasks of one node to be written: NodeUpBefore (final once the Node exists), the write
// of the Node with its name recorded in the node entry and the node config entry (then the
// Provision written; a new Node is not made once the Provision is being deleted), NodeUpAfter.
void upsertNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                          provisionStepData& data, const std::shared_ptr<nodeData>& node);
// Adds the tasks of one Node to be torn down: NodeDownBefore, the deletion of the Node (one
// already gone counts as deleted) and of its DNS record object, NodeDownAfter.
void teardownNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                            provisionStepData& data, const std::shared_ptr<nodeData>& node);
// Adds NodeDownAfter for every node the companion was told of whose removal it has not heard
// answered "success" and that no queue of the pass is about: a Node torn down in an earlier pass
// (or gone otherwise) is asked again until its removal succeeds. A failure to find them is the
// error.
Error queueRemovedNodes(const ProvisionReconciler& r, std::stop_token stop,
                        provisionStepData& data);

}  // namespace tessaly::controllers::service
