// The check of an object's values against its kind's structural schema, as an API server makes it
// for the kinds of CustomResourceDefinitions once the object is pruned (kube/apistore/prune.h):
// each value must be of the node's type (an integral number passes for an integer, an integer for
// a number; null only where the node is nullable), a string of format "byte" must be standard
// base64, and a value of a node with an enum must be one of its values. What fails is a cause of
// an Invalid refusal, with the server's field and text:
//
//   spec.clusters[0].sizing.minimum: Invalid value: "string":
//       spec.clusters[0].sizing.minimum in body must be of type integer: "string"
//   spec.phase: Unsupported value: "Gone": supported values: "Ready", "Failed"
//
// Fields are the members and indexes from the root ("spec.limits.cpu" for a member of a map,
// "spec.nodes[2]" for an element). Members with no node of their own (preserved unknown fields)
// and int-or-string nodes are not judged; metadata, apiVersion and kind are the store's to check.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "kube/client/client.h"

namespace tessaly::kube::testing {

// Which part of an object a write is answerable for.
enum class CheckedPart : unsigned char {
  kAll,       // every member
  kNoStatus,  // all but the status (a write of a kind with the status subresource)
  kStatus,    // the status alone (a write to the status subresource)
};

// The causes `object` gives for refusing it by `schema` (a version's openAPIV3Schema): members in
// key order, elements in list order; empty when its values fit.
std::vector<StatusCause> CheckValues(const nlohmann::json& object, const nlohmann::json& schema,
                                     CheckedPart part = CheckedPart::kAll);

}  // namespace tessaly::kube::testing
