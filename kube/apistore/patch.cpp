/*
 * Works on copies: the entry points at the end return a new document or an error, and the caller's
 * document is left as it was. The strategic form is a recursion of MergeObject and MergeList,
 * which call each other one level deeper for each nested value and pass the first error straight
 * up. The JSON patch form runs its operations one by one, and CheckGrowth measures each against
 * the current document before the library carries it out. The merge patch form is left to the
 * library.
 */
#include "kube/apistore/patch.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "apis/record/json.h"

namespace tessaly::kube::testing {

using nlohmann::json;

namespace {

constexpr std::string_view kSetElementOrder = "$setElementOrder/";
constexpr std::string_view kDeleteFromPrimitiveList = "$deleteFromPrimitiveList/";
// Deeper documents are refused rather than followed.
constexpr int kMaxDepth = 64;

// Looked up by the bare field name, wherever in the document the list stands, so a list called
// "env" merges by "name" at any depth.
const std::map<std::string_view, std::string_view, std::less<>>& MergeKeys() {
  static const std::map<std::string_view, std::string_view, std::less<>> kKeys = {
      {"containers", "name"},
      {"initContainers", "name"},
      {"ephemeralContainers", "name"},
      {"volumes", "name"},
      {"env", "name"},
      {"imagePullSecrets", "name"},
      {"volumeMounts", "mountPath"},
      {"ownerReferences", "uid"},
      {"conditions", "type"}};
  return kKeys;
}

bool IsDirectiveKey(std::string_view key) { return !key.empty() && key.front() == '$'; }

// The key that elements of the list `field` merge by; empty when the list is replaced.
std::string MergeKeyOf(std::string_view field, const json& stored, const json& patch) {
  // One element with a containerPort, stored or patched, decides for the whole list. With stored
  // [{"containerPort":80}] and an empty patch list the key is still "containerPort"; with both
  // lists empty it is "port".
  if (field == "ports") {
    for (const json* list : {&stored, &patch}) {
      if (!list->is_array()) continue;
      for (const json& e : *list) {
        if (e.is_object() && e.contains("containerPort")) return "containerPort";
      }
    }
    return "port";
  }
  auto it = MergeKeys().find(field);
  return it == MergeKeys().end() ? "" : std::string(it->second);
}

// nullopt: the patch deletes the whole value ("$patch": "delete").
Result<std::optional<json>> MergeObject(const json& stored, const json& patch, int depth);

// Called for array patches only; `stored` may be null or of another type and then counts as having
// no elements. An empty patch leaves a keyed list as stored, but empties a list without a merge
// key.
Result<json> MergeList(std::string_view field, const json& stored, const json& patch, int depth) {
  if (depth > kMaxDepth) return Fail(Error::New("the patch is nested too deeply"));
  // {"$patch": "replace"} among the elements: the list becomes the other elements.
  bool replace = false;
  // The directive counts at any position in the list, so it has to be looked for before the first
  // element is merged.
  for (const json& e : patch) {
    if (e.is_object() && e.value("$patch", json()) == "replace") replace = true;
  }
  const std::string key = MergeKeyOf(field, stored, patch);
  const bool objects =
      std::all_of(patch.begin(), patch.end(), [](const json& e) { return e.is_object(); });
  // One element that is not an object makes even a keyed list be replaced, since it could not be
  // matched by key.
  if (replace || key.empty() || !objects) {
    if (!replace && field == "finalizers" && stored.is_array()) {
      json out = stored;
      for (const json& e : patch) {
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
      }
      return out;
    }
    json out = json::array();
    for (const json& e : patch) {
      // An element that holds only the directive is a marker and adds nothing. One with further
      // members goes on below and is kept without its "$patch".
      if (e.is_object() && e.value("$patch", json()) == "replace" && e.size() == 1) continue;
      if (!e.is_object()) {
        out.push_back(e);
        continue;
      }
      // Merging into an empty object strips directives and null members, so they do not end up in
      // the result. An element marked "delete" yields no value and is left out.
      Result<std::optional<json>> clean = MergeObject(json::object(), e, depth + 1);
      if (!clean) return Fail(clean.error());
      if (*clean) out.push_back(std::move(**clean));
    }
    return out;
  }
  json out = stored.is_array() ? stored : json::array();
  for (const json& e : patch) {
    if (!e.contains(key)) {
      return Fail(Errorf("an element of list %v has no merge key %v", field, key));
    }
    const json& id = e[key];
    auto same = [&](const json& s) { return s.is_object() && s.contains(key) && s[key] == id; };
    if (e.value("$patch", json()) == "delete") {
      // Removes every stored element with this key, while a merge changes only the first match. A
      // key that matches nothing is no error.
      out.erase(std::remove_if(out.begin(), out.end(), same), out.end());
      continue;
    }
    // Searches `out` rather than `stored`, so two patch elements with the same new key merge into
    // one: the first is appended and the second finds it.
    auto it = std::find_if(out.begin(), out.end(), same);
    Result<std::optional<json>> merged =
        MergeObject(it == out.end() ? json::object() : *it, e, depth + 1);
    if (!merged) return Fail(merged.error());
    if (!*merged) {
      if (it != out.end()) out.erase(it);
    } else if (it == out.end()) {
      out.push_back(std::move(**merged));
    } else {
      *it = std::move(**merged);
    }
  }
  return out;
}

Result<std::optional<json>> MergeObject(const json& stored, const json& patch, int depth) {
  if (depth > kMaxDepth) return Fail(Error::New("the patch is nested too deeply"));
  json out = stored.is_object() ? stored : json::object();
  // Handled before the members, because "replace" must empty the stored object first; the patch's
  // other members then fill the empty one.
  if (auto it = patch.find("$patch"); it != patch.end()) {
    if (*it == "delete") return std::optional<json>();
    if (*it == "replace")
      out = json::object();
    else if (*it != "merge")
      return Fail(Errorf("unknown patch directive %v", it->dump()));
  }
  // Members come in key order and "$" sorts before letters, so the deletions for a list run before
  // the list itself merges. With finalizers ["a","b"] stored, deleting "a" and sending ["a"] gives
  // ["b","a"].
  for (const auto& [k, v] : patch.items()) {
    if (k == "$patch" || k == "$retainKeys" || k.starts_with(kSetElementOrder)) continue;
    if (k.starts_with(kDeleteFromPrimitiveList)) {
      const std::string field = k.substr(kDeleteFromPrimitiveList.size());
      if (!v.is_array()) return Fail(Errorf("%v must hold a list", k));
      auto f = out.find(field);
      if (f != out.end() && f->is_array()) {
        json kept = json::array();
        for (const json& e : *f) {
          if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
        }
        *f = std::move(kept);
      }
      continue;
    }
    // Must follow the checks for the known directives. A misspelt one is refused here instead of
    // being stored as a member.
    if (IsDirectiveKey(k)) return Fail(Errorf("unknown patch directive %v", k));
    if (v.is_null()) {
      out.erase(k);
    } else if (v.is_object()) {
      // A member that is not stored yet still goes through the merge, against an empty object, so
      // that its nested nulls and directives are resolved.
      auto s = out.find(k);
      Result<std::optional<json>> merged =
          MergeObject(s != out.end() ? *s : json::object(), v, depth + 1);
      if (!merged) return Fail(merged.error());
      if (*merged) {
        out[k] = std::move(**merged);
      } else {
        out.erase(k);
      }
    } else if (v.is_array()) {
      auto s = out.find(k);
      Result<json> merged = MergeList(k, s != out.end() ? *s : json(), v, depth + 1);
      if (!merged) return Fail(merged.error());
      out[k] = std::move(*merged);
    } else {
      out[k] = v;
    }
  }
  // Runs after the merge, so it also drops members this patch has just set if they are not listed.
  // An empty list leaves an empty object.
  if (auto retain = patch.find("$retainKeys"); retain != patch.end()) {
    if (!retain->is_array()) return Fail(Error::New("$retainKeys must hold a list"));
    std::set<std::string> keep;
    for (const json& k : *retain) {
      if (k.is_string()) keep.insert(k.get<std::string>());
    }
    for (auto it = out.begin(); it != out.end();) {
      if (!keep.contains(it.key())) {
        it = out.erase(it);
      } else {
        ++it;
      }
    }
  }
  return std::optional<json>(std::move(out));
}

// A JSON patch may copy this many values in all (a "copy" can double the document each time),
// and may nest no value deeper than a stored document can be read back.
constexpr std::size_t kMaxJsonPatchCopies = std::size_t{1} << 20;
constexpr std::size_t kMaxJsonPatchDepth = record::json::kMaxDepth;

// The number of values in `v` and how deeply its containers nest (a scalar: 0).
struct Extent {
  std::size_t values = 0;
  std::size_t depth = 0;
};
// A container counts itself as one value and one level. For {"a":[1,2]} the array gives 3 values
// and depth 1, and the object 4 values and depth 2; an empty container has depth 1.
Extent ExtentOf(const json& v) {
  Extent out{1, 0};
  if (!v.is_structured()) return out;
  for (const json& e : v) {
    const Extent inner = ExtentOf(e);
    out.values += inner.values;
    out.depth = std::max(out.depth, inner.depth);
  }
  ++out.depth;
  return out;
}

// Each "/" of a pointer steps one level down, so "/spec/list/0" gives 3. A slash inside a name is
// written "~1" and is not counted.
std::size_t PointerDepth(const json& op, const char* member) {
  const json* p = op.is_object() && op.contains(member) ? &op[member] : nullptr;
  if (p == nullptr || !p->is_string()) return 0;
  const std::string& text = p->get_ref<const std::string&>();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

// What a patch has grown its document by so far.
struct Growth {
  std::size_t copied = 0;  // values copied
  std::size_t bytes = 0;   // the size of the document, at most
  std::size_t max_bytes = 0;
};

// Refuses an operation that would copy too much in all, make the document too large or nest a
// value too deeply. Operations that do not name their parts properly are left to the patch itself
// to refuse.
Error CheckGrowth(const json& doc, const json& op, Growth& growth) {
  if (!op.is_object()) return {};
  // An "op" that is not a string makes this throw, as a malformed pointer does below;
  // ApplyJsonPatch calls this inside its try block and turns both into errors.
  const std::string name = op.value("op", "");
  const json* value = nullptr;
  if (name == "add" || name == "replace") {
    if (auto it = op.find("value"); it != op.end()) value = &*it;
  } else if (name == "copy" || name == "move") {
    const json& from = op.contains("from") ? op["from"] : json();
    if (!from.is_string()) return {};
    const json::json_pointer pointer(from.get<std::string>());
    // A source that is missing is passed over here, and the patch then fails on it.
    if (!doc.contains(pointer)) return {};
    value = &doc.at(pointer);
  }
  if (value == nullptr) return {};
  const Extent extent = ExtentOf(*value);
  if (name == "copy") {
    growth.copied += extent.values;
    if (growth.copied > kMaxJsonPatchCopies) {
      return Errorf("the JSON patch copies more than %d values", kMaxJsonPatchCopies);
    }
  }
  if (name == "copy" || name == "add" || name == "replace") {
    // The sum only grows: replacing 100 bytes by 10 adds 10, and a remove takes nothing off. A
    // patch can thus be refused although its final document would fit. A move adds nothing, as its
    // value is already counted.
    growth.bytes += value->dump().size();
    if (growth.bytes > growth.max_bytes) {
      return Errorf("the JSON patch makes the object larger than %d bytes", growth.max_bytes);
    }
  }
  // The levels above the value plus its own: {"c":1} at "/a/b" gives 2 + 1 = 3.
  if (PointerDepth(op, "path") + extent.depth > kMaxJsonPatchDepth) {
    return Errorf("the JSON patch nests values deeper than %d levels", kMaxJsonPatchDepth);
  }
  return {};
}

}  // namespace

// A patch that is not an object replaces the whole document.
Result<json> ApplyMergePatch(const json& doc, const json& patch) {
  json out = doc;
  out.merge_patch(patch);
  return out;
}

Result<json> ApplyJsonPatch(const json& doc, const json& patch, std::size_t max_bytes) {
  if (!patch.is_array()) return Fail(Error::New("a JSON patch must be a list of operations"));
  json out = doc;
  Growth growth{0, doc.dump().size(), max_bytes};
  try {
    // One operation at a time, each checked against the document as the ones before left it.
    for (const json& op : patch) {
      if (Error err = CheckGrowth(out, op, growth)) return Fail(std::move(err));
      // The check has to come first, since a copy has already used its memory once applied. A
      // failing operation, a "test" that does not match included, throws, and the partly patched
      // copy is dropped.
      out.patch_inplace(json::array({op}));
    }
  } catch (const json::exception& e) {
    return Fail(Errorf("the JSON patch does not apply: %v", e.what()));
  }
  return out;
}

// A document that is not an object is merged as if it were empty. Only here is a "delete" an
// error, as there is no parent to remove the value from.
Result<json> ApplyStrategicMergePatch(const json& doc, const json& patch) {
  if (!patch.is_object()) return Fail(Error::New("a strategic merge patch must be a JSON object"));
  Result<std::optional<json>> out = MergeObject(doc, patch, 0);
  if (!out) return Fail(out.error());
  if (!*out) return Fail(Error::New("the patch deletes the whole object"));
  return std::move(**out);
}

}  // namespace tessaly::kube::testing
