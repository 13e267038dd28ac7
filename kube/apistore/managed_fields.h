// The fields each manager of an object set, as a server keeps them in metadata.managedFields, and
// server-side apply over them. Only the store's own sources include it.
//
// A field set is a tree of paths: "f:<name>" steps into a member of an object, "k:<keys>" into
// the item of a keyed list ({"name":"x"}, the keys in order of their names). Lists are keyed by
// the x-kubernetes-list-map-keys of a definition's schema ("map" lists; every other list of a
// schema is one value, "set" lists among them); without a schema, a list whose items are all
// objects with distinct string "name"s is keyed by name, metadata.ownerReferences by uid, and
// every other list is one value. The server's own members (apiVersion, kind, metadata.name,
// namespace, uid, resourceVersion, creationTimestamp, generation, selfLink, managedFields) are in
// no set.
//
// An entry per manager and operation ("Update" per API version, "Apply"), and per subresource:
//   Update: the manager's set gains what the write added or changed; every other manager loses
//     what the write changed or removed; the entry's time is the write's when it changed anything.
//   Apply: the manager's set is the fields of the applied configuration; the configuration is
//     merged into the object (objects member by member, keyed lists item by item, the stored
//     order kept and new items appended; every other value replaced); what the manager applied
//     before and applies no more is removed unless another manager has it (or a field below it);
//     a field another manager has that the apply changes is a conflict, unless forced, when the
//     other manager loses it. Unions, "set" lists and defaults are not modelled.
// A set that becomes empty takes its entry with it. Entries are kept in the server's order:
// Apply before Update, then by time, manager, API version and subresource.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::kube::testing::fields {

struct FieldSet {
  bool member = false;
  std::map<std::string, FieldSet> children;

  bool Empty() const { return !member && children.empty(); }
  void Union(const FieldSet& other);
  // The members of this set that are not members of `other`.
  FieldSet Difference(const FieldSet& other) const;
  FieldSet Intersection(const FieldSet& other) const;
  // The members as paths in the server's text form (".spec.x", `.spec.list[name="a"].image`).
  std::vector<std::string> Paths() const;
  // The FieldsV1 form ({"f:spec":{".":{},"f:x":{}}}); FromJson: nullopt for anything else.
  nlohmann::json ToJson() const;
  static std::optional<FieldSet> FromJson(const nlohmann::json& v);
};

// What a write is known by.
struct Writer {
  std::string_view manager;
  std::string_view api_version;  // "group/version"
  std::string_view subresource;  // "" or "status"
  std::string_view now;          // the write's time, RFC 3339
  // The openAPIV3Schema lists are keyed by; null: none.
  const nlohmann::json* schema = nullptr;
};

// Sets the managedFields of `doc`, the new state an Update (or, `old` null, a create) makes of
// `old`: those `sent` with the request when it gave a list of entries (`[]` clears them; one that
// does not read as entries is passed over), else those of `old`, with the write's own entry
// brought up to date.
void RecordUpdate(const nlohmann::json* old, nlohmann::json& doc, const nlohmann::json* sent,
                  const Writer& writer);

// The object an apply of `config` makes of `live` (null: the object is created), its
// managedFields set. A conflict is a 409 naming each field with the manager that has it.
Result<nlohmann::json> Apply(const nlohmann::json* live, const nlohmann::json& config,
                             const Writer& writer, bool force);

}  // namespace tessaly::kube::testing::fields
