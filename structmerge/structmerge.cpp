/*
 * Merges a source value into a destination in place, guided by type descriptions, so that typed
 * records and decoded JSON go through the same functions. MergeErased checks the target and the
 * options and calls MergeValue, which settles absent sides, opens dynamic slots and applies JSON
 * shapes before it asks funcSelector for a function. The functions for maps, records and
 * references call MergeValue again for their parts, so its rules hold at each level. An error ends
 * the walk but does not undo what was already merged.
 */
#include "structmerge/structmerge.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apis/record/buffer.h"

namespace tessaly::structmerge {

using nlohmann::json;

namespace {

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kScalar:
      return "scalar";
    case Kind::kBytes:
      return "bytes";
    case Kind::kRecord:
      return "struct";
    case Kind::kMap:
      return "map";
    case Kind::kList:
      return "slice";
    case Kind::kReference:
      return "ptr";
    case Kind::kDynamic:
      return "interface";
  }
  return "invalid";
}

bool IsAbsent(const TypeInfo* type, const void* ptr) {
  // The order matters: the null tests protect the call through `type`.
  return type == nullptr || ptr == nullptr || type->absent(ptr);
}

// ---- decoded JSON as values ---------------------------------------------------------------------

// The held values of a dynamic slot: one description per JSON type, all over nlohmann::json.
const json& J(const void* p) { return *static_cast<const json*>(p); }
// An unchecked cast: use it only on pointers that come from a JSON description or from a dynamic
// slot.
json& J(void* p) { return *static_cast<json*>(p); }

// Declared ahead because objects and arrays name it as their element type, while a slot can in
// turn hold either of them.
const TypeInfo& JsonAny();

// The part shared by all JSON descriptions. The caller must still set `id` and `zero`.
TypeInfo JsonCommon(const char* name, Kind kind) {
  TypeInfo t;
  t.name = name;
  t.kind = kind;
  t.absent = [](const void* v) { return J(v).is_null(); };
  t.equal = [](const void* a, const void* b) { return J(a) == J(b); };
  t.assign = [](void* d, const void* s) { J(d) = J(s); };
  return t;
}

// One `zero` serves all three scalar types because it asks the value itself: false, 0 and "" are
// zero. `text` gives null for anything but a string.
template <class Tag>
TypeInfo JsonScalar(const char* name) {
  TypeInfo t = JsonCommon(name, Kind::kScalar);
  t.id = typeid(Tag);
  t.zero = [](const void* v) {
    const json& j = J(v);
    if (j.is_boolean()) return !j.get<bool>();
    if (j.is_number()) return j.get<double>() == 0;
    if (j.is_string()) return j.get_ref<const std::string&>().empty();
    return j.is_null();
  };
  t.text = [](const void* v) -> const std::string* {
    return J(v).is_string() ? &J(v).get_ref<const std::string&>() : nullptr;
  };
  return t;
}

// Empty types that only lend their ids. All JSON values are one C++ type, so without these tags
// MergeValue could not tell a string from an object.
struct JsonBoolTag {};
struct JsonNumberTag {};
struct JsonStringTag {};
struct JsonObjectTag {};
struct JsonArrayTag {};
struct JsonAnyTag {};

const TypeInfo& JsonBool() {
  static const TypeInfo t = JsonScalar<JsonBoolTag>("bool");
  return t;
}
const TypeInfo& JsonNumber() {
  static const TypeInfo t = JsonScalar<JsonNumberTag>("float64");
  return t;
}
const TypeInfo& JsonString() {
  static const TypeInfo t = JsonScalar<JsonStringTag>("string");
  return t;
}

const TypeInfo& JsonObject() {
  static const TypeInfo t = [] {
    TypeInfo o = JsonCommon("map[string]interface {}", Kind::kMap);
    o.id = typeid(JsonObjectTag);
    // Only null is zero, so an empty object still counts as a value under IgnoreEmpty.
    o.zero = o.absent;
    o.elem = [] { return &JsonAny(); };
    o.keys = [](const void* v) {
      std::vector<std::string> out;
      for (auto it = J(v).begin(); it != J(v).end(); ++it) out.push_back(it.key());
      return out;
    };
    o.find = [](void* v, const std::string& k) -> void* {
      auto it = J(v).find(k);
      return it == J(v).end() ? nullptr : &*it;
    };
    o.cfind = [](const void* v, const std::string& k) -> const void* {
      auto it = J(v).find(k);
      return it == J(v).end() ? nullptr : &*it;
    };
    // Adds the key or overwrites its value with a copy.
    o.insert = [](void* v, const std::string& k, const void* value) { J(v)[k] = J(value); };
    o.erase = [](void* v, const std::string& k) { J(v).erase(k); };
    return o;
  }();
  return t;
}

const TypeInfo& JsonArray() {
  static const TypeInfo t = [] {
    TypeInfo a = JsonCommon("[]interface {}", Kind::kList);
    a.id = typeid(JsonArrayTag);
    a.zero = a.absent;
    a.elem = [] { return &JsonAny(); };
    a.size = [](const void* v) { return J(v).size(); };
    // A later push can move the elements, so this address must not be kept across one.
    a.at = [](void* v, std::size_t i) -> void* { return &J(v)[i]; };
    a.cat = [](const void* v, std::size_t i) -> const void* { return &J(v)[i]; };
    a.push = [](void* v, const void* e) { J(v).push_back(J(e)); };
    return a;
  }();
  return t;
}

// A slot of decoded JSON: what it holds decides the type.
const TypeInfo& JsonAny() {
  static const TypeInfo t = [] {
    TypeInfo a = JsonCommon("interface {}", Kind::kDynamic);
    a.id = typeid(JsonAnyTag);
    a.zero = a.absent;
    // The slot is itself the JSON value, so it is returned unchanged; a typed JSON member goes
    // through its own accessors instead.
    a.held = [](void* v) { return v; };
    a.cheld = [](const void* v) { return v; };
    return a;
  }();
  return t;
}

// Null maps to the slot type, whose `absent` then holds. The default covers integers, unsigned and
// floating numbers alike, so 1 and 2.5 have the same type and can merge.
const TypeInfo& HeldType(const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      return JsonObject();
    case json::value_t::array:
      return JsonArray();
    case json::value_t::boolean:
      return JsonBool();
    case json::value_t::string:
      return JsonString();
    case json::value_t::null:
      return JsonAny();
    default:
      return JsonNumber();
  }
}

// The shape below a member of a shaped object.
const JsonShape* MemberShape(const JsonShape* shape, const std::string& key) {
  // A null shape means plain merging from here down. A member listed by name goes before `values`,
  // which stands for all other keys; the result may be null.
  if (shape == nullptr) return nullptr;
  if (auto it = shape->members.find(key); it != shape->members.end()) return it->second.get();
  return shape->values.get();
}

// The shape of the elements of a shaped list: a keyed list's members describe every element.
const JsonShape* ElementShape(const JsonShape* shape) {
  if (shape == nullptr || shape->rule != JsonShape::Rule::kKeyed) return nullptr;
  return shape;
}

Error MergeJsonKeyed(const Value& dst, const ConstValue& src, const Options& opts);
Error MergeJsonIntOrString(const Value& dst, const ConstValue& src, const Options& opts);

// ---- helpers ------------------------------------------------------------------------------------

// Own fields first, then those of embedded records (depth first).
const FieldDesc* FindFieldIn(const TypeInfo& type, std::string_view name) {
  // Two passes, so a record's own field hides a field of the same name in an embedded record.
  for (const FieldDesc& f : type.fields) {
    if (f.name == name) return &f;
  }
  for (const FieldDesc& f : type.fields) {
    if (!f.embedded) continue;
    if (const FieldDesc* found = FindFieldIn(*f.type, name)) return found;
  }
  return nullptr;
}

// The same search order as FindFieldIn, but it carries the address along: cget turns the record's
// address into that of the embedded record before the search goes down.
const void* FieldPtr(const TypeInfo& type, const void* record, std::string_view name) {
  for (const FieldDesc& f : type.fields) {
    if (f.name == name) return f.cget(record);
  }
  for (const FieldDesc& f : type.fields) {
    if (!f.embedded) continue;
    if (const void* found = FieldPtr(*f.type, f.cget(record), name)) return found;
  }
  return nullptr;
}

// The fields to follow from a record to the field of that name (through embedded records), found
// once for a whole list; empty when there is none.
bool FieldPath(const TypeInfo& type, std::string_view name, std::vector<const FieldDesc*>& path) {
  for (const FieldDesc& f : type.fields) {
    if (f.name == name) {
      path.push_back(&f);
      return true;
    }
  }
  for (const FieldDesc& f : type.fields) {
    if (!f.embedded) continue;
    // Pushed before the descent and popped when nothing is found there, so the path keeps only the
    // steps that lead to the field. A key inside an embedded record gives two entries: the
    // embedded record, then the key.
    path.push_back(&f);
    if (FieldPath(*f.type, name, path)) return true;
    path.pop_back();
  }
  return false;
}

// Starts at the outer record; each step's address is the input of the next.
const void* Follow(const std::vector<const FieldDesc*>& path, const void* record) {
  for (const FieldDesc* f : path) record = f->cget(record);
  return record;
}

// The record an element of a keyed list stands for: itself, or what its reference refers to.
const TypeInfo* ElementRecord(const TypeInfo& elem) {
  // Looks through one reference, not through a reference to a reference.
  if (elem.kind == Kind::kReference) return elem.elem();
  return &elem;
}
const void* ElementRecordPtr(const TypeInfo& elem, const void* p) {
  // Null for an unset reference, so callers must test the result before they follow a path from
  // it.
  if (elem.kind == Kind::kReference) return elem.cderef(p);
  return p;
}

}  // namespace

const FieldDesc* TypeInfo::FindField(std::string_view field_name) const {
  return FindFieldIn(*this, field_name);
}

const void* TypeInfo::FieldOf(const void* record, std::string_view field_name) const {
  return record == nullptr ? nullptr : FieldPtr(*this, record, field_name);
}

void* TypeInfo::FieldOf(void* record, std::string_view field_name) const {
  // The const_cast only gives back the write access that came with the caller's own pointer.
  return const_cast<void*>(FieldOf(static_cast<const void*>(record), field_name));
}

// The most specific choice wins: the exact type, then the first matching interface entry in list
// order, then the kind, then the configured default, then the built-in one. The reference points
// into these tables, so they must not change while the function runs.
const MergeFunc& funcSelector::getFunc(const TypeInfo& type) const {
  static const MergeFunc kDefault = defaultMergeFunc;
  if (auto it = typeFuncs.find(type.id); it != typeFuncs.end()) return it->second;
  for (const InterfaceFunc& entry : interfaceFuncs) {
    if (entry.implemented_by && entry.implemented_by(type)) return entry.func;
  }
  if (auto it = kindFuncs.find(type.kind); it != kindFuncs.end()) return it->second;
  if (defaultFunc) return defaultFunc;
  return kDefault;
}

// Scalars have no entry of their own and take the default function. Bytes is entered by type, not
// by kind, so another type of kind kBytes takes the default too. The selector is held by a shared
// pointer: a function added through a copy of these options shows up in the original.
Options NewOptions() {
  Options opts;
  opts.Overwrite = true;
  opts.mergeFuncs = std::make_shared<funcSelector>();
  opts.mergeFuncs->typeFuncs[typeid(record::Bytes)] = mergeBytes;
  opts.mergeFuncs->kindFuncs[Kind::kMap] = mergeMap;
  opts.mergeFuncs->kindFuncs[Kind::kList] = mergeSlice;
  opts.mergeFuncs->kindFuncs[Kind::kRecord] = mergeStruct;
  opts.mergeFuncs->kindFuncs[Kind::kReference] = mergePtr;
  opts.mergeFuncs->defaultFunc = defaultMergeFunc;
  return opts;
}

// Merges one pair of values, whatever their type. The order of the tests is part of the rules:
// absent sides first, then dynamic slots, then shapes, then the type check, and last the function
// for the type.
Error MergeValue(const Value& d_in, const ConstValue& s_in, const Options& opts) {
  // An absent source changes nothing, so a merge cannot clear a value this way.
  if (IsAbsent(s_in.type, s_in.ptr)) return {};
  if (IsAbsent(d_in.type, d_in.ptr)) {
    if (d_in.ptr == nullptr) return Error::New("target can not be zero value");
    // An absent destination takes the whole source even when Overwrite is off. The copy needs both
    // sides to have one description; the functions below ensure this by building each pair from a
    // single element or field type.
    d_in.type->assign(d_in.ptr, s_in.ptr);
    return {};
  }
  Value d = d_in;
  ConstValue s = s_in;
  if (d.type->kind == Kind::kDynamic || s.type->kind == Kind::kDynamic) {
    // A template type with a function of its own (its shape) is merged by that function.
    const auto& by_type = opts.mergeFuncs->typeFuncs;
    if (auto it = by_type.find(d.type->id); it != by_type.end() && d.type->id == s.type->id) {
      return it->second(d, s, opts);
    }
    // From here on the held values decide the type: an object against a string fails the type
    // check below, while two objects merge key by key.
    if (d.type->kind == Kind::kDynamic) {
      void* held = d.type->held(d.ptr);
      d = Value{&HeldType(J(held)), held, d.shape};
    }
    if (s.type->kind == Kind::kDynamic) {
      const void* held = s.type->cheld(s.ptr);
      s = ConstValue{&HeldType(J(held)), held, s.shape};
    }
    if (IsAbsent(s.type, s.ptr)) return {};
    if (IsAbsent(d.type, d.ptr)) {
      J(d.ptr) = J(s.ptr);
      return {};
    }
  }
  // This must come before the type check, because a number and a text have different ids and would
  // be rejected there.
  if (d.shape != nullptr && (d.shape->rule == JsonShape::Rule::kIntOrString ||
                             d.shape->rule == JsonShape::Rule::kQuantity)) {
    // A number or a text, either of them on each side.
    const auto scalar = [](const json& v) { return v.is_number() || v.is_string(); };
    if (!scalar(J(d.ptr)) || !scalar(J(s.ptr))) {
      return Errorf("Types do not match: %v, %v", d.type->name, s.type->name);
    }
    if (d.shape->rule == JsonShape::Rule::kIntOrString) return MergeJsonIntOrString(d, s, opts);
    {  // a quantity is indivisible; "0" is a value too
      // IgnoreEmpty is not asked: with Overwrite on, a source of 0 replaces "5Gi".
      if (opts.Overwrite) J(d.ptr) = J(s.ptr);
      return {};
    }
  }
  if (d.type->id != s.type->id) {
    return Errorf("Types do not match: %v, %v", d.type->name, s.type->name);
  }
  // An element of a keyed list carries the list's shape too, but it is an object. The test for
  // kList lets it pass on to the map function, which finds its members in that shape.
  if (d.shape != nullptr && d.shape->rule == JsonShape::Rule::kKeyed &&
      d.type->kind == Kind::kList) {
    return MergeJsonKeyed(d, s, opts);
  }
  return opts.mergeFuncs->getFunc(*d.type)(d, s, opts);
}

// The entry point for callers that have descriptions instead of C++ types. Without options the
// defaults of NewOptions apply; options that are given must already hold a selector.
Error MergeErased(const Value& dst, const ConstValue& src, const Options* opts) {
  if (dst.ptr == nullptr) return Error::New("target can not be zero value");
  // Kept in a local variable because `o` refers to it until the merge is done.
  const Options defaults = opts == nullptr ? NewOptions() : Options{};
  const Options& o = opts == nullptr ? defaults : *opts;
  if (o.mergeFuncs == nullptr) {
    return Error::New("invalid options, use NewOptions() to generate and then modify as needed");
  }
  return MergeValue(dst, src, o);
}

// The rule for values that are taken whole. With Overwrite on, a source 0 turns 5 into 0, but with
// IgnoreEmpty also on the 5 stays. With Overwrite off the destination is kept even when it is
// zero, since a plain scalar is never absent.
bool ScalarTakesSource(const ConstValue& src, const Options& opts) {
  if (!opts.Overwrite) return false;
  return !(opts.IgnoreEmpty && src.type->zero(src.ptr));
}

Error defaultMergeFunc(const Value& dst, const ConstValue& src, const Options& opts) {
  if (ScalarTakesSource(src, opts)) dst.type->assign(dst.ptr, src.ptr);
  return {};
}

// The casts are unchecked, so this function must be registered only for types that are
// record::Buffer underneath.
Error mergeBytes(const Value& dst, const ConstValue& src, const Options& opts) {
  const auto* s = static_cast<const record::Buffer*>(src.ptr);
  const auto* d = static_cast<const record::Buffer*>(dst.ptr);
  // Unlike a scalar, an empty source never replaces anything, even with Overwrite on, and an empty
  // destination takes the source even with Overwrite off.
  if (s->empty()) return {};
  if (d->empty() || (opts.Overwrite && !(opts.IgnoreEmpty && src.type->zero(src.ptr)))) {
    dst.type->assign(dst.ptr, src.ptr);
  }
  return {};
}

// Keys found only in the destination stay. With Overwrite on, {a:1, b:2} and {b:3, c:4} give {a:1,
// b:3, c:4}.
Error mergeMap(const Value& dst, const ConstValue& src, const Options& opts) {
  if (dst.type->kind != Kind::kMap || src.type->kind != Kind::kMap) {
    return Errorf("got non-map type (tagret: %v; source: %v)", KindName(dst.type->kind),
                  KindName(src.type->kind));
  }
  const TypeInfo* elem = dst.type->elem();
  for (const std::string& key : src.type->keys(src.ptr)) {
    const void* s = src.type->cfind(src.ptr, key);
    const JsonShape* shape = MemberShape(dst.shape, key);
    void* d = dst.type->find(dst.ptr, key);
    if (d == nullptr) {
      // A new key is copied whole, but a null value does not create one. For a key that exists,
      // MergeValue ignores a null source, so null does not delete it either.
      if (!IsAbsent(elem, s)) dst.type->insert(dst.ptr, key, s);
      continue;
    }
    // `d` points into the destination map, so the merge changes the entry in place and nothing has
    // to be inserted again.
    if (Error err = MergeValue(Value{elem, d, shape}, ConstValue{elem, s, shape}, opts)) {
      return Errorf("key '%s': %v", key, err);
    }
  }
  return {};
}

// Appends without comparing: [1, 2] and [2, 3] give [1, 2, 2, 3]. The options have no influence,
// so merging the same source twice adds its elements twice.
Error mergeSlice(const Value& dst, const ConstValue& src, const Options& opts) {
  (void)opts;
  if (dst.type->id != src.type->id) {
    return Errorf("slices must have same type: T: %v S: %v", dst.type->name, src.type->name);
  }
  const std::size_t n = src.type->size(src.ptr);
  for (std::size_t i = 0; i < n; ++i) dst.type->push(dst.ptr, src.type->cat(src.ptr, i));
  return {};
}

Error mergeStruct(const Value& dst_in, const ConstValue& src_in, const Options& opts) {
  Value dst = dst_in;
  ConstValue src = src_in;
  // References are followed first, so the function also works when it is chosen for a reference
  // type. An unset destination gets a default record to merge into.
  if (dst.type->kind == Kind::kReference) {
    dst = Value{dst.type->elem(), dst.type->emplace(dst.ptr)};
  }
  if (src.type->kind == Kind::kReference) {
    const void* p = src.type->cderef(src.ptr);
    if (p == nullptr) return {};
    src = ConstValue{src.type->elem(), p};
  }
  if (dst.type->kind != Kind::kRecord || src.type->kind != Kind::kRecord) {
    return Errorf("got non-struct kind (tagret: %v; source: %v)", KindName(dst.type->kind),
                  KindName(src.type->kind));
  }
  if (dst.type->hidden) {
    if (opts.ErrorOnUnexported) {
      return Errorf("struct of type %v has unexported field: %s", dst.type->name, "value");
    }
    // The value is taken or kept as a whole by the scalar rule. A quantity is never zero by its
    // description, so "0" replaces the destination even under IgnoreEmpty.
    return defaultMergeFunc(dst, src, opts);
  }
  // The destination's field table is used to read both sides, so both must be the same record
  // type. Embedded records are fields like the others and are merged by recursion.
  for (const FieldDesc& f : dst.type->fields) {
    if (Error err =
            MergeValue(Value{f.type, f.get(dst.ptr)}, ConstValue{f.type, f.cget(src.ptr)}, opts)) {
      // Each level adds its own prefix, so the message of a deep failure reads as a path from the
      // outer record inwards.
      return Errorf("failed to merge field `%s.%s`: %v", dst.type->name, f.name, err);
    }
  }
  return {};
}

// Merges what the references refer to, so the destination keeps its own object. MergeValue has
// dealt with unset references before; in a direct call an unset destination with a set source ends
// in its "target can not be zero value" error.
Error mergePtr(const Value& dst, const ConstValue& src, const Options& opts) {
  const TypeInfo* elem = dst.type->elem();
  void* d = dst.type->deref(dst.ptr);
  const void* s = src.type->cderef(src.ptr);
  return MergeValue(Value{elem, d, dst.shape}, ConstValue{elem, s, src.shape}, opts);
}

// Makes a merge function for lists whose elements, records or references to records, are matched
// by the named field. The list type is known only when the function is called, so the kinds and
// the field are checked then.
MergeFunc mergeSliceByField(std::string field) {
  return [field = std::move(field)](const Value& dst, const ConstValue& src,
                                    const Options& opts) -> Error {
    if (dst.type->kind != Kind::kList)
      return Errorf("kind %v is not a slice", KindName(dst.type->kind));
    const TypeInfo& elem = *dst.type->elem();
    const TypeInfo* rec = ElementRecord(elem);
    if (rec->kind != Kind::kRecord) {
      return Errorf("element kind %v is not a struct", KindName(rec->kind));
    }
    std::vector<const FieldDesc*> path;
    if (!FieldPath(*rec, field, path)) {
      return Errorf("field %v of element type %v does not exist", field, rec->name);
    }
    const TypeInfo& key_type = *path.back()->type;
    const std::size_t n = src.type->size(src.ptr);
    for (std::size_t i = 0; i < n; ++i) {
      const void* s_elem = src.type->cat(src.ptr, i);
      const void* s_rec = ElementRecordPtr(elem, s_elem);
      if (s_rec == nullptr) continue;  // a null source element carries nothing
      const void* s_key = Follow(path, s_rec);
      bool matched = false;
      // The size is read anew because pushes extend the list, so a source element can match one
      // appended before it. With Overwrite on, [{a,1}] and [{b,2}, {b,3}] give [{a,1}, {b,3}].
      // Only the first match is merged.
      for (std::size_t j = 0; j < dst.type->size(dst.ptr); ++j) {
        void* d_elem = dst.type->at(dst.ptr, j);
        const void* d_rec = ElementRecordPtr(elem, d_elem);
        if (d_rec == nullptr) continue;  // a null destination element never matches
        if (!key_type.equal(Follow(path, d_rec), s_key)) continue;
        if (Error err = MergeValue(Value{&elem, d_elem}, ConstValue{&elem, s_elem}, opts))
          return err;
        matched = true;
        break;
      }
      // The element is copied as it is, so a reference element is pushed as a reference.
      if (!matched) dst.type->push(dst.ptr, s_elem);
    }
    return {};
  };
}

// Merges elements at the same position and appends the rest of a longer source. With Overwrite on,
// [1, 2, 3] and [9, 8] give [9, 8, 3]; a shorter source does not cut the list.
Error mergeSliceByIndex(const Value& dst, const ConstValue& src, const Options& opts) {
  if (dst.type->kind != Kind::kList)
    return Errorf("kind %v is not a slice", KindName(dst.type->kind));
  const TypeInfo* elem = dst.type->elem();
  // Read before the first push, so appended elements are not taken for original ones.
  const std::size_t d_size = dst.type->size(dst.ptr);
  const std::size_t s_size = src.type->size(src.ptr);
  for (std::size_t i = 0; i < s_size; ++i) {
    const void* s = src.type->cat(src.ptr, i);
    if (i < d_size) {
      if (Error err =
              MergeValue(Value{elem, dst.type->at(dst.ptr, i)}, ConstValue{elem, s}, opts)) {
        return err;
      }
    } else {
      dst.type->push(dst.ptr, s);
    }
  }
  return {};
}

namespace {

// A keyed list of decoded JSON objects: elements match by their key member, a missing one counting
// as the zero value of the other side's key.
bool KeysMatch(const json* a, const json* b) {
  static const json kNull = nullptr;
  const json& x = a != nullptr ? *a : kNull;
  const json& y = b != nullptr ? *b : kNull;
  // Equal keys match, and so do two elements that both lack the key.
  if (x == y) return true;
  auto zero = [](const json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_number() && v.get<double>() == 0) || (v.is_boolean() && !v.get<bool>());
  };
  // A missing key matches "", 0 or false, but 0 and "" do not match each other, because one side
  // has to be null.
  return (x.is_null() && zero(y)) || (y.is_null() && zero(x));
}

// The JSON counterpart of mergeSliceByField. The destination needs a shape, which names the key
// member; the source's shape is not read.
Error MergeJsonKeyed(const Value& dst, const ConstValue& src, const Options& opts) {
  json& d = J(dst.ptr);
  const json& s = J(src.ptr);
  const std::string& key = dst.shape->key;
  const JsonShape* element_shape = ElementShape(dst.shape);
  for (const json& s_elem : s) {
    if (!s_elem.is_object()) continue;  // a null source element carries nothing
    auto s_it = s_elem.find(key);
    const json* s_key = s_it == s_elem.end() ? nullptr : &*s_it;
    bool matched = false;
    for (std::size_t j = 0; j < d.size(); ++j) {
      json& d_elem = d[j];
      if (!d_elem.is_object()) continue;  // never matches
      auto d_it = d_elem.find(key);
      if (!KeysMatch(d_it == d_elem.end() ? nullptr : &*d_it, s_key)) continue;
      // Both elements are passed as slots, so MergeValue opens them again and applies the element
      // shape to their members.
      if (Error err = MergeValue(Value{&JsonAny(), &d_elem, element_shape},
                                 ConstValue{&JsonAny(), &s_elem, element_shape}, opts)) {
        return err;
      }
      matched = true;
      break;
    }
    // This happens after the search loop, because the push may move the elements that d_elem
    // refers to.
    if (!matched) d.push_back(s_elem);
  }
  return {};
}

// An int-or-string member merges by its parts (kind, number, text), like the typed record.
Error MergeJsonIntOrString(const Value& dst, const ConstValue& src, const Options& opts) {
  // Splits a value the way the typed record stores it: a text has type 1 and number 0, a number
  // has type 0 and an empty text.
  auto parts = [](const json& v, std::int64_t& type, json& number, std::string& text) {
    if (v.is_string()) {
      type = 1;
      number = 0;
      text = v.get<std::string>();
    } else {
      type = 0;
      number = v;
      text.clear();
    }
  };
  std::int64_t dt = 0;
  std::int64_t st = 0;
  json dn;
  json sn;
  std::string ds;
  std::string ss;
  parts(J(dst.ptr), dt, dn, ds);
  parts(J(src.ptr), st, sn, ss);
  // The same rule as ScalarTakesSource, applied to each part separately.
  auto take = [&](bool zero) { return opts.Overwrite && !(opts.IgnoreEmpty && zero); };
  if (take(st == 0)) dt = st;
  if (take(sn.is_number() && sn.get<double>() == 0)) dn = sn;
  if (take(ss.empty())) ds = ss;
  // The merged type picks the part that is written. With Overwrite on, "http" and 8080 give 8080.
  // With IgnoreEmpty also on, the source's type 0 counts as empty, the type stays 1 and the result
  // is "http".
  J(dst.ptr) = dt == 1 ? json(ds) : dn;
  return {};
}

}  // namespace

// Makes the function to register for a JSON member type that has a shape. The function shares
// ownership of the shape, so the plain pointers handed down stay valid during the merge.
MergeFunc MergeJsonShaped(std::shared_ptr<const JsonShape> shape) {
  return [shape = std::move(shape)](const Value& dst, const ConstValue& src,
                                    const Options& opts) -> Error {
    if (dst.type->kind != Kind::kDynamic) return defaultMergeFunc(dst, src, opts);
    void* d = dst.type->held(dst.ptr);
    const void* s = src.type->cheld(src.ptr);
    // The held values are passed as JsonAny slots, not under the member's own type. With that
    // type, MergeValue would find this function in typeFuncs again and recurse without end.
    return MergeValue(Value{&JsonAny(), d, shape.get()}, ConstValue{&JsonAny(), s, shape.get()},
                      opts);
  };
}

}  // namespace tessaly::structmerge
