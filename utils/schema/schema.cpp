#include "utils/schema/schema.h"

#include <algorithm>
#include <deque>
#include <string_view>

namespace tessaly::schema {

namespace {

constexpr std::string_view kClusters = "clusters";
constexpr std::string_view kNodes = "nodes";
constexpr std::string_view kEndpoints = "endpoints";
constexpr std::string_view kDependencies = "dependencies";

// The names of `names` that start with `prefix`, with the prefix removed.
ExcludedNames Below(const ExcludedNames& names, const std::string& prefix) {
  ExcludedNames out;
  for (auto it = names.lower_bound(prefix); it != names.end() && it->starts_with(prefix); ++it) {
    out.insert(it->substr(prefix.size()));
  }
  return out;
}

// getOapiSchema of the selected settings of one level; nullopt when none is selected.
Result<std::optional<Schema>> Level(record::List<record::Opt<v1::SettingDefinition>>& settings,
                                    const ExcludedNames& excluded) {
  const std::vector<const v1::SettingDefinition*> selected = selectUserSettings(settings, excluded);
  if (selected.empty()) return std::optional<Schema>();
  Result<Schema> built = getOapiSchema(selected);
  if (!built) return Fail(built.error());
  return std::optional<Schema>(*std::move(built));
}

// The member `name` of the clusters object, made an empty object schema when it is not there.
Schema& ClusterMember(Schema& clusters, const std::string& name) {
  if (Schema* member = clusters.Property(name)) return *member;
  clusters.SetProperty(name, Schema::Object());
  return *clusters.Property(name);
}

}  // namespace

std::vector<const v1::SettingDefinition*> selectUserSettings(
    record::List<record::Opt<v1::SettingDefinition>>& settings, const ExcludedNames& excluded) {
  std::vector<const v1::SettingDefinition*> out;
  for (auto& entry : settings) {
    if (!entry.has_value()) continue;
    v1::SettingDefinition& setting = *entry;
    if (excluded.contains(setting.name)) continue;
    for (const v1::SettingFrom& from : setting.from) {
      if (std::string_view(from) != std::string_view(v1::SettingFromUser)) continue;
      if (setting.from.size() > 1) setting.required = false;
      out.push_back(&setting);
    }
  }
  return out;
}

Result<Schema> getOapiSchema(std::span<const v1::SettingDefinition* const> settings) {
  Schema out;
  for (const v1::SettingDefinition* setting : settings) {
    if (setting->schema.absent()) {
      return Fail(Errorf("%w for key %v", ErrMissingSchema, setting->name));
    }
    Result<Schema> parsed = Schema::Parse(setting->schema.view());
    if (!parsed) {
      return Fail(Errorf("unable to unmarshal definition schema for %s: %w", setting->name,
                         parsed.error()));
    }
    out.SetProperty(setting->name, *std::move(parsed));
    if (setting->required) out.AppendRequired(setting->name);
  }
  if (out.HasProperties()) out.MakeObject();
  return out;
}

Result<std::optional<Schema>> getLocal(v1::Definition& definition, const ExcludedNames& excluded) {
  Schema root = Schema::Object();
  if (!definition.spec.has_value()) return std::optional<Schema>();
  v1::DefinitionSpec& spec = *definition.spec;

  Result<std::optional<Schema>> service = Level(spec.settings, excluded);
  if (!service) return service;
  if (*service) root = **std::move(service);

  Schema clusters = Schema::Object();
  for (auto& entry : spec.clusters) {
    if (!entry.has_value()) continue;
    v1::ClusterDefinition& cluster = *entry;
    const ExcludedNames cluster_excluded =
        Below(excluded, std::string(kClusters) + "." + cluster.name + ".");

    Result<std::optional<Schema>> own = Level(cluster.settings, cluster_excluded);
    if (!own) return own;
    if (*own) {
      const bool required = (*own)->HasRequired();
      clusters.SetProperty(cluster.name, **std::move(own));
      if (required) clusters.AppendRequired(cluster.name);
    }

    if (cluster.nodes.has_value()) {
      Result<std::optional<Schema>> nodes =
          Level(cluster.nodes->settings, Below(cluster_excluded, std::string(kNodes) + "."));
      if (!nodes) return nodes;
      if (*nodes && (*nodes)->HasProperties()) {
        ClusterMember(clusters, cluster.name).SetProperty(std::string(kNodes), **std::move(nodes));
      }
    }

    Schema endpoints = Schema::Object();
    for (auto& provided : cluster.provides) {
      if (!provided.has_value()) continue;
      v1::EndpointDefinition& endpoint = *provided;
      Result<std::optional<Schema>> built = Level(
          endpoint.settings, Below(excluded, std::string(kEndpoints) + "." + endpoint.name + "."));
      if (!built) return built;
      if (!*built) continue;
      const bool required = (*built)->HasRequired();
      endpoints.SetProperty(endpoint.name, **std::move(built));
      if (required) endpoints.AppendRequired(endpoint.name);
    }
    if (endpoints.HasProperties()) {
      const bool required = endpoints.HasRequired();
      ClusterMember(clusters, cluster.name)
          .SetProperty(std::string(kEndpoints), std::move(endpoints));
      if (required) clusters.AppendRequired(std::string(kEndpoints));
    }
  }
  if (clusters.HasProperties()) {
    const bool required = clusters.HasRequired();
    root.SetProperty(std::string(kClusters), std::move(clusters));
    if (required) root.AppendRequired(std::string(kClusters));
  }
  if (!root.HasProperties()) return std::optional<Schema>();
  return std::optional<Schema>(std::move(root));
}

namespace {

// A namespace and spec name: the identity by which a dependency cycle is recognised.
using Key = std::pair<std::string, std::string>;

Key KeyOf(const v1::Definition& definition) {
  return {definition.namespace_,
          definition.spec.has_value() ? definition.spec->name : std::string()};
}

// The document of one definition: its local part without the excluded names, then the part of its
// dependencies.
std::optional<Schema> Combine(std::optional<Schema> local, const ExcludedNames& excluded,
                              std::optional<Schema> deps) {
  Schema root = Schema::Object();
  if (local && local->HasProperties()) {
    for (const std::string& name : local->PropertyNames()) {
      if (!excluded.contains(name)) root.SetProperty(name, std::move(*local->Property(name)));
    }
    for (const std::string& name : local->Required()) root.AppendRequired(name);
  }
  if (deps && deps->HasProperties()) {
    for (const std::string& name : deps->PropertyNames()) {
      root.SetProperty(name, std::move(*deps->Property(name)));
    }
    for (const std::string& name : deps->Required()) root.AppendRequired(name);
  }
  if (!root.HasProperties()) return std::nullopt;
  return root;
}

// A dependency definition built earlier in the same build: what it was when found, what the merger
// made of it, the part of its own dependencies, and every dependency met below it (itself
// included). The part of its dependencies does not depend on the excluded names, so a definition
// that several dependants share (a diamond) is merged and descended into once; reusing it is
// sound only where none of what it met is on the current path, where the full build runs and meets
// the cycle.
struct Memoized {
  std::string ns;
  record::Opt<v1::DefinitionSpec> found;
  v1::Definition merged;
  std::optional<Schema> dependencies;
  std::vector<Key> met;
};

// One build from one definition down through its dependencies. A deque keeps earlier entries in
// place while later ones are added.
class Build {
 public:
  Build(const merge::Definition& merger, std::stop_token stop) : merger_(merger), stop_(stop) {}

  // The document of `definition` below `path`.
  Result<std::optional<Schema>> Document(v1::Definition& definition, const ExcludedNames& excluded,
                                         std::vector<Key>& path, std::vector<Key>& met) {
    Result<std::optional<Schema>> local = getLocal(definition, excluded);
    if (!local) return local;
    Result<std::optional<Schema>> deps = Dependencies(definition, path, met);
    if (!deps) return deps;
    return Combine(*std::move(local), excluded, *std::move(deps));
  }

  // {"dependencies": {<key>: <document>...}} of `definition` below `path`; `met` receives every
  // dependency found on the way.
  Result<std::optional<Schema>> Dependencies(v1::Definition& definition, std::vector<Key>& path,
                                             std::vector<Key>& met) {
    Result<std::map<std::string, lookup::DefinitionDependency>> found =
        merger_.Lookupers.GetDependencies(stop_, &definition);
    if (!found) return Fail(found.error());
    path.push_back(KeyOf(definition));
    Result<std::optional<Schema>> out = Entries(*found, path, met);
    path.pop_back();
    return out;
  }

 private:
  Result<std::optional<Schema>> Entries(std::map<std::string, lookup::DefinitionDependency>& found,
                                        std::vector<Key>& path, std::vector<Key>& met) {
    Schema dependencies = Schema::Object();
    // std::map: the keys in ascending order, so the document is the same on every pass.
    for (auto& [key, dependency] : found) {
      v1::Definition& dep = dependency.Definition;
      const Key self = KeyOf(dep);
      if (std::find(path.begin(), path.end(), self) != path.end()) {
        return Fail(Errorf("%w: %s/%s has already been processed", merge::ErrLoopDetected,
                           self.first, self.second));
      }
      ExcludedNames excluded;
      for (const auto& override_ : dependency.Source.settings) {
        excluded.insert(override_.has_value() ? override_->name : std::string());
      }
      Result<std::optional<Schema>> document = DependencyDocument(dep, excluded, path, met);
      if (!document) return document;
      if (!*document || !(*document)->HasProperties()) continue;
      const bool required = (*document)->HasRequired();
      dependencies.SetProperty(key, **std::move(document));
      if (required) dependencies.AppendRequired(key);
    }
    if (!dependencies.HasProperties()) return std::optional<Schema>();
    Schema out = Schema::Object();
    const bool required = dependencies.HasRequired();
    out.SetProperty(std::string(kDependencies), std::move(dependencies));
    if (required) out.AppendRequired(std::string(kDependencies));
    return std::optional<Schema>(std::move(out));
  }

  // The document of a found dependency: from the memo when it was built before and nothing it met
  // is on the current path, else merged and built here and kept.
  Result<std::optional<Schema>> DependencyDocument(v1::Definition& dep,
                                                   const ExcludedNames& excluded,
                                                   std::vector<Key>& path, std::vector<Key>& met) {
    for (Memoized& b : memo_) {
      if (b.ns != dep.namespace_ || !(b.found == dep.spec)) continue;
      if (std::any_of(b.met.begin(), b.met.end(), [&](const Key& k) {
            return std::find(path.begin(), path.end(), k) != path.end();
          })) {
        break;
      }
      Result<std::optional<Schema>> local = getLocal(b.merged, excluded);
      if (!local) return local;
      met.insert(met.end(), b.met.begin(), b.met.end());
      return Combine(*std::move(local), excluded, b.dependencies);
    }
    Memoized b{dep.namespace_, dep.spec, {}, std::nullopt, {KeyOf(dep)}};
    if (Error err = merger_.Recursive(stop_, &dep)) return Fail(std::move(err));
    b.merged = std::move(dep);
    Result<std::optional<Schema>> local = getLocal(b.merged, excluded);
    if (!local) return local;
    Result<std::optional<Schema>> deps = Dependencies(b.merged, path, b.met);
    if (!deps) return deps;
    std::sort(b.met.begin(), b.met.end());
    b.met.erase(std::unique(b.met.begin(), b.met.end()), b.met.end());
    b.dependencies = *deps;
    met.insert(met.end(), b.met.begin(), b.met.end());
    memo_.push_back(std::move(b));
    return Combine(*std::move(local), excluded, *std::move(deps));
  }

  const merge::Definition& merger_;
  std::stop_token stop_;
  std::deque<Memoized> memo_;
};

}  // namespace

Result<std::optional<Schema>> Definition::getDependencyRecursive(std::stop_token stop,
                                                                 v1::Definition& definition,
                                                                 Chain chain) const {
  std::vector<Key> path(chain.begin(), chain.end());
  std::vector<Key> met;
  return Build(*merger_, stop).Dependencies(definition, path, met);
}

Result<std::optional<Schema>> Definition::GetRecursive(std::stop_token stop,
                                                       v1::Definition& definition,
                                                       const ExcludedNames& excluded,
                                                       Chain chain) const {
  std::vector<Key> path(chain.begin(), chain.end());
  std::vector<Key> met;
  return Build(*merger_, stop).Document(definition, excluded, path, met);
}

}  // namespace tessaly::schema
