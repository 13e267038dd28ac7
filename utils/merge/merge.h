// The definition merger: resolves a Definition's includes and extends through its lookupers.
//
// One merger is built at start-up and shared by the Definition and Provision reconcilers; it is
// only read afterwards.
//
//   v1::Definition merged = definition;  // the merger changes what it is given
//   if (Error err = merger.Recursive(stop, &merged)) ...
//
// The result stands alone: no references left in `includes` and `extends`, cluster, node template
// and endpoint names filled in, every cluster with a node template, only endpoints with ports.
#pragma once

#include <span>
#include <stop_token>
#include <string_view>

#include "apis/service/v1/definition.h"
#include "utils/error/error.h"
#include "utils/lookup/lookup.h"

namespace tessaly::merge {

// "loop detected": a definition reached again along its own chain of includes and extends.
inline const Error ErrLoopDetected = Error::New("loop detected");
// "reference and value do not match": the base merged in is not one the derived spec refers to.
inline const Error ErrReferenceValueMismatch = Error::New("reference and value do not match");

// The catch-all name: a base entry so named is the template of every derived entry.
inline constexpr std::string_view CatchAll = "*";

struct Definition {
  // Asked in order for every referenced definition.
  lookup::DefinitionLookupers Lookupers;

  // Resolves `definition` in place: its includes, then its extends, each found definition
  // resolved first and merged under it. `chain` holds the definitions above it on the current
  // path (empty at the top; only the top runs the finishing name pass). A definition whose
  // namespace and spec name one of the chain has ends with "loop detected". Errors of the lookup,
  // the migration and the merge are returned unchanged, and the definition is then left as given.
  Error Recursive(std::stop_token stop, service::v1::Definition* definition,
                  std::span<const service::v1::Definition* const> chain = {}) const;
};

// Merge one base spec under the derived spec in place, after removing from the derived spec's
// `includes` (`extends`) every reference to the base's name and `base_vendor` (a reference without
// vendor has `default_vendor`). No such reference: "includes: reference and value do not match,
// got <base vendor>/<base name>" ("extends: ..."). The base stays unchanged; an absent spec counts
// as empty. The included base's `onlyinclude` never reaches the result; nor does an extended one's.
Error IncludeDefinitionSpec(service::v1::DefinitionSpec* derived,
                            const service::v1::DefinitionSpec* base,
                            std::string_view default_vendor, std::string_view base_vendor);
Error ExtendDefinitionSpec(service::v1::DefinitionSpec* derived,
                           const service::v1::DefinitionSpec* base, std::string_view default_vendor,
                           std::string_view base_vendor);

// Expands the base's catch-all containers, clusters and cluster endpoints for the derived names
// and pads the base clusters' setup `initial` lists to the derived lengths. Changes the base only.
void applyCatchAll(const service::v1::DefinitionSpec& derived, service::v1::DefinitionSpec& base);

// The finishing pass of the top level: cluster names from the definition's, a node template for
// every cluster named after it, endpoint names from the cluster's, and endpoints without service
// ports removed. A null spec has nothing to do.
Error inheritDefinitionNames(service::v1::DefinitionSpec* spec);

}  // namespace tessaly::merge
