/*
 * Keeps each registered entry once in a vector and finds it through two indexes: a map from object
 * and list kinds to the entry's position, and a map from C++ types to their kinds. AddEntry runs
 * its checks before it writes to any of the three, so a refused entry leaves the registry as it
 * was. The factories start from Lookup and stamp the kind on the new object or list.
 */
#include "kube/object/scheme.h"

namespace tessaly::kube {

namespace {
Error NotRegistered(const GroupVersionKind& gvk) {
  return Errorf("no kind %s is registered for version %s", "\"" + gvk.kind + "\"",
                "\"" + gvk.ApiVersion() + "\"");
}
}  // namespace

Error Scheme::AddEntry(TypeEntry entry) {
  if (entry.kind.kind.empty() || entry.kind.version.empty() || entry.list_kind.empty() ||
      entry.resource.empty()) {
    return Errorf("incomplete registration for %s", entry.kind.String());
  }
  const GroupVersionKind list = entry.ListKind();
  // The cast gives both elements one pointer type; without it the braced list would mix const and
  // non-const pointers and not compile.
  for (const GroupVersionKind* gvk : {static_cast<const GroupVersionKind*>(&entry.kind), &list}) {
    auto it = by_kind_.find(*gvk);
    if (it == by_kind_.end()) continue;
    const TypeEntry& old = entries_[it->second];
    if (old.object_type == entry.object_type && old.list_type == entry.list_type &&
        old.kind == entry.kind && old.list_kind == entry.list_kind &&
        old.resource == entry.resource) {
      return {};
    }
    return Errorf("double registration of different types for %s", gvk->String());
  }
  // Neither kind is taken at this point, so a hit here belongs to another kind of the same group
  // version.
  if (const TypeEntry* other = LookupResource(entry.kind.GetGroupVersion(), entry.resource)) {
    return Errorf("resource %s of %s is registered for %s already", entry.resource,
                  entry.kind.ApiVersion(), other->kind.kind);
  }
  // Positions, not pointers, go into the map, because the vector may move its entries as it grows.
  // Pointers handed out by Lookup are likewise good only until the next registration.
  const std::size_t index = entries_.size();
  by_kind_.emplace(entry.kind, index);
  by_kind_.emplace(list, index);
  by_type_[entry.object_type].push_back(entry.kind);
  by_type_[entry.list_type].push_back(list);
  // The move comes last, since the index updates above still read the entry.
  entries_.push_back(std::move(entry));
  return {};
}

const TypeEntry* Scheme::Lookup(const GroupVersionKind& gvk) const {
  auto it = by_kind_.find(gvk);
  return it == by_kind_.end() ? nullptr : &entries_[it->second];
}

const TypeEntry* Scheme::LookupResource(const GroupVersion& gv, std::string_view resource) const {
  for (const TypeEntry& e : entries_) {
    if (e.kind.group == gv.group && e.kind.version == gv.version && e.resource == resource)
      return &e;
  }
  return nullptr;
}

std::vector<GroupVersionKind> Scheme::KindsFor(std::type_index type) const {
  const auto it = by_type_.find(type);
  return it == by_type_.end() ? std::vector<GroupVersionKind>() : it->second;
}

Result<GroupVersionKind> Scheme::KindFor(std::type_index type) const {
  const auto it = by_type_.find(type);
  if (it == by_type_.end() || it->second.empty()) {
    return Fail(Errorf("no kind is registered for the type %s", type.name()));
  }
  if (it->second.size() > 1) {
    return Fail(Errorf("multiple kinds are registered for the type %s", type.name()));
  }
  return it->second.front();
}

Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  const TypeEntry* e = Lookup(gvk);
  // Lookup also finds an entry by its list kind, so the second test is what refuses New for
  // "PodList".
  if (e == nullptr || e->kind != gvk) return Fail(NotRegistered(gvk));
  std::unique_ptr<Object> object = e->new_object();
  object->SetGroupVersionKind(gvk);
  return object;
}

Result<std::unique_ptr<List>> Scheme::NewList(const GroupVersionKind& gvk) const {
  const TypeEntry* e = Lookup(gvk);
  if (e == nullptr) return Fail(NotRegistered(gvk));
  std::unique_ptr<List> list = e->new_list();
  // The kind comes from the entry, not from the argument: asking for "Pod" gives a list marked
  // "PodList".
  list->SetGroupVersionKind(e->ListKind());
  return list;
}

}  // namespace tessaly::kube
