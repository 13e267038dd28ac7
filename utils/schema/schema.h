// The settings schema of a definition: one OpenAPI 3 object schema of every setting a provision
// gives values for (those with the source "user"): the service's own at the root, under "clusters"
// each cluster's with its "nodes" and "endpoints", and under "dependencies" each dependency's
// document, minus the settings the depending definition fixes for it. Every object the builder
// makes allows no member it does not describe.
//
// The Definition reconciler builds it once per pass from the merged definition; the settings
// object builder cuts it apart along this shape.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "apis/service/v1/definition.h"
#include "utils/error/error.h"
#include "utils/merge/merge.h"
#include "utils/schema/openapi.h"

namespace tessaly::schema {

namespace v1 = ::tessaly::service::v1;

// "missing schema": a user setting without a schema text.
inline const Error ErrMissingSchema = Error::New("missing schema");

// Names a depending definition fixes for a dependency: dotted paths into its settings document
// ("size", "clusters.main.nodes.disk", "endpoints.web.port").
using ExcludedNames = std::set<std::string, std::less<>>;

// The namespaces and spec names of the definitions above one on the current dependency path.
using Chain = std::span<const std::pair<std::string, std::string>>;

// The schema builder; holds the definition merger, whose lookupers find the dependencies.
class Definition {
 public:
  explicit Definition(const merge::Definition& merger) : merger_(&merger) {}

  // The document of `definition` without the `excluded` names; nullopt when it has no member.
  // `chain` holds the definitions above it on the current dependency path: a dependency that is
  // one of them, or the definition itself, ends the build with "loop detected". Clears `required`
  // of every selected setting with more than one source, in the definition itself. A dependency
  // definition that several dependants share is merged and descended into once per build.
  Result<std::optional<Schema>> GetRecursive(std::stop_token stop, v1::Definition& definition,
                                             const ExcludedNames& excluded, Chain chain = {}) const;

  // The "dependencies" part: {"dependencies": {<key>: <document>...}} with keys sorted, in
  // `required` too; nullopt when no dependency has a document.
  Result<std::optional<Schema>> getDependencyRecursive(std::stop_token stop,
                                                       v1::Definition& definition,
                                                       Chain chain = {}) const;

 private:
  const merge::Definition* merger_;
};

// The service, cluster, node and endpoint parts of one definition; nullopt when it has none.
Result<std::optional<Schema>> getLocal(v1::Definition& definition, const ExcludedNames& excluded);

// One object schema of a list of settings, in order (a later one of the same name replaces an
// earlier one). A setting without schema: "missing schema for key <name>"; one whose schema does
// not parse: "unable to unmarshal definition schema for <name>: <why>".
Result<Schema> getOapiSchema(std::span<const v1::SettingDefinition* const> settings);

// The settings of `settings` a user gives, with the excluded names left out: each once per "user"
// source; a selected setting with several sources gets `required` false.
std::vector<const v1::SettingDefinition*> selectUserSettings(
    record::List<record::Opt<v1::SettingDefinition>>& settings, const ExcludedNames& excluded);

}  // namespace tessaly::schema
