/*
 * Works out which manager owns which fields of a JSON object and writes that to
 * metadata.managedFields. Ownership is a tree of FieldSet nodes, with "f:" steps for object
 * members and "k:" steps for items of keyed lists. RecordUpdate and Apply both compare the old and
 * new documents with Diff, take the changed and removed paths from the entries that held them, and
 * pass the entries to Store. Apply first merges the configuration into the live object, and fails
 * before any ownership moves if another entry owns a changed field and force is off.
 */
#include "kube/apistore/managed_fields.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "kube/client/client.h"

namespace tessaly::kube::testing::fields {

using nlohmann::json;

namespace {

// Where a walk is: at the top of the object, in its metadata, or below.
enum class At : std::uint8_t { kRoot, kMeta, kBelow };

// Members skipped here never enter a field set, so a new resourceVersion or a rewritten
// managedFields is no change and gives nobody ownership. The names count only at their own depth:
// "name" in a container is tracked like any other member.
bool Skip(At at, const std::string& key) {
  if (at == At::kRoot) return key == "apiVersion" || key == "kind";
  if (at != At::kMeta) return false;
  static const char* const kServerOwned[] = {"name",       "namespace",       "uid",
                                             "generation", "resourceVersion", "creationTimestamp",
                                             "selfLink",   "managedFields",   "clusterName"};
  return std::any_of(std::begin(kServerOwned), std::end(kServerOwned),
                     [&](const char* k) { return key == k; });
}

// Only the top-level "metadata" is kMeta; a "metadata" deeper down, as in a pod template, is
// kBelow and has all its members tracked.
At ChildAt(At at, const std::string& key) {
  return at == At::kRoot && key == "metadata" ? At::kMeta : At::kBelow;
}

// The schema a value is read by: `typed` when the kind has one (then a list the schema does not
// key is one value), `schema` the node of the value (null: the schema says nothing of it).
struct Shape {
  // Points into the schema the writer passed in, which must outlive every Shape made from it.
  const json* schema = nullptr;
  bool typed = false;

  // The object's own metadata is read untyped even when the kind has a schema, so its lists are
  // keyed by the fixed names in ListKeys. Elsewhere a named property wins over
  // additionalProperties. A member the schema does not know stays typed with a null node, which
  // makes a list there one value; returning {} instead would have it keyed by "name".
  Shape Child(At at, const std::string& key) const {
    if (!typed || at == At::kMeta || (at == At::kRoot && key == "metadata")) return {};
    if (schema == nullptr || !schema->is_object()) return {nullptr, true};
    auto props = schema->find("properties");
    if (props != schema->end() && props->is_object()) {
      auto it = props->find(key);
      if (it != props->end()) return {&*it, true};
    }
    auto extra = schema->find("additionalProperties");
    if (extra != schema->end() && extra->is_object()) return {&*extra, true};
    return {nullptr, true};
  }
  Shape Items() const {
    if (!typed) return {};
    if (schema == nullptr || !schema->is_object()) return {nullptr, true};
    auto it = schema->find("items");
    return it != schema->end() && it->is_object() ? Shape{&*it, true} : Shape{nullptr, true};
  }
};

// The keys that items of the list `field` are told apart by; empty: the list is one value. Every
// item of each list must have them, and no two items of a list the same.
std::vector<std::string> ListKeys(const Shape& shape, const std::string& field,
                                  std::initializer_list<const json*> lists) {
  // Callers pass every list they are about to match up, since one unfit item in either makes both
  // count as single values. For example, [{"name":"a"},{"name":"a"}] read without a schema gives
  // no keys because the name repeats.
  std::vector<std::string> keys;
  if (shape.typed) {
    if (shape.schema == nullptr || !shape.schema->is_object()) return {};
    // Only the "map" list type is split into items; a list with another type, or with none, is
    // owned as one value.
    auto type = shape.schema->find("x-kubernetes-list-type");
    if (type == shape.schema->end() || *type != "map") return {};
    auto names = shape.schema->find("x-kubernetes-list-map-keys");
    if (names == shape.schema->end() || !names->is_array()) return {};
    for (const json& n : *names) {
      if (n.is_string()) keys.push_back(n.get<std::string>());
    }
    if (keys.empty()) return {};
  } else {
    // Without a schema the key is a guess from the field's name, which is why the check below also
    // insists that its values are strings.
    keys = {field == "ownerReferences" ? "uid" : "name"};
  }
  std::sort(keys.begin(), keys.end());
  for (const json* list : lists) {
    std::vector<json> seen;
    for (const json& item : *list) {
      if (!item.is_object()) return {};
      json key = json::object();
      for (const std::string& k : keys) {
        auto it = item.find(k);
        if (it == item.end() || it->is_null() || it->is_structured()) return {};
        if (!shape.typed && !it->is_string()) return {};
        key[k] = *it;
      }
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) return {};
      seen.push_back(std::move(key));
    }
  }
  return keys;
}

// Gives for example k:{"name":"a"}. The key members are dumped in sorted order, so the same item
// has the same text whatever order its members came in. at() throws on a missing key, so the keys
// must come from a ListKeys call that covered this item's list.
std::string ItemKey(const json& item, const std::vector<std::string>& keys) {
  json key = json::object();
  for (const std::string& k : keys) key[k] = item.at(k);
  return "k:" + key.dump();
}

// The node of `key` below `set`, dropped again when the walk left it empty.
template <typename F>
void Below(FieldSet& set, const std::string& key, F&& f) {
  // Creating the node first lets the callback fill it in place. Erasing it when empty matters
  // because ToJson writes an empty node as {}, which FromJson reads back as an owned field.
  auto [it, added] = set.children.try_emplace(key);
  f(it->second);
  if (it->second.Empty()) set.children.erase(it);
}

// Every node of a value, as a value added or removed as a whole marks them.
void AllPaths(const json& v, const Shape& shape, At at, const std::string& field, FieldSet& out) {
  // The object itself and its metadata are never fields of their own; only what lies below them
  // can be owned.
  if (at == At::kBelow) out.member = true;
  if (v.is_object()) {
    for (const auto& member : v.items()) {
      const std::string& k = member.key();
      const json& c = member.value();
      if (Skip(at, k)) continue;
      Below(out, "f:" + k,
            [&](FieldSet& s) { AllPaths(c, shape.Child(at, k), ChildAt(at, k), k, s); });
    }
  } else if (v.is_array()) {
    const std::vector<std::string> keys = ListKeys(shape, field, {&v});
    // An unkeyed list ends here: the mark set on its own node above stands for all its contents.
    if (keys.empty()) return;
    for (const json& item : v) {
      // No Below is needed, since the call marks the item's own node and so never leaves it empty.
      AllPaths(item, shape.Items(), At::kBelow, "", out.children[ItemKey(item, keys)]);
    }
  }
}

// What turns `a` into `b`: the fields added or changed, and those removed.
void Diff(const json& a, const json& b, const Shape& shape, At at, const std::string& field,
          FieldSet& changed, FieldSet& removed) {
  // Most of what a write sends is what was stored: compared whole, it is not walked.
  if (a == b) return;
  // Members are matched by name. Going from {"spec":{"n":1,"x":2}} to {"spec":{"n":3}} puts
  // f:spec/f:n in changed and f:spec/f:x in removed; spec itself is in neither, as it exists on
  // both sides.
  if (a.is_object() && b.is_object()) {
    for (const auto& member : a.items()) {
      const std::string& k = member.key();
      const json& av = member.value();
      if (Skip(at, k)) continue;
      const Shape child = shape.Child(at, k);
      const std::string key = "f:" + k;
      auto bt = b.find(k);
      if (bt == b.end()) {
        Below(removed, key, [&](FieldSet& s) { AllPaths(av, child, ChildAt(at, k), k, s); });
        continue;
      }
      // The two nested calls walk both result trees in step, and each drops its own node if the
      // member turns out to add nothing to that side.
      Below(changed, key, [&](FieldSet& c) {
        Below(removed, key, [&](FieldSet& r) { Diff(av, *bt, child, ChildAt(at, k), k, c, r); });
      });
    }
    for (const auto& member : b.items()) {
      const std::string& k = member.key();
      const json& bv = member.value();
      if (Skip(at, k) || a.contains(k)) continue;
      Below(changed, "f:" + k,
            [&](FieldSet& s) { AllPaths(bv, shape.Child(at, k), ChildAt(at, k), k, s); });
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const std::vector<std::string> keys = ListKeys(shape, field, {&a, &b});
    if (!keys.empty()) {
      // Items are matched by key and not by position, so a list that was only reordered yields no
      // change. Matched items are erased from this map, and what remains after the loop was
      // removed.
      std::map<std::string, const json*> before;
      for (const json& item : a) before[ItemKey(item, keys)] = &item;
      const Shape items = shape.Items();
      for (const json& item : b) {
        const std::string key = ItemKey(item, keys);
        auto it = before.find(key);
        if (it == before.end()) {
          AllPaths(item, items, At::kBelow, "", changed.children[key]);
          continue;
        }
        Below(changed, key, [&](FieldSet& c) {
          Below(removed, key,
                [&](FieldSet& r) { Diff(*it->second, item, items, At::kBelow, "", c, r); });
        });
        before.erase(it);
      }
      for (const auto& [key, item] : before) {
        AllPaths(*item, items, At::kBelow, "", removed.children[key]);
      }
      return;
    }
  }
  // Reached for scalars, for lists without keys and for values whose type changed. The node is
  // replaced as a whole, so it counts as changed together with everything the new value holds
  // below it.
  if (at == At::kBelow) changed.member = true;
  if (b.is_structured()) AllPaths(b, shape, at, field, changed);
  if (a.is_structured()) {
    AllPaths(a, shape, at, field, removed);
    // The path still exists with a new value, so only what lay beneath it is gone: from {"x":1} to
    // 5, the node is changed and its f:x is removed.
    removed.member = false;
  }
}

// The fields an applied configuration sets: its values, empty objects and null among them, and
// the items of keyed lists; objects with members are no fields of their own.
void SetOf(const json& v, const Shape& shape, At at, const std::string& field, FieldSet& out) {
  // An empty object fails this test and falls through to the last line, where it is marked as a
  // set value like a scalar or null.
  if (v.is_object() && !v.empty()) {
    for (const auto& member : v.items()) {
      const std::string& k = member.key();
      const json& c = member.value();
      if (Skip(at, k)) continue;
      Below(out, "f:" + k,
            [&](FieldSet& s) { SetOf(c, shape.Child(at, k), ChildAt(at, k), k, s); });
    }
    return;
  }
  if (v.is_array()) {
    const std::vector<std::string> keys = ListKeys(shape, field, {&v});
    if (!keys.empty()) {
      for (const json& item : v) {
        FieldSet& s = out.children[ItemKey(item, keys)];
        // The item itself is owned besides its members, so an applied item that later leaves the
        // configuration can be dropped whole.
        s.member = true;
        SetOf(item, shape.Items(), At::kBelow, "", s);
      }
      return;
    }
  }
  if (at == At::kBelow) out.member = true;
}

// Lays the configuration over the live value and returns the result, leaving both inputs alone.
// Live {"a":1,"b":2} with {"b":null,"c":3} gives {"a":1,"c":3}: null deletes, and what the
// configuration does not mention stays.
json Merge(const json& live, const json& config, const Shape& shape, At at,
           const std::string& field) {
  if (live.is_object() && config.is_object()) {
    json out = live;
    for (const auto& member : config.items()) {
      const std::string& k = member.key();
      const json& c = member.value();
      if (c.is_null()) {
        out.erase(k);
        continue;
      }
      auto it = out.find(k);
      if (it == out.end()) {
        out[k] = c;
      } else {
        *it = Merge(*it, c, shape.Child(at, k), ChildAt(at, k), k);
      }
    }
    return out;
  }
  if (live.is_array() && config.is_array()) {
    const std::vector<std::string> keys = ListKeys(shape, field, {&live, &config});
    if (!keys.empty()) {
      json out = live;
      std::map<std::string, std::size_t> index;
      // Positions stay valid through the loop below because items are only appended or replaced in
      // place. Live items keep their order and new ones follow in the configuration's order.
      for (std::size_t i = 0; i < out.size(); ++i) index.emplace(ItemKey(out[i], keys), i);
      for (const json& item : config) {
        auto it = index.find(ItemKey(item, keys));
        if (it == index.end()) {
          out.push_back(item);
        } else {
          out[it->second] = Merge(out[it->second], item, shape.Items(), At::kBelow, "");
        }
      }
      return out;
    }
  }
  // Scalars, lists without keys and values of different types are not combined: the
  // configuration's value replaces the live one.
  return config;
}

// `path` is one shared stack, pushed and popped around each child, and is copied only when a
// member is found. A node comes out before its descendants.
void MemberPaths(const FieldSet& set, std::vector<std::string>& path,
                 std::vector<std::vector<std::string>>& out) {
  if (set.member) out.push_back(path);
  for (const auto& [k, c] : set.children) {
    path.push_back(k);
    MemberPaths(c, path, out);
    path.pop_back();
  }
}

// Whether the set has a member at the path or below it.
bool Owns(const FieldSet& set, const std::vector<std::string>& path) {
  // Looks for the exact steps of the path; an owner of some ancestor node alone does not count as
  // owning what is under it.
  const FieldSet* at = &set;
  for (const std::string& k : path) {
    auto it = at->children.find(k);
    if (it == at->children.end()) return false;
    at = &it->second;
  }
  return !at->Empty();
}

// Removes the value at a path of field set keys (nothing when it is not there).
void RemovePath(json& doc, const std::vector<std::string>& path) {
  // Every mismatch on the way ends the walk with the document untouched. Apply relies on that:
  // once a parent has been removed, the paths below it that come later find nothing.
  json* at = &doc;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& step = path[i];
    const bool last = i + 1 == path.size();
    if (step.starts_with("f:")) {
      if (!at->is_object()) return;
      auto it = at->find(step.substr(2));
      if (it == at->end()) return;
      if (last) {
        at->erase(it);
        return;
      }
      at = &*it;
    } else if (step.starts_with("k:")) {
      if (!at->is_array()) return;
      // Parsing with exceptions off turns malformed text into a value that is no object, which the
      // next line rejects.
      const json key = json::parse(step.substr(2), nullptr, false);
      if (!key.is_object()) return;
      // An item matches when it has all the key members with equal values; its other members do
      // not matter.
      auto it = std::find_if(at->begin(), at->end(), [&](const json& e) {
        if (!e.is_object()) return false;
        for (const auto& member : key.items()) {
          const std::string& k = member.key();
          const json& v = member.value();
          auto f = e.find(k);
          if (f == e.end() || *f != v) return false;
        }
        return true;
      });
      if (it == at->end()) return;
      if (last) {
        at->erase(it);
        return;
      }
      at = &*it;
    } else {
      return;
    }
  }
}

// Writes a step as conflict messages show it: "f:spec" becomes .spec, and k:{"name":"a"} becomes
// [name="a"].
std::string PathStep(const std::string& key) {
  if (key.starts_with("f:")) return "." + key.substr(2);
  if (!key.starts_with("k:")) return "[" + key + "]";
  const json fields = json::parse(key.substr(2), nullptr, false);
  std::string out = "[";
  for (const auto& member : fields.items()) {
    const std::string& k = member.key();
    const json& v = member.value();
    if (out.size() > 1) out += ",";
    out += k + "=" + v.dump();
  }
  return out + "]";
}

void TextPaths(const FieldSet& set, const std::string& prefix, std::vector<std::string>& out) {
  if (set.member) out.push_back(prefix);
  for (const auto& [k, c] : set.children) TextPaths(c, prefix + PathStep(k), out);
}

// Removes the members of `other` from `set`, walking only what `other` has.
void Subtract(FieldSet& set, const FieldSet& other) {
  // Ownership is taken node by node: losing a node does not take away its descendants unless
  // `other` names them too. Nodes left empty are pruned on the way back up.
  if (other.member) set.member = false;
  for (const auto& [k, c] : other.children) {
    auto it = set.children.find(k);
    if (it == set.children.end()) continue;
    Subtract(it->second, c);
    if (it->second.Empty()) set.children.erase(it);
  }
}

// One managedFields entry in decoded form. Empty time and subresource stand for absent ones, and
// Store leaves them out again.
struct Entry {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::string time;
  std::string subresource;
  FieldSet fields;
};

std::string TextOf(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// All or nothing: one entry with another fieldsType, an unknown operation or unreadable fields
// rejects the whole list.
std::optional<std::vector<Entry>> Decode(const json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (const json& e : list) {
    if (!e.is_object() || TextOf(e, "fieldsType") != "FieldsV1") return std::nullopt;
    Entry entry{.manager = TextOf(e, "manager"),
                .operation = TextOf(e, "operation"),
                .api_version = TextOf(e, "apiVersion"),
                .time = TextOf(e, "time"),
                .subresource = TextOf(e, "subresource"),
                .fields = {}};
    if (entry.operation != "Apply" && entry.operation != "Update") return std::nullopt;
    auto fv = e.find("fieldsV1");
    if (fv == e.end()) return std::nullopt;
    std::optional<FieldSet> set = FieldSet::FromJson(*fv);
    if (!set) return std::nullopt;
    entry.fields = std::move(*set);
    out.push_back(std::move(entry));
  }
  return out;
}

// `[]`, or a single empty entry: the request clears the entries.
bool IsReset(const json& list) {
  return list.is_array() &&
         (list.empty() || (list.size() == 1 && list[0].is_object() && list[0].empty()));
}

void Store(json& doc, std::vector<Entry> entries) {
  // Entries whose last field was taken by others disappear here, so callers may subtract freely
  // without cleaning up.
  std::erase_if(entries, [](const Entry& e) { return e.fields.Empty(); });
  json& meta = doc["metadata"];
  if (entries.empty()) {
    meta.erase("managedFields");
    return;
  }
  // "Apply" sorts before "Update", and within each the times are compared as text. The fixed order
  // keeps the output independent of the order in which entries were added.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& p, const Entry& q) {
    return std::tie(p.operation, p.time, p.manager, p.api_version, p.subresource) <
           std::tie(q.operation, q.time, q.manager, q.api_version, q.subresource);
  });
  json list = json::array();
  for (const Entry& e : entries) {
    json out = {{"manager", e.manager},
                {"operation", e.operation},
                {"apiVersion", e.api_version},
                {"fieldsType", "FieldsV1"},
                {"fieldsV1", e.fields.ToJson()}};
    if (!e.time.empty()) out["time"] = e.time;
    if (!e.subresource.empty()) out["subresource"] = e.subresource;
    list.push_back(std::move(out));
  }
  meta["managedFields"] = std::move(list);
}

std::vector<Entry> EntriesOf(const json* doc) {
  if (doc == nullptr || !doc->is_object()) return {};
  auto meta = doc->find("metadata");
  if (meta == doc->end() || !meta->is_object()) return {};
  auto list = meta->find("managedFields");
  if (list == meta->end()) return {};
  // A stored list that does not decode is treated like no list at all, so tracking starts over
  // from nothing.
  return Decode(*list).value_or(std::vector<Entry>{});
}

std::string Quoted(std::string_view s) { return json(std::string(s)).dump(); }

// A manager as conflicts name it.
std::string ManagerText(const Entry& e) {
  // The name is quoted as a JSON string; an Update entry adds its API version and, if known, its
  // time, so that entries of one manager can be told apart.
  std::string out = Quoted(e.manager);
  if (e.operation == "Update") {
    out += " using " + e.api_version;
    if (!e.time.empty()) out += " at " + e.time;
    return out;
  }
  if (!e.subresource.empty()) out += " with subresource " + Quoted(e.subresource);
  return out;
}

// Needs at least one manager, each with at least one path: the single-conflict branch reads
// found[0].second[0] directly. Apply ensures this by adding only managers whose overlap is not
// empty. A path two managers own counts as two conflicts.
Error ConflictError(const std::vector<std::pair<std::string, std::vector<std::string>>>& found) {
  std::vector<StatusCause> causes;
  std::size_t count = 0;
  for (const auto& [manager, paths] : found) {
    for (const std::string& p : paths) {
      causes.push_back({"FieldManagerConflict", "conflict with " + manager, p});
      ++count;
    }
  }
  std::string message;
  if (count == 1) {
    message =
        "Apply failed with 1 conflict: conflict with " + found[0].first + ": " + found[0].second[0];
  } else {
    std::vector<std::string> lines;
    for (const auto& [manager, paths] : found) {
      lines.push_back("conflicts with " + manager + ":");
      for (const std::string& p : paths) lines.push_back("- " + p);
    }
    // Two paths of one manager give a first line ending in 'conflicts with "a":', then one line
    // starting with "- " for each path.
    message = "Apply failed with " + std::to_string(count) + " conflicts: ";
    for (std::size_t i = 0; i < lines.size(); ++i) message += (i > 0 ? "\n" : "") + lines[i];
  }
  ApiStatus status{409, std::string(kReasonConflict), std::move(message), {}};
  status.details.causes = std::move(causes);
  return NewApiError(std::move(status));
}

// Without a schema the whole walk is untyped, and lists are then keyed by name where their items
// allow it.
Shape RootShape(const Writer& w) { return {w.schema, w.schema != nullptr}; }

}  // namespace

void FieldSet::Union(const FieldSet& other) {
  member = member || other.member;
  for (const auto& [k, c] : other.children) children[k].Union(c);
}

// Compares node by node, so a member here is removed only by a member at the same path; children
// that `other` lacks are kept whole.
FieldSet FieldSet::Difference(const FieldSet& other) const {
  FieldSet out;
  out.member = member && !other.member;
  for (const auto& [k, c] : children) {
    auto it = other.children.find(k);
    FieldSet d = it == other.children.end() ? c : c.Difference(it->second);
    if (!d.Empty()) out.children.emplace(k, std::move(d));
  }
  return out;
}

// Two sets overlap only where both mark the very same node. Owning a list item and owning one of
// its fields is no overlap.
FieldSet FieldSet::Intersection(const FieldSet& other) const {
  FieldSet out;
  out.member = member && other.member;
  for (const auto& [k, c] : children) {
    auto it = other.children.find(k);
    if (it == other.children.end()) continue;
    FieldSet i = c.Intersection(it->second);
    if (!i.Empty()) out.children.emplace(k, std::move(i));
  }
  return out;
}

std::vector<std::string> FieldSet::Paths() const {
  std::vector<std::string> out;
  TextPaths(*this, "", out);
  return out;
}

json FieldSet::ToJson() const {
  json out = json::object();
  // A leaf is written as {}, so only a member that also has children needs the "." mark to show
  // that it is owned itself.
  if (member && !children.empty()) out["."] = json::object();
  for (const auto& [k, c] : children) out[k] = c.ToJson();
  return out;
}

std::optional<FieldSet> FieldSet::FromJson(const json& v) {
  if (!v.is_object()) return std::nullopt;
  FieldSet out;
  // Mirrors ToJson: {} is an owned leaf, while {"f:a":{}} owns only the child because "." is
  // absent.
  if (v.empty()) out.member = true;
  for (const auto& member : v.items()) {
    const std::string& k = member.key();
    const json& c = member.value();
    if (k == ".") {
      if (!c.is_object() || !c.empty()) return std::nullopt;
      out.member = true;
      continue;
    }
    // Requires a one-character kind, a colon and at least one more character; any malformed key
    // rejects the whole set.
    if (k.size() < 3 || k[1] != ':') return std::nullopt;
    std::optional<FieldSet> child = FromJson(c);
    if (!child) return std::nullopt;
    out.children.emplace(k, std::move(*child));
  }
  return out;
}

void RecordUpdate(const json* old, json& doc, const json* sent, const Writer& writer) {
  std::vector<Entry> entries;
  bool from_old = true;
  // The sent list wins if it resets the entries or decodes to at least one. If it does not decode,
  // the stored entries are used as though none had been sent.
  if (sent != nullptr) {
    if (IsReset(*sent)) {
      from_old = false;
    } else if (std::optional<std::vector<Entry>> d = Decode(*sent); d && !d->empty()) {
      entries = std::move(*d);
      from_old = false;
    }
  }
  if (from_old) entries = EntriesOf(old);
  static const json kNothing = json::object();
  FieldSet changed, removed;
  // On a create there is no old document, so comparing with an empty object makes every tracked
  // field of the new one a change.
  Diff(old != nullptr ? *old : kNothing, doc, RootShape(writer), At::kRoot, "", changed, removed);
  Entry* own = nullptr;
  for (Entry& e : entries) {
    const bool mine = e.manager == writer.manager && e.operation == "Update" &&
                      e.api_version == writer.api_version && e.subresource == writer.subresource;
    if (mine) own = &e;
    // The writer's own entry loses these paths as well; the union below gives it back the changed
    // ones, while removed ones stay gone for everybody.
    Subtract(e.fields, changed);
    Subtract(e.fields, removed);
  }
  // A write that changes nothing, or only removes fields, neither adds an entry for the writer nor
  // moves its time.
  if (!changed.Empty()) {
    if (own == nullptr) {
      entries.push_back({.manager = std::string(writer.manager),
                         .operation = "Update",
                         .api_version = std::string(writer.api_version),
                         .time = {},
                         .subresource = std::string(writer.subresource),
                         .fields = {}});
      // Safe to point into the vector, as nothing is added to it after this.
      own = &entries.back();
    }
    own->fields.Union(changed);
    own->time = std::string(writer.now);
  }
  Store(doc, std::move(entries));
}

Result<json> Apply(const json* live, const json& config, const Writer& writer, bool force) {
  const Shape root = RootShape(writer);
  FieldSet applied;
  SetOf(config, root, At::kRoot, "", applied);
  const Entry self{.manager = std::string(writer.manager),
                   .operation = "Apply",
                   .api_version = std::string(writer.api_version),
                   .time = std::string(writer.now),
                   .subresource = std::string(writer.subresource),
                   .fields = applied};
  if (live == nullptr) {
    json out = config;
    Store(out, {self});
    return out;
  }
  std::vector<Entry> entries = EntriesOf(live);
  // The API version is left out of the match, unlike in RecordUpdate: applying again through
  // another version takes over the same entry and updates its version below.
  auto own = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.manager == writer.manager && e.operation == "Apply" &&
           e.subresource == writer.subresource;
  });
  json merged = Merge(*live, config, root, At::kRoot, "");
  if (own != entries.end()) {
    // What the manager applied before and no longer does goes, unless someone still has it.
    std::vector<std::vector<std::string>> dropped;
    std::vector<std::string> path;
    // Fields in the manager's last applied set but not in this one are candidates for removal,
    // with parents ahead of their children.
    MemberPaths(own->fields.Difference(applied), path, dropped);
    for (const std::vector<std::string>& p : dropped) {
      const bool kept =
          Owns(applied, p) || std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            // The manager's own entry must be passed over: it still holds the previous set, which
            // would keep every dropped field alive.
            return &e != &*own && Owns(e.fields, p);
          });
      if (!kept) RemovePath(merged, p);
    }
  }
  FieldSet changed, removed;
  // Run after the removals, so that it compares the live object with the final result. Applying
  // the value a field already has is no change, hence no conflict, and both managers then own the
  // field.
  Diff(*live, merged, root, At::kRoot, "", changed, removed);
  std::vector<std::pair<std::string, std::vector<std::string>>> conflicts;
  for (const Entry& e : entries) {
    if (own != entries.end() && &e == &*own) continue;
    FieldSet taken = e.fields.Intersection(changed);
    if (!taken.Empty()) conflicts.emplace_back(ManagerText(e), taken.Paths());
  }
  if (!conflicts.empty() && !force) {
    // Sorting by manager text makes the message and its causes independent of the order of the
    // stored entries.
    std::sort(conflicts.begin(), conflicts.end());
    return Fail(ConflictError(conflicts));
  }
  // Must be taken before Store, which rewrites managedFields in `merged` and could make equal
  // documents differ.
  const bool same = merged == *live;
  for (Entry& e : entries) {
    if (own != entries.end() && &e == &*own) continue;
    Subtract(e.fields, changed);
    Subtract(e.fields, removed);
  }
  // Comes after the loops above because adding an entry can move the vector's storage and
  // invalidate `own`.
  if (own == entries.end()) {
    entries.push_back(self);
  } else {
    own->fields = applied;
    own->api_version = self.api_version;
    // Repeating an apply that changes nothing keeps the earlier time, so the entry does not change
    // just because it was sent again.
    if (!same || own->time.empty()) own->time = self.time;
  }
  Store(merged, std::move(entries));
  return merged;
}

}  // namespace tessaly::kube::testing::fields
