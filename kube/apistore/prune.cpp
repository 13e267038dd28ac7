/*
 * Walks JSON objects side by side with their schema to drop unspecified members, settle nulls and
 * fill in defaults, and reads raw JSON text for repeated keys. IsStructural judges whether a
 * schema can guide such a walk, Prune removes members and names them, and SettleNulls then works
 * on what is left. Both walks change the object in place and go down by recursion, one function
 * handling the members of an object and another a single value. The repeated keys need a pass over
 * the text itself, since a parsed object holds one value for each key.
 */
#include "kube/apistore/prune.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

namespace tessaly::kube::testing {

using nlohmann::json;

namespace {

// The members of object metadata; any other member of a metadata object is dropped.
constexpr std::array<std::string_view, 15> kMetadataMembers = {"name",
                                                               "generateName",
                                                               "namespace",
                                                               "selfLink",
                                                               "uid",
                                                               "resourceVersion",
                                                               "generation",
                                                               "creationTimestamp",
                                                               "deletionTimestamp",
                                                               "labels",
                                                               "annotations",
                                                               "deletionGracePeriodSeconds",
                                                               "finalizers",
                                                               "ownerReferences",
                                                               "managedFields"};

// The flag must be the JSON value true; a missing key, the string "true" or the number 1 counts as
// unset.
bool Flag(const json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && *it == true;
}

// The pointer leads into `schema` and is good only as long as that lives. A boolean such as
// "additionalProperties": true gives nullptr, so callers that care about it look at the member
// themselves.
const json* Child(const json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_object() ? &*it : nullptr;
}

// A missing type and a type that is not a string both give the empty string, which callers read as
// "no type stated".
std::string TypeOf(const json& schema) {
  auto it = schema.find("type");
  return it != schema.end() && it->is_string() ? it->get<std::string>() : "";
}

// One failing node fails the whole schema. For example, {"type":"object","properties":{"a":{}}} is
// refused because "a" has neither a type nor one of the two flags. The root is depth 0, and a node
// below depth 200 is refused, which bounds the recursion.
bool StructuralNode(const json& schema, int depth) {
  if (!schema.is_object() || depth > 200) return false;
  const bool open = Flag(schema, "x-kubernetes-preserve-unknown-fields") ||
                    Flag(schema, "x-kubernetes-int-or-string");
  if (TypeOf(schema).empty() && !open) return false;
  if (const json* props = Child(schema, "properties")) {
    for (const auto& [key, sub] : props->items()) {
      if (!StructuralNode(sub, depth + 1)) return false;
    }
  }
  if (const json* sub = Child(schema, "additionalProperties")) {
    if (!StructuralNode(*sub, depth + 1)) return false;
  }
  if (const json* sub = Child(schema, "items")) {
    if (!StructuralNode(*sub, depth + 1)) return false;
  }
  return true;
}

// Keeps a reference to the caller's list, which must outlive it. Members and Value call each other
// on the way down, and the path is passed along as text for naming what is dropped.
class Pruner {
 public:
  explicit Pruner(std::vector<std::string>& dropped) : dropped_(dropped) {}

  // An object kept whole by kind: apiVersion and kind stay, metadata is object metadata.
  void Resource(json& object, const json& schema, const std::string& path) {
    Members(object, schema, path, true);
  }

 private:
  // An empty path is the root, so its members are named "spec" rather than ".spec".
  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  void Drop(const std::string& path) { dropped_.push_back(path); }

  // Looks at one level only: what lies inside labels or ownerReferences is kept as it is, and
  // metadata that is not an object is left alone.
  void Metadata(json& meta, const std::string& path) {
    if (!meta.is_object()) return;
    for (auto it = meta.begin(); it != meta.end();) {
      const bool known = std::find(kMetadataMembers.begin(), kMetadataMembers.end(), it.key()) !=
                         kMetadataMembers.end();
      if (known) {
        ++it;
      } else {
        Drop(Join(path, it.key()));
        it = meta.erase(it);
      }
    }
  }

  // A value whose shape disagrees with the stated type is left whole, as judging types is not the
  // work of this walk. A node with no type is followed by the shape of the value instead.
  void Value(json& value, const json& schema, const std::string& path) {
    if (!schema.is_object() || Flag(schema, "x-kubernetes-int-or-string")) return;
    const std::string type = TypeOf(schema);
    if (value.is_array()) {
      if (type != "array" && !type.empty()) return;
      const json* items = Child(schema, "items");
      // Without a schema for the elements there is nothing to prune them by, so they are all kept.
      if (items == nullptr) return;
      for (std::size_t i = 0; i < value.size(); ++i) {
        Value(value[i], *items, path + "[" + std::to_string(i) + "]");
      }
      return;
    }
    if (!value.is_object() || (type != "object" && !type.empty())) return;
    Members(value, schema, path, Flag(schema, "x-kubernetes-embedded-resource"));
  }

  // The order of the tests matters: the reserved names of a resource come first, then properties,
  // then the additionalProperties schema, and last the permission to keep anything. Were that
  // permission tested earlier, specified members would be kept without being walked.
  void Members(json& object, const json& schema, const std::string& path, bool resource) {
    const json* props = Child(schema, "properties");
    auto additional = schema.find("additionalProperties");
    const bool any = (additional != schema.end() && *additional == true) ||
                     Flag(schema, "x-kubernetes-preserve-unknown-fields");
    const json* each =
        additional != schema.end() && additional->is_object() ? &*additional : nullptr;
    for (auto it = object.begin(); it != object.end();) {
      const std::string& key = it.key();
      if (resource && (key == "apiVersion" || key == "kind")) {
        ++it;
        continue;
      }
      // Taken before the schema is consulted, so what the schema itself says about metadata at
      // this level has no effect on pruning.
      if (resource && key == "metadata") {
        Metadata(*it, Join(path, key));
        ++it;
        continue;
      }
      if (props != nullptr) {
        if (auto p = props->find(key); p != props->end()) {
          Value(*it, *p, Join(path, key));
          ++it;
          continue;
        }
      }
      if (each != nullptr) {
        // A map key goes in brackets: key "cpu" under "spec.limits" gives "spec.limits[cpu]", and
        // an unspecified "x" inside it is reported as "spec.limits[cpu].x".
        Value(*it, *each, path + "[" + key + "]");
        ++it;
        continue;
      }
      if (any) {
        ++it;
        continue;
      }
      // The name is recorded before the erase because `key` refers to the element that the erase
      // destroys.
      Drop(Join(path, key));
      it = object.erase(it);
    }
  }

  std::vector<std::string>& dropped_;
};

// Finds the keys given twice in one object while the text is read.
class DuplicateFinder : public json::json_sax_t {
 public:
  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(std::int64_t) override { return Scalar(); }
  bool number_unsigned(std::uint64_t) override { return Scalar(); }
  bool number_float(double, const std::string&) override { return Scalar(); }
  bool string(std::string&) override { return Scalar(); }
  bool binary(json::binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    frames_.push_back({true, {}, {}, 0});
    return true;
  }
  bool key(std::string& key) override {
    Frame& top = frames_.back();
    // A key given three times is reported twice, once for each repeat. In {"a":[{"b":1,"b":2}]}
    // the open frames give "a" and "[0]", and the repeated key completes "a[0].b".
    if (!top.keys.insert(key).second) {
      std::string path;
      for (std::size_t i = 0; i + 1 < frames_.size(); ++i) Append(path, frames_[i]);
      Append(path, top, key);
      found.push_back(std::move(path));
    }
    // Kept for the paths of whatever is nested in this member's value.
    top.key = key;
    return true;
  }
  bool end_object() override { return End(); }
  bool start_array(std::size_t) override {
    frames_.push_back({false, {}, {}, 0});
    return true;
  }
  bool end_array() override { return End(); }
  // Repeats found before the error are discarded, and returning false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    found.clear();
    return false;
  }

  std::vector<std::string> found;

 private:
  // One object or list that is still open; the stack of them, outermost first, spells the path to
  // the current position.
  struct Frame {
    bool object = true;
    std::set<std::string> keys;
    std::string key;        // the member being read
    std::size_t index = 0;  // the element being read
  };

  static void Append(std::string& path, const Frame& frame) { Append(path, frame, frame.key); }
  static void Append(std::string& path, const Frame& frame, const std::string& key) {
    if (frame.object) {
      if (!path.empty()) path += '.';
      path += key;
    } else {
      path += "[" + std::to_string(frame.index) + "]";
    }
  }

  // A value has been read: the next one of a list is the next element.
  bool Scalar() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  // The closed object or list is itself a value of its parent, so after the pop it counts there as
  // an element. Closing the root leaves no frame, which is why Scalar tests for an empty stack.
  bool End() {
    frames_.pop_back();
    return Scalar();
  }

  std::vector<Frame> frames_;
};

// Drops the nulls of members whose node is neither nullable nor has a default, then fills in the
// defaults of missing members (and of nulls that are not allowed), as the server does after
// pruning.
class Settler {
 public:
  // Defaults are looked for only when the schema gives any.
  explicit Settler(bool defaults) : defaults_(defaults) {}

  // Nulls go first, then defaults come in, then the walk goes down, so that a default just filled
  // in is settled too. With a default of {} on spec and of 1 on spec.replicas, an empty object
  // becomes {"spec":{"replicas":1}}.
  void Resource(json& object, const json& schema, int depth) {
    for (auto it = object.begin(); it != object.end();) {
      const std::string& key = it.key();
      if (key == "apiVersion" || key == "kind" || key == "metadata") {
        ++it;
        continue;
      }
      it = Member(object, it, schema);
    }
    Defaults(object, schema);
    Walk(object, schema, depth, true);
  }

 private:
  // A member named in properties is judged by that node, any other by the additionalProperties
  // schema; nullptr means the schema has no node for it.
  static const json* NodeOf(const json& schema, const std::string& key) {
    if (const json* props = Child(schema, "properties")) {
      if (auto p = props->find(key); p != props->end() && p->is_object()) return &*p;
    }
    return Child(schema, "additionalProperties");
  }

  // A null without a node is kept, as nothing forbids it. One whose node has a default is kept
  // here too, so that Defaults can replace it.
  static bool DroppedNull(const json& value, const json* node) {
    return value.is_null() && node != nullptr && !Flag(*node, "nullable") &&
           !node->contains("default");
  }

  // Gives back the next position whether or not the member was erased, so callers must not advance
  // the iterator again.
  static json::iterator Member(json& object, json::iterator it, const json& schema) {
    if (DroppedNull(*it, NodeOf(schema, it.key()))) return object.erase(it);
    return ++it;
  }

  // Only names listed in properties can be missing; a map's schema names no keys to fill in. A
  // null in a nullable member stays null even when there is a default.
  void Defaults(json& object, const json& schema) const {
    if (!defaults_) return;
    const json* props = Child(schema, "properties");
    if (props == nullptr) return;
    for (const auto& [key, node] : props->items()) {
      if (!node.is_object()) continue;
      auto d = node.find("default");
      if (d == node.end()) continue;
      auto it = object.find(key);
      if (it == object.end() || (it->is_null() && !Flag(node, "nullable"))) object[key] = *d;
    }
  }

  void Walk(json& object, const json& schema, int depth, bool resource) {
    for (auto& [key, value] : object.items()) {
      if (resource && (key == "apiVersion" || key == "kind" || key == "metadata")) continue;
      if (const json* node = NodeOf(schema, key)) Value(value, *node, depth + 1);
    }
  }

  void Value(json& value, const json& schema, int depth) {
    if (depth > 200) return;
    if (value.is_object()) {
      if (Flag(schema, "x-kubernetes-embedded-resource")) {
        Resource(value, schema, depth);
        return;
      }
      for (auto it = value.begin(); it != value.end();) it = Member(value, it, schema);
      Defaults(value, schema);
      Walk(value, schema, depth, false);
    } else if (value.is_array()) {
      const json* items = Child(schema, "items");
      if (items == nullptr) return;
      for (json& e : value) {
        // Erasing a null would shift the later elements, so it is replaced by the default of items
        // or left: with a default of 5, [null] becomes [5].
        if (e.is_null() && !Flag(*items, "nullable")) {
          if (auto d = items->find("default"); d != items->end()) e = *d;
        }
        Value(e, *items, depth + 1);
      }
    }
  }

  bool defaults_;
};

// Whether any node of `schema` gives a default.
bool HasDefaults(const json& schema, int depth) {
  if (!schema.is_object() || depth > 200) return false;
  // Tests the node itself. A member that happens to be called "default" is a key inside properties
  // and does not count.
  if (schema.contains("default")) return true;
  if (const json* props = Child(schema, "properties")) {
    for (const auto& [key, sub] : props->items()) {
      if (HasDefaults(sub, depth + 1)) return true;
    }
  }
  for (const char* key : {"additionalProperties", "items"}) {
    if (const json* sub = Child(schema, key); sub != nullptr && HasDefaults(*sub, depth + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The root is held to more than the nodes below it: being an int-or-string is not enough, since
// the root has to describe an object.
bool IsStructural(const json& schema) {
  return schema.is_object() &&
         (TypeOf(schema) == "object" || Flag(schema, "x-kubernetes-preserve-unknown-fields")) &&
         StructuralNode(schema, 0);
}

std::vector<std::string> Prune(json& object, const json& schema) {
  std::vector<std::string> dropped;
  if (!object.is_object() || !schema.is_object()) return dropped;
  Pruner(dropped).Resource(object, schema, "");
  return dropped;
}

// Text that fails to parse gives an empty list, the same as text without repeats, so the result
// does not tell the two apart.
std::vector<std::string> DuplicateFields(std::string_view text) {
  DuplicateFinder finder;
  if (!json::sax_parse(text, &finder)) return {};
  // A member of a local is not moved by a plain return, so the move is written out to avoid
  // copying the list.
  return std::move(finder.found);
}

void SettleNulls(json& object, const json& schema) {
  if (!object.is_object() || !schema.is_object()) return;
  Settler(HasDefaults(schema, 0)).Resource(object, schema, 0);
}

}  // namespace tessaly::kube::testing
