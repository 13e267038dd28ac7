// The nodes of a Provision pass: the sizing check, the presets of an empty node entry and the
// builder of the expected Node. Shared by the node step and its tests. Not for other reconcilers.
#pragma once

#include <cstddef>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_internal.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

// The sizing sentinel: every sizing failure of a node entries list wraps it.
inline const Error ErrInvalidSize = Error::New("invalid size");

// One node being prepared or torn down. The pointers name objects of the pass's step data (the
// Provision's node entry, the Config's node config entry, the Cluster) or of the merged
// Definition; a torn-down node has no entry, no config entry and no cluster definition.
struct nodeData {
  std::size_t index = 0;
  v1::Node cur;     // the Node as it will be written, or the listed Node to tear down
  v1::Node before;  // snapshot of `cur` for its write; empty when `cur` is new
  const v1::NodeDefinition* def = nullptr;
  v1::NodeProvision* prv = nullptr;
  v1::NodeConfig* cnf = nullptr;
  const v1::Cluster* cIns = nullptr;
  const v1::ClusterDefinition* cDef = nullptr;
};

// The node entries' count against the cluster's sizing: below `minimum`, above `maximum` or off
// the `increment` steps from `minimum`, each wrapping ErrInvalidSize.
Error sanityCheckNodes(const v1::ClusterSizing& sizing,
                       const record::List<v1::Opt<v1::NodeProvision>>& entries);

// Fills an empty node entry (no flags, no settings) from the existing Node's value flags or the
// cluster's setup presets.
Error enrichNodeProvision(const provisionStepData& data, nodeData& node);

// The expected Node applied to `node.cur`; `labels` are the provision, cluster and (until the name
// is recorded) element labels.
Error applyNodeSpec(const provisionStepData& data, nodeData& node,
                    const kubefed::v1alpha1::DNSEndpoint& dns, const v1::ConfigMode& mode,
                    const std::string& ns, const LabelMap& labels);

}  // namespace tessaly::controllers::service
