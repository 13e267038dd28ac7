/*
 * Splits a provision's single settings document into per-cluster, per-endpoint and per-dependency
 * settings. It works on a text copy: each declared part is popped out with a jq path and stored in
 * its entry, and what is left becomes the new top-level settings. Parts are taken from the inside
 * out, endpoints before their cluster.
 */
#include "utils/migrate.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apis/record/json.h"
#include "apis/record/named.h"
#include "utils/jq.h"

namespace tessaly::utils {

namespace {

using service::v1::ClusterProvision;
using service::v1::EndpointProvision;
using service::v1::Opt;
using service::v1::RawJson;

// Both callers use the returned reference at once, before the same list can grow again.
template <class Entry>
Entry& FindOrAppend(record::List<Opt<Entry>>& entries, const std::string& name) {
  if (Entry* found = record::FindByName(entries, name)) return *found;
  Entry& added = entries.emplace_back(Entry{}).Ensure();
  added.name = name;
  return added;
}

}  // namespace

Error MigrateProvisionSettings(service::v1::ProvisionSpec& spec,
                               const service::v1::Definition& definition) {
  if (spec.settings.empty()) return {};
  std::string doc(spec.settings.view());
  // Settings that hold no clusters or dependencies member have no part to move: the moves would
  // only give them back re-encoded, which one decode does as well.
  if (nlohmann::json root; !record::json::ParseJsonValue(doc, root) && root.is_object() &&
                           !root.contains("clusters") && !root.contains("dependencies")) {
    Result<std::string> encoded = record::json::WriteJsonValue(root);
    if (!encoded) return encoded.error();
    spec.settings = RawJson(*encoded);
    return {};
  }
  auto pop = [&doc](const std::string& path) { return JSONPop(doc, path); };

  if (definition.spec.has_value()) {
    for (const auto& cluster : definition.spec->clusters) {
      if (!cluster.has_value()) continue;
      // Names can hold quotes, dots or backslashes, so they are escaped before they become part of
      // a jq path.
      const std::string at = ".clusters." + JqEscapeField(cluster->name);
      for (const auto& endpoint : cluster->provides) {
        if (!endpoint.has_value()) continue;
        // Popped before the cluster itself; otherwise the endpoint parts would leave inside the
        // cluster's settings.
        Result<std::string> part = pop(at + ".endpoints." + JqEscapeField(endpoint->name));
        if (!part) return part.error();
        // An empty part means there was nothing to move, so no entry is created for it.
        if (part->empty()) continue;
        ClusterProvision& entry = FindOrAppend(spec.clusters, cluster->name);
        FindOrAppend(entry.endpoints, endpoint->name).settings = RawJson(*part);
      }
      // Undeclared endpoints go here, so they do not reach the cluster's own settings.
      if (Result<std::string> rest = JSONJqRun(doc, "del(" + at + ".endpoints)"); !rest) {
        return rest.error();
      } else {
        doc = std::move(*rest);
      }
      Result<std::string> part = pop(at);
      if (!part) return part.error();
      if (!part->empty()) FindOrAppend(spec.clusters, cluster->name).settings = RawJson(*part);
    }
  }
  if (Result<std::string> rest = JSONJqRun(doc, "del(.clusters)"); !rest) {
    return rest.error();
  } else {
    doc = std::move(*rest);
  }

  if (definition.spec.has_value()) {
    for (const auto& [key, dependency] : definition.spec->dependencies) {  // in key order
      // Looked up by the referenced name but stored under the map key. When two keys refer to the
      // same name, the first pop removes the part and the later key finds none.
      Result<std::string> part = pop(".dependencies." + JqEscapeField(dependency.name));
      if (!part) return part.error();
      if (part->empty()) continue;
      Opt<service::v1::PrimaryDependencyProvision>& entry = spec.dependencies[key];
      entry.Ensure().settings = RawJson(*part);
    }
  }
  // A dependencies member left empty is no setting of its own (the settings schema refuses it).
  Result<std::string> dependencies = JSONJqRun(doc, ".dependencies");
  if (!dependencies) return dependencies.error();
  // A missing member does not read as "{}", so it skips this step.
  if (*dependencies == "{}") {
    Result<std::string> rest = JSONJqRun(doc, "del(.dependencies)");
    if (!rest) return rest.error();
    doc = std::move(*rest);
  }
  // An empty result leaves the former settings in place.
  if (!doc.empty()) spec.settings = RawJson(doc);
  return {};
}

}  // namespace tessaly::utils
