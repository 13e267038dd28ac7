#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/record/json.h"
#include "utils/merge/inherit.h"
#include "utils/merge/merge.h"
#include "utils/merge/rules.h"

namespace tessaly::merge {

namespace v1 = ::tessaly::service::v1;

namespace {

using References = record::List<record::Opt<v1::DefinitionReference>>;

const std::string& SpecName(const v1::Definition& d) {
  static const std::string empty;
  return d.spec ? d.spec->name : empty;
}

// Namespace and spec name, the identity the loop check compares.
struct Key {
  std::string ns;
  std::string name;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// A definition resolved earlier in the same call: what it was when found, what it became, and
// every namespace and spec name met while resolving it (itself included). Reusing it is sound only
// where none of these is on the current path; there the full resolution runs and meets the loop.
struct Resolved {
  std::string ns;
  record::Opt<v1::DefinitionSpec> found;
  record::Opt<v1::DefinitionSpec> spec;
  std::vector<Key> met;
};

// The definitions resolved within one call of Recursive. A deque keeps earlier entries in place.
using Memo = std::deque<Resolved>;

bool OnPath(const std::vector<const v1::Definition*>& path, const Key& key) {
  return std::any_of(path.begin(), path.end(), [&](const v1::Definition* d) {
    return d != nullptr && d->namespace_ == key.ns && SpecName(*d) == key.name;
  });
}

// The containers of a pod template as a list, or nullptr when it holds none in that form.
const nlohmann::json* Containers(const core::v1::PodSpec& spec) {
  const nlohmann::json& v = spec.Get();
  if (!v.is_object()) return nullptr;
  auto it = v.find("containers");
  if (it == v.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string ContainerName(const nlohmann::json& container) {
  if (!container.is_object()) return {};
  auto it = container.find("name");
  return it != container.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The base template's containers become one copy of its last "*" container per derived container.
void CatchAllContainers(const record::Opt<core::v1::PodSpec>& derived,
                        record::Opt<core::v1::PodSpec>& base) {
  if (!derived || !base) return;
  const nlohmann::json* names = Containers(*derived);
  if (names == nullptr || names->empty()) return;
  const nlohmann::json* containers = Containers(*base);
  if (containers == nullptr) return;
  const nlohmann::json* any = nullptr;
  for (const nlohmann::json& c : *containers) {
    if (c.is_object() && ContainerName(c) == CatchAll) any = &c;
  }
  if (any == nullptr) return;
  nlohmann::json expanded = nlohmann::json::array();
  for (const nlohmann::json& c : *names) {
    nlohmann::json& copy = expanded.emplace_back(*any);
    copy["name"] = ContainerName(c);
  }
  base->Mutable()["containers"] = std::move(expanded);
}

// The entry named "*" that counts (the last one), or nullptr.
template <class T>
const T* LastCatchAll(const record::List<record::Opt<T>>& list) {
  const T* any = nullptr;
  for (const auto& entry : list) {
    if (entry && entry->name == CatchAll) any = entry.get();
  }
  return any;
}

// One copy of `any` per derived entry, named after it.
template <class T>
record::List<record::Opt<T>> Expand(const T& any, const record::List<record::Opt<T>>& derived) {
  record::List<record::Opt<T>> out;
  out.reserve(derived.size());
  for (const auto& entry : derived) {
    T copy = any;
    copy.name = entry ? entry->name : std::string();
    out.emplace_back(std::move(copy));
  }
  out.MarkPresent();
  return out;
}

bool HasPorts(const v1::EndpointDefinition& endpoint) {
  if (!endpoint.service_spec) return false;
  // A template as read is asked for its member without building it: every pass asks this of the
  // Definition it has just read.
  if (const std::string* text = endpoint.service_spec->HeldText()) {
    std::string_view ports;
    if (!record::json::FindMember(*text, "ports", ports) || !ports.starts_with('[')) return false;
    const std::size_t first = ports.find_first_not_of(" \t\r\n", 1);
    return first != std::string_view::npos && ports[first] != ']';
  }
  const nlohmann::json& v = endpoint.service_spec->Get();
  if (!v.is_object()) return false;
  auto it = v.find("ports");
  return it != v.end() && it->is_array() && !it->empty();
}

// The shared steps of an include and an extend: the reference removed from `references` of the
// derived spec, the base copied, its catch-all entries expanded, the derived spec merged into it.
Error MergeBase(v1::DefinitionSpec* derived, const v1::DefinitionSpec* base,
                std::string_view default_vendor, std::string_view base_vendor,
                References v1::DefinitionSpec::*references, const char* what) {
  v1::DefinitionSpec merged = base != nullptr ? *base : v1::DefinitionSpec();
  if (derived != nullptr) {
    if (Error err = v1::MigrateSpecificToSetupFields(derived)) return err;
  }
  if (Error err = v1::MigrateSpecificToSetupFields(&merged)) return err;
  bool removed = false;
  if (derived != nullptr) {
    References& list = derived->*references;
    const std::string empty;
    std::erase_if(list, [&](const record::Opt<v1::DefinitionReference>& entry) {
      const std::string& name = entry ? entry->name : empty;
      const std::string& vendor = entry ? entry->vendor : empty;
      const bool match =
          name == merged.name &&
          (vendor.empty() ? default_vendor : std::string_view(vendor)) == base_vendor;
      removed = removed || match;
      return match;
    });
  }
  if (!removed) {
    return Errorf("%s: %w, got %s/%s", what, ErrReferenceValueMismatch, base_vendor, merged.name);
  }
  applyCatchAll(*derived, merged);
  // A false `onlyinclude` never overrides a true one: the base's flag goes before the merge, so
  // the result is marked only when the derived spec is.
  merged.only_include = false;
  if (Error err = structmerge::Merge(&merged, *derived, &MergeOptions)) return err;
  *derived = std::move(merged);
  return {};
}

// Recursive over one definition with a memo shared by the whole call.
class Resolver {
 public:
  Resolver(const Definition& merger, std::stop_token stop) : merger_(merger), stop_(stop) {}

  // Resolves `d` below `path` (the definitions above it); `met` receives every namespace and spec
  // name met on the way, `d`'s own included.
  Error Resolve(v1::Definition* d, std::vector<const v1::Definition*>& path,
                std::vector<Key>& met) {
    if (Error err = v1::MigrateSpecificToSetupFields(d->spec.get())) return err;
    Key self{d->namespace_, SpecName(*d)};
    if (OnPath(path, self)) {
      return Errorf("%w: %s/%s has already been processed", ErrLoopDetected, self.ns, self.name);
    }
    met.push_back(std::move(self));

    Result<std::vector<v1::Definition>> includes = merger_.Lookupers.GetIncludes(stop_, d);
    if (!includes) return includes.error();
    path.push_back(d);
    Error err = MergeAll(d, *includes, path, met, &IncludeDefinitionSpec);
    if (!err) {
      Result<std::vector<v1::Definition>> extends = merger_.Lookupers.GetExtends(stop_, d);
      err = extends ? MergeAll(d, *extends, path, met, &ExtendDefinitionSpec) : extends.error();
    }
    path.pop_back();
    return err;
  }

 private:
  using MergeFunc = Error (*)(v1::DefinitionSpec*, const v1::DefinitionSpec*, std::string_view,
                              std::string_view);

  Error MergeAll(v1::Definition* d, std::vector<v1::Definition>& found,
                 std::vector<const v1::Definition*>& path, std::vector<Key>& met, MergeFunc merge) {
    for (v1::Definition& base : found) {
      const v1::DefinitionSpec* spec = nullptr;
      if (Error err = ResolveBase(base, path, met, &spec)) return err;
      if (Error err = merge(d->spec.get(), spec, d->namespace_, base.namespace_)) return err;
    }
    return {};
  }

  // The resolved spec of a found definition: resolved here, or taken from the memo when the same
  // definition was resolved before and nothing it met is on the current path.
  Error ResolveBase(v1::Definition& base, std::vector<const v1::Definition*>& path,
                    std::vector<Key>& met, const v1::DefinitionSpec** out) {
    for (const Resolved& r : memo_) {
      if (r.ns != base.namespace_ || !(r.found == base.spec)) continue;
      if (std::any_of(r.met.begin(), r.met.end(), [&](const Key& k) { return OnPath(path, k); })) {
        break;
      }
      met.insert(met.end(), r.met.begin(), r.met.end());
      *out = r.spec.get();
      return {};
    }
    Resolved r{base.namespace_, base.spec, {}, {}};
    if (Error err = Resolve(&base, path, r.met)) return err;
    std::sort(r.met.begin(), r.met.end());
    r.met.erase(std::unique(r.met.begin(), r.met.end()), r.met.end());
    r.spec = std::move(base.spec);
    met.insert(met.end(), r.met.begin(), r.met.end());
    *out = memo_.emplace_back(std::move(r)).spec.get();
    return {};
  }

  const Definition& merger_;
  std::stop_token stop_;
  Memo memo_;
};

}  // namespace

Error Definition::Recursive(std::stop_token stop, v1::Definition* definition,
                            std::span<const v1::Definition* const> chain) const {
  if (definition == nullptr) return {};
  // On a failure the definition is given back as it came, not partly merged.
  record::Opt<v1::DefinitionSpec> given = definition->spec;
  std::vector<const v1::Definition*> path(chain.begin(), chain.end());
  std::vector<Key> met;
  Resolver resolver(*this, stop);
  Error err = resolver.Resolve(definition, path, met);
  if (!err && chain.empty()) err = inheritDefinitionNames(definition->spec.get());
  if (err) definition->spec = std::move(given);
  return err;
}

Error IncludeDefinitionSpec(v1::DefinitionSpec* derived, const v1::DefinitionSpec* base,
                            std::string_view default_vendor, std::string_view base_vendor) {
  return MergeBase(derived, base, default_vendor, base_vendor, &v1::DefinitionSpec::includes,
                   "includes");
}

Error ExtendDefinitionSpec(v1::DefinitionSpec* derived, const v1::DefinitionSpec* base,
                           std::string_view default_vendor, std::string_view base_vendor) {
  return MergeBase(derived, base, default_vendor, base_vendor, &v1::DefinitionSpec::extends,
                   "extends");
}

void applyCatchAll(const v1::DefinitionSpec& derived, v1::DefinitionSpec& base) {
  CatchAllContainers(derived.pod_spec, base.pod_spec);
  if (derived.clusters.empty()) return;
  if (const v1::ClusterDefinition* any = LastCatchAll(base.clusters)) {
    base.clusters = Expand(v1::ClusterDefinition(*any), derived.clusters);
  }
  for (auto& b : base.clusters) {
    if (!b) continue;
    for (const auto& s : derived.clusters) {
      if (!s || s->name != b->name) continue;
      if (!s->provides.empty()) {
        if (const v1::EndpointDefinition* any = LastCatchAll(b->provides)) {
          b->provides = Expand(v1::EndpointDefinition(*any), s->provides);
        }
      }
      CatchAllContainers(s->pod_spec, b->pod_spec);
      if (b->sizing && b->sizing->setup && s->sizing && s->sizing->setup) {
        auto& initial = b->sizing->setup->initial;
        const std::size_t want = s->sizing->setup->initial.size();
        while (initial.size() < want) initial.emplace_back(v1::NodePredefinition());
      }
    }
  }
}

Error inheritDefinitionNames(v1::DefinitionSpec* spec) {
  if (spec == nullptr) return {};
  for (auto& entry : spec->clusters) {
    if (!entry) continue;
    v1::ClusterDefinition& cluster = *entry;
    if (Error err = InheritName(&cluster, spec)) return err;
    if (Error err = InheritName(&cluster.nodes.Ensure(), &cluster)) return err;
    for (auto& endpoint : cluster.provides) {
      if (!endpoint) continue;
      if (Error err = InheritName(&*endpoint, &cluster)) return err;
    }
    std::erase_if(cluster.provides, [](const record::Opt<v1::EndpointDefinition>& endpoint) {
      return !endpoint || !HasPorts(*endpoint);
    });
  }
  return {};
}

}  // namespace tessaly::merge
