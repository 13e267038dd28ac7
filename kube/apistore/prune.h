// The walk of a kind's structural schema over its objects, as an API server does it for the kinds
// of CustomResourceDefinitions: members the schema does not specify are dropped (and named, so a
// write can be refused or warned about), and the keys a request body gives twice are found.
//
// Pruning follows the schema's skeleton (properties, additionalProperties, items); allOf, anyOf,
// oneOf and not only judge values and add no member. At the root and at every node marked
// x-kubernetes-embedded-resource, apiVersion and kind are kept and metadata keeps the members of
// object metadata alone. x-kubernetes-preserve-unknown-fields keeps the members a node does not
// specify (those it specifies are still walked); x-kubernetes-int-or-string is a value with no
// members. A value whose type the schema does not say is an object or a list is left as it is.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::kube::testing {

// Whether `schema` (a version's openAPIV3Schema) can be pruned by: an object whose every node
// reached through properties, additionalProperties and items says its type, unless it preserves
// unknown members or is an int-or-string.
bool IsStructural(const nlohmann::json& schema);

// Drops from `object` the members `schema` does not specify; the paths of those dropped, in
// document order ("spec.versoin", "spec.clusters[0].nodes", "spec.limits[cpu].x", "metadata.x").
std::vector<std::string> Prune(nlohmann::json& object, const nlohmann::json& schema);

// What the server does next with a pruned object: the nulls of members whose node is neither
// nullable nor has a default are dropped (nulls in lists are kept, and judged as values), then
// each missing member whose node has a default (and each null the node does not allow) gets it.
void SettleNulls(nlohmann::json& object, const nlohmann::json& schema);

// The paths of the keys that the JSON text `text` gives more than once in one object, in the order
// met; empty for text that is not JSON.
std::vector<std::string> DuplicateFields(std::string_view text);

}  // namespace tessaly::kube::testing
