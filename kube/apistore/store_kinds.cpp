// The kinds a store serves.
#include <set>
#include <utility>

#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

namespace {

// A cluster-scoped built-in kind with the status subresource.
ResourceType ClusterKind(const GroupVersionKind& kind, std::string plural) {
  // list_kind is left out, so the list's name falls back to the kind plus "List", "NamespaceList"
  // for a Namespace.
  return {.kind = kind,
          .plural = std::move(plural),
          .namespaced = false,
          .status_subresource = true,
          .unconditional_update = true};
}

}  // namespace

ResourceType NamespaceType() { return ClusterKind(kNamespaceKind, "namespaces"); }

ResourceType CustomResourceDefinitionType() {
  return ClusterKind(kCustomResourceDefinitionKind, "customresourcedefinitions");
}

// Falls back by itself, so it also answers for a type that has not been through ServeLocked:
// Gadget with no list_kind gives GadgetList.
GroupVersionKind ResourceType::ListKind() const {
  return {kind.group, kind.version, list_kind.empty() ? kind.kind + "List" : list_kind};
}

std::string_view VerbName(Verb verb) noexcept {
  // Indexed by the enum's value, so the names must stand in the order Verb declares its values. A
  // name left out would still compile, as the array fills its end with empty texts.
  static constexpr std::array<std::string_view, kVerbCount> kNames = {
      "get",           "list",   "watch", "create",      "update",
      "update/status", "delete", "patch", "patch/status"};
  return kNames[static_cast<std::size_t>(verb)];
}

void Store::Kind::CloseWatchers() {
  for (auto& w : watchers) {
    // Watchers are held weakly: one whose state is already gone is passed over, and lock() keeps
    // the others alive while they are closed.
    if (auto s = w.lock()) s->Close();
  }
}
// The caller holds mu_ and saves the state afterwards. Every check comes before the first change,
// so a refused type leaves kinds_ as it was.
Error Store::ServeLocked(ResourceType type) {
  if (type.kind.kind.empty() || type.kind.version.empty() || type.plural.empty()) {
    return Errorf("a served kind needs a kind, a version and a plural: %s", type.kind.String());
  }
  if (type.list_kind.empty()) type.list_kind = type.kind.kind + "List";
  // FindResource looks a kind up by its plural, so two kinds of one group and version may not
  // share it. The same kind is let through, which allows serving it again with other settings.
  for (const auto& [gvk, kind] : kinds_) {
    if (gvk != type.kind && gvk.group == type.kind.group && gvk.version == type.kind.version &&
        kind->type.plural == type.plural) {
      return Errorf("resource %s of %s is served for kind %s", type.plural, type.kind.ApiVersion(),
                    gvk.kind);
    }
  }
  // A kind served again keeps its slot, and with it the objects, history and watchers; only the
  // type is replaced.
  auto& slot = kinds_[type.kind];
  if (!slot) slot = std::make_unique<Kind>();
  slot->type = std::move(type);
  // Makes PruneSchema look the schema up again at its next call.
  slot->schema_known = false;
  state_due_ = true;  // the log holds objects, not kinds
  return {};
}

Error Store::Serve(ResourceType type) {
  std::lock_guard lock(mu_);
  if (Error err = ServeLocked(std::move(type))) return err;
  return SaveState();
}

Error Store::ServeScheme(const Scheme& scheme) {
  static const std::set<std::string, std::less<>> kClusterScoped = {"Namespace", "Node",
                                                                    "PersistentVolume"};
  static const std::set<std::string, std::less<>> kWithStatus = {"Pod",
                                                                 "Service",
                                                                 "Node",
                                                                 "Namespace",
                                                                 "PersistentVolume",
                                                                 "PersistentVolumeClaim",
                                                                 "ReplicationController",
                                                                 "ResourceQuota"};
  std::lock_guard lock(mu_);
  for (const TypeEntry& e : scheme.Entries()) {
    ResourceType t;
    t.kind = e.kind;
    t.list_kind = e.list_kind;
    t.plural = e.resource;
    // The two sets name kinds of the core group only. A core Node is cluster-scoped with a status,
    // a core ConfigMap namespaced without one; a kind of another group gets the fixed settings
    // below, whatever its name.
    if (e.kind.group.empty()) {
      t.namespaced = !kClusterScoped.contains(e.kind.kind);
      t.status_subresource = kWithStatus.contains(e.kind.kind);
      t.unconditional_update = true;
    } else {
      t.namespaced = true;
      t.status_subresource = true;
      t.unconditional_update = false;
    }
    if (Error err = ServeLocked(std::move(t))) return err;
  }
  return SaveState();
}

std::vector<ResourceType> Store::Served() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceType> out;
  // Types are copied out, so the caller can read them after the lock is released.
  for (const auto& [gvk, kind] : kinds_) out.push_back(kind->type);
  return out;
}

std::optional<ResourceType> Store::FindKind(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::nullopt;
  return it->second->type;
}

std::optional<ResourceType> Store::FindResource(const GroupVersion& gv,
                                                std::string_view plural) const {
  std::lock_guard lock(mu_);
  for (const auto& [gvk, kind] : kinds_) {
    if (gvk.group == gv.group && gvk.version == gv.version && kind->type.plural == plural) {
      return kind->type;
    }
  }
  return std::nullopt;
}

}  // namespace tessaly::kube::testing
