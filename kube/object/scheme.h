// The type registry: C++ types of objects and lists registered under their group, version and kind,
// with the list kind and the plural resource name; lookup both ways and factories of empty objects.
//
// Registration happens during start-up, before any other thread runs; afterwards the registry is
// only read, without locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "kube/object/object.h"
#include "utils/error/error.h"

namespace tessaly::kube {

struct TypeEntry {
  GroupVersionKind kind;  // the object kind
  std::string list_kind;
  std::string resource;  // the plural resource name ("configmaps")
  std::type_index object_type = typeid(void);
  std::type_index list_type = typeid(void);
  std::function<std::unique_ptr<Object>()> new_object;
  std::function<std::unique_ptr<List>()> new_list;

  GroupVersionKind ListKind() const { return {kind.group, kind.version, list_kind}; }
};

class Scheme {
 public:
  // Registers object type T and list type L. Registering the same types again under the same kind
  // changes nothing; another type under a kind that is taken, or a resource name that another kind
  // of the group version uses, is an error.
  template <class T, class L>
  Error Add(const GroupVersion& gv, std::string_view kind, std::string_view list_kind,
            std::string_view resource);
  Error AddEntry(TypeEntry entry);

  // The entry of an object kind or of its list kind; nullptr when unknown.
  const TypeEntry* Lookup(const GroupVersionKind& gvk) const;
  // The entry of a resource of a group version; nullptr when unknown.
  const TypeEntry* LookupResource(const GroupVersion& gv, std::string_view resource) const;
  // The kinds registered for a C++ type: object kinds for object types, list kinds for list types.
  std::vector<GroupVersionKind> KindsFor(std::type_index type) const;
  std::vector<GroupVersionKind> KindsFor(const Object& object) const {
    return KindsFor(typeid(object));
  }
  std::vector<GroupVersionKind> KindsFor(const List& list) const { return KindsFor(typeid(list)); }
  // Exactly one kind for the type, else an error saying none or several.
  Result<GroupVersionKind> KindFor(std::type_index type) const;
  bool Recognizes(const GroupVersionKind& gvk) const { return Lookup(gvk) != nullptr; }

  // A new empty object of an object kind (its type metadata set).
  Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  // A new empty list of a list kind, or of the list kind that belongs to an object kind.
  Result<std::unique_ptr<List>> NewList(const GroupVersionKind& gvk) const;

  // Every registered entry in the order of registration.
  const std::vector<TypeEntry>& Entries() const noexcept { return entries_; }

 private:
  std::vector<TypeEntry> entries_;
  std::map<GroupVersionKind, std::size_t> by_kind_;  // object and list kinds
  // The kinds of each C++ type in the order of registration (an object's kind before its list's):
  // every typed read asks for its type's kind, so it is not looked for among all the entries.
  std::unordered_map<std::type_index, std::vector<GroupVersionKind>> by_type_;
};

// Out of the class, so not inline: compiled once per kind where TESSALY_KUBE_KIND_INSTANTIATE says.
template <class T, class L>
Error Scheme::Add(const GroupVersion& gv, std::string_view kind, std::string_view list_kind,
                  std::string_view resource) {
  TypeEntry e;
  e.kind = {gv.group, gv.version, std::string(kind)};
  e.list_kind = std::string(list_kind);
  e.resource = std::string(resource);
  e.object_type = typeid(T);
  e.list_type = typeid(L);
  e.new_object = [] { return std::unique_ptr<Object>(std::make_unique<T>()); };
  e.new_list = [] { return std::unique_ptr<List>(std::make_unique<L>()); };
  return AddEntry(std::move(e));
}

}  // namespace tessaly::kube

// The operations of a kind and its list kind (ObjectBase, ListBase and Scheme::Add, which copy,
// reset, decode and make the records) are compiled once: the kind's header says
// TESSALY_KUBE_KIND(Kind, List) at global scope after the kinds, and its .cpp says
// TESSALY_KUBE_KIND_INSTANTIATE(Kind, List). A file that uses the kind then compiles none of them.
#define TESSALY_KUBE_KIND(Kind, List)                                         \
  extern template class ::tessaly::kube::ObjectBase<Kind>;                    \
  extern template class ::tessaly::kube::ListBase<List, Kind>;                \
  extern template ::tessaly::Error(::tessaly::kube::Scheme::Add<Kind, List>)( \
      const ::tessaly::kube::GroupVersion&, std::string_view, std::string_view, std::string_view)

#define TESSALY_KUBE_KIND_INSTANTIATE(Kind, List)                      \
  template class ::tessaly::kube::ObjectBase<Kind>;                    \
  template class ::tessaly::kube::ListBase<List, Kind>;                \
  template ::tessaly::Error(::tessaly::kube::Scheme::Add<Kind, List>)( \
      const ::tessaly::kube::GroupVersion&, std::string_view, std::string_view, std::string_view)
