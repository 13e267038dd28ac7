// The three patch forms of the API applied to a decoded document. Each returns the patched
// document or an error that says why the patch does not apply (the caller turns it into a
// BadRequest or Invalid answer).
//
//   ApplyMergePatch: JSON merge patch (RFC 7386): objects merge key by key, null removes a key,
//     anything else replaces the value.
//   ApplyJsonPatch: JSON patch (RFC 6902): add, remove, replace, move, copy and test operations.
//     A patch that copies more than 2^20 values in all, that would make the document larger than
//     `max_bytes` (counted as the values it adds and copies are written), or that nests a value
//     deeper than 1000 levels (what a stored document may have), is refused before the document
//     grows.
//   ApplyStrategicMergePatch: the merge patch of the core kinds, in which lists of the well-known
//     keyed fields merge element by element (containers, initContainers, ephemeralContainers,
//     volumes, env, imagePullSecrets by "name"; volumeMounts by "mountPath"; ports by
//     "containerPort" in containers and "port" elsewhere; ownerReferences by "uid"; conditions by
//     "type"), finalizers merge as a set, and the directives "$patch" (replace, delete, merge),
//     "$retainKeys", "$deleteFromPrimitiveList/<field>" and "$setElementOrder/<field>" (the order
//     is not enforced: merged lists keep the stored order and append new elements) are followed.
//     Every other list is replaced, as the kinds' field tags say for most of them.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::kube::testing {

Result<nlohmann::json> ApplyMergePatch(const nlohmann::json& doc, const nlohmann::json& patch);
// The largest document a store keeps, in bytes of its JSON text (as a cluster's storage allows).
inline constexpr std::size_t kMaxObjectBytes = std::size_t{1536} << 10;

Result<nlohmann::json> ApplyJsonPatch(const nlohmann::json& doc, const nlohmann::json& patch,
                                      std::size_t max_bytes = kMaxObjectBytes);
Result<nlohmann::json> ApplyStrategicMergePatch(const nlohmann::json& doc,
                                                const nlohmann::json& patch);
// The configuration of a server-side apply: JSON, or YAML (its text must be UTF-8); any other
// text is an error that says why.
Result<nlohmann::json> ReadApplyConfiguration(std::string_view text);

}  // namespace tessaly::kube::testing
