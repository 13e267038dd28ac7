// Older layouts turned into the current one in memory, before anything else looks at them.
//
// Definitions: MigrateSpecificToSetupFields (apis/service/v1/definition.h) turns the node
// definitions of a sizing's `specific` into the presets of `setup`.
// Provisions: MigrateProvisionSettings moves the parts of the one top-level settings document that
// belong to clusters, endpoints and dependencies into their entries of the provision.
#pragma once

#include "apis/service/v1/definition.h"
#include "apis/service/v1/provision.h"
#include "utils/error/error.h"

namespace tessaly::utils {

// Moves ".clusters.<cluster>.endpoints.<endpoint>", ".clusters.<cluster>" and
// ".dependencies.<referenced definition's name>" of the provision's settings into the endpoint,
// cluster and dependency entries (found by name or key, appended when missing) for every cluster,
// endpoint and dependency the definition declares; the rest of the clusters part is dropped, parts
// for unknown dependencies stay, a `dependencies` member left empty goes. Absent settings have
// nothing to move; settings that do not decode are kept as they are. The first error of a step is
// returned; what was moved before it stays moved, the top-level settings are then unchanged.
Error MigrateProvisionSettings(service::v1::ProvisionSpec& spec,
                               const service::v1::Definition& definition);

}  // namespace tessaly::utils
